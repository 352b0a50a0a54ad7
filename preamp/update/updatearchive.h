// Checks an update archive before tar unpacks it, so that no member can land
// outside the folder it is unpacked into.
#pragma once

#include <string>

namespace amp {

// Reads the tar archive at `path` (ustar, GNU long names, pax headers) and
// returns true when every member stays inside the target folder: no absolute
// names, no ".." components, symbolic links whose targets stay inside (also
// when followed through the archive's other links), no member reached
// through a symbolic link of the archive, hard links only to plain members,
// only regular files, folders and links, and no set-id bits. Otherwise
// returns false with the reason in `problem`. An archive that cannot be read
// as an uncompressed tar archive is refused too, and so is one that starts
// like a compressed one, which tar would decompress instead of reading the
// bytes checked here.
bool CheckUpdateArchive(const std::string& path, std::string& problem);

}  // namespace amp
