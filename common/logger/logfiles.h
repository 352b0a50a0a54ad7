#pragma once
// The log files: the folder (the configured one, or "logout" in the working
// directory), the names "<program>.log", "<program>.1.log", ..., opening
// with the header, rotation at the size limit, and the file line's write:
// without a lock while file 0 is sound, under Mux() otherwise. A failure is
// said once on standard error and the lines lost are counted and reported
// in the file once it works again. Nothing here throws.

#include <cstddef>
#include <string>

namespace qx {
namespace logger {
namespace detail {

// The path of log file `num` (0 is the one being written). Caller holds Mux().
std::string FileNameLocked(int num);

// Opens file 0 (appending, or emptied) and writes the header. The header
// stands at the top of each file only: a reopening of the file this process
// last headed (a logger made again at exit, a retry after a failure) goes on
// without it. Caller holds Mux().
void OpenFile0Locked(bool truncate);

// Closes file 0 once no line uses it and says how many lines were lost.
// Caller holds Mux().
void CloseFileLocked();

// Writes one file line, its line end included.
void WriteFileLine(const char* data, size_t size);

}  // namespace detail
}  // namespace logger
}  // namespace qx
