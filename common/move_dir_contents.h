// Saves a log folder into a new folder, making room beside it first.
#pragma once

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <ctime>
#include <functional>
#include <optional>
#include <string>

namespace amp {

// Answers how much room the file system holding a path has.
using SpaceQuery = std::function<boost::filesystem::space_info(const boost::filesystem::path&)>;

// Creates `destination` (and its missing parents), removes the oldest entries
// of its parent folder, one at a time, while fewer than 1e9 bytes are
// available, then copies every file of `source` into it. Paths are used as
// given: callers resolve unit paths. Logs every failure and throws nothing;
// false when it stopped before the copy pass, true otherwise (even when single
// files could not be copied).
bool CopyDirectoryContents(const boost::filesystem::path& source,
                           const boost::filesystem::path& destination);

// The same with the space figures taken from `space` instead of the file system.
bool CopyDirectoryContents(const boost::filesystem::path& source,
                           const boost::filesystem::path& destination, const SpaceQuery& space);

// The name of a new folder for logs saved at `now` inside `crashesFolder`
// (a path to open), as "2017-03-05_14.02.09_crash": numbered
// ("..._2_crash") when this process has handed it out already in that second
// or a folder of that name exists, so two saves never share a folder. A
// clock that could not be read (no `now`) names it "0000-00-00_00.00.00_crash",
// numbered alike: never a date it is not.
std::string NewCrashFolderName(const std::string& crashesFolder, std::optional<std::time_t> now);

}  // namespace amp
