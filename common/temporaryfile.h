// A temporary file of a fixed name, beside the file it will replace: a save
// writes it whole, syncs it, renames it over the target and syncs the folder.
// Its name is known, so something else may have been planted there.
#pragma once

#include <string>

namespace Common {

// Opens `path` (a path to open) for writing, created or emptied: never
// through a link and never waiting on a FIFO. Whatever holds the name and is
// not a plain file of that one name (a link, a FIFO, a folder with all it
// holds, a second name of another file) is removed, with a warning naming
// `shownName` (the unit's path), and the file made anew. -1, with errno,
// when it cannot be had.
int OpenFixedTemporary(const std::string& path, const std::string& shownName);

// Syncs the folder that holds `path` (a path to open): a renamed entry
// reaches the disk only with its folder. Failures change nothing.
void SyncFolderOf(const std::string& path);

}  // namespace Common
