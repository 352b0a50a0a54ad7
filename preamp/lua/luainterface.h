// The names that the user-interface script finds besides the standard
// libraries and the SDL binding: the table Display (displaylibrary.h) and the
// classes, constants and functions bound with luabind. They reach the running
// subsystems through the subsystem manager; every object they hand out by
// pointer stays the manager's, every record is a copy owned by Lua, and no
// class can be constructed from Lua.
//
// The lock getters (GetConfigLock, GetDisplayManagerLock,
// GetPreampSettingLock) take the object's lock for the calling thread and
// note it; the release functions give it back. A script error between the
// two would leave the lock held by the Lua thread for ever, so the thread
// calls ReleaseScriptLocks after a failed entry-point call.
//
// A missing object (before CreateSubsystems) and nil given to a release
// function raise a Lua error with a readable text; an exception leaving a
// bound function reaches the script as an error with the exception's text.
#pragma once

#include <luabind/scope.hpp>

#include <cstddef>
#include <string>

struct lua_State;

// Registers the table Display, opens luabind on `L` and installs
// CommonInterfaceScope into the global namespace. The stack stays as it was.
void RegisterDisplayInterface(lua_State* L);

// The bound classes (LogLevels, VolumeResolution, Config, InputDevice,
// OutputDevice, VolumeLimits, PreampSetting, PruInterface, DisplayManager)
// and global functions, in registration order.
luabind::scope CommonInterfaceScope();

// Opens luabind on `L` (the main thread's state) and makes luabind report an
// exception leaving a bound function by its own text. Repeating it is harmless.
void OpenLuabind(lua_State* L);

// Logs `text` at the level (0 debug to 4 fatal) in the level's colour; any
// other level logs "Unable to find log level: <level>" at error level instead.
void LuaLogLevel(int level, const std::string& text);
void LuaLog(const std::string& text);  // at info level

namespace amp {

// Gives back, newest first, every lock that the calling thread took through
// the lock getters and has not released, each with a warning naming `when`
// ("the failed call of PreampMain"). Returns how many. Never throws.
size_t ReleaseScriptLocks(const std::string& when);

}  // namespace amp
