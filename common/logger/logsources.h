#pragma once
// Source names that more than one file logs under. A file that moved or split
// keeps the name its lines had, so the log of the field stays the same; each
// such name is typed here once, and grep for its constant finds every file
// that logs under it (docs/HACKING.md lists the aliases). A file that logs
// under its own name alone writes it out: QLOG_SOURCE("pru.cpp").
//
//   QLOG_SOURCE(qx::logger::sources::kPreampSetting);

namespace qx {
namespace logger {
namespace sources {

inline constexpr char kLog[] = "log.cpp";
inline constexpr char kPru[] = "pru.cpp";
inline constexpr char kPreampSetting[] = "preampsetting.cpp";
inline constexpr char kNetworkMonitor[] = "networkmonitor.cpp";
inline constexpr char kSignalHandler[] = "signal_handler.cpp";
inline constexpr char kAmpSubsystemManager[] = "ampsubsystemmanager.cpp";
inline constexpr char kSoftwareUpdate[] = "softwareupdate.cpp";
// The Lua runner's lines, its error handling's included.
inline constexpr char kLuaRunner[] = "lua.cpp";
// The Lua interface's classes, the Display table and the command hooks: one
// name for the whole interface, whichever of its files a line comes from.
inline constexpr char kLuaInterface[] = "lua-interface.cpp";
// The Lua thread's lines, under the name of the Python module that starts it.
inline constexpr char kPythonInterface[] = "pythoninterface.cpp";

}  // namespace sources
}  // namespace logger
}  // namespace qx
