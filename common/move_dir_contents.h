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

// Saves every file of `source` into the new folder `destination` (its missing
// parents are made). The copy is built in a neighbour named
// "<destination>.partial-XXXXXX" and renamed to `destination` once the pass
// is through, so a save cut short never carries the folder's name; a save
// that fails removes its neighbour. Before the copy, the entries beside it
// (listed once) are removed oldest first while less room is available than
// the copy's bytes with a margin, or than the smaller of 1e9 bytes and a
// quarter of the file system's size, whichever is more (never more than the
// file system's size). A folder to remove is first renamed to an unfinished
// save's name, so a removal cut short never leaves a saved folder missing
// files. An entry that cannot be removed is logged and skipped.
// With no entry left to remove, the save goes on when the second figure is
// available and fails otherwise. Each file arrives whole (plain reads and
// writes, synced, so it works between file systems) or not at all. Paths are
// used as given: callers resolve unit paths. Logs every failure and throws
// nothing; true when every plain file was copied whole, false when one was
// not or the save stopped before the pass (nothing then carries the folder's
// name). A sub-folder of `source` is logged and skipped: the copy is flat.
// The parent of `destination` is used only as a real folder: a link there is
// replaced by an empty folder. Two saves into one parent must take turns:
// each would take the room the other made, or evict its folder.
bool CopyDirectoryContents(const boost::filesystem::path& source, const boost::filesystem::path& destination);

// The same with the space figures taken from `space` instead of the file system.
bool CopyDirectoryContents(const boost::filesystem::path& source, const boost::filesystem::path& destination,
                           const SpaceQuery& space);

// Removes what saves cut short left in `crashesFolder` (a path to open): its
// "<name>.partial-XXXXXX" folders, each with a log line; nothing when it is
// a link. For the launcher's start, when no save runs.
void RemoveUnfinishedSaves(const boost::filesystem::path& crashesFolder);

// The name of a new folder for logs saved at `now` inside `crashesFolder`
// (a path to open), as "2017-03-05_14.02.09_crash": numbered
// ("..._2_crash") when this process has handed it out already in that second
// or a folder of that name exists, so two saves never share a folder. A
// clock that could not be read (no `now`) names it "0000-00-00_00.00.00_crash",
// numbered alike: never a date it is not.
std::string NewCrashFolderName(const std::string& crashesFolder, std::optional<std::time_t> now);

}  // namespace amp
