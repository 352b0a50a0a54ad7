// Where the firmware finds the unit's absolute paths. On the unit they stand
// as written; on a host AMP_ROOT names a directory that stands in for "/".
#pragma once

#include <string>

namespace Common {

// Returns the path to open for the unit path `path`. Relative paths are
// returned unchanged; absolute ones get $AMP_ROOT in front when it is set.
std::string UnitPath(const std::string& path);

// The same path quoted for a fixed shell command line ('...' with embedded
// quotes escaped), so a resolved path with spaces stays one word.
std::string ShellQuotedUnitPath(const std::string& path);

// Quotes any text as one shell word.
std::string ShellQuote(const std::string& text);

}  // namespace Common
