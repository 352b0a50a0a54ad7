#pragma once
// Source names that more than one file logs under. A file that moved or split
// keeps the name its lines had, so the log of the field stays the same; each
// such name is typed here once, and grep for its constant finds every file
// that logs under it (docs/HACKING.md lists the aliases).
//
//   QLOG_SOURCE(qx::logger::sources::kLog);

namespace qx {
namespace logger {
namespace sources {

inline constexpr char kLog[] = "log.cpp";  // common/logger/: logger.cpp, logfiles.cpp
inline constexpr char kPru[] = "pru.cpp";  // preamp/control/pru.cpp, slowspiwords.cpp; common/prusharedram.cpp

}  // namespace sources
}  // namespace logger
}  // namespace qx
