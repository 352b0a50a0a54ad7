// The command face of the Lua interface: a table from user commands to the
// names of global Lua functions, the registration through which a script
// fills it, and the call that runs the function registered for a command
// under the UPnP subsystem's, the display manager's and the main
// configuration's locks, taken in that order.
//
// Dormant in the running firmware: the Lua thread builds its runner without
// the command interface, so nothing registers a function, and nothing makes
// the Lua commands (amp::LuaCommand) that would look one up and call it.
// Neither the table nor the runner variable has a lock: the interface is
// registered before commands run, and CallCommand runs the script on the
// calling thread.
#pragma once

#include <string>

#include "preamp/commands/ampcommands.h"

class LuaRunner;
struct lua_State;

namespace amp {
class UpnpSubsystem;
}

// Makes `runner` the command runner, opens luabind on its state and installs
// the common scope with CommandSetFunc, GetUpnp and ReleaseUpnp. A runner
// built with the command interface calls it once ConnectLuaCommands has run.
void RegisterCommandInterface(LuaRunner* runner);
// Forgets `runner` as the command runner, if it is; its destructor calls it.
void UnregisterCommandInterface(LuaRunner* runner) noexcept;

// Registers `function` for `command`: true when new, false when it replaced
// an earlier name. Logs "Adding new lua command function for <function>".
bool CommandSetFunc(amp::Commands command, const std::string& function);
// Locks the manager's UPnP subsystem and returns it (null, logged, without
// one). In Lua the result is a handle for ReleaseUpnp.
amp::UpnpSubsystem* GetUpnp();
// Releases the lock GetUpnp took; null throws std::invalid_argument.
void ReleaseUpnp(amp::UpnpSubsystem* upnp);

// The function registered for `command`, or "UNKNOWN".
std::string LookupFunc(amp::Commands command);
// Runs `function` of the command runner's script under the three locks and
// returns LuaRunner::call's result; false without a command runner. A lock
// that times out throws, after the locks already taken are released.
bool CallCommand(const std::string& function);

// Binds Common::SimpleConfig into `L` as SimpleConfig, constructible from
// Lua (path, temporary-file prefix), with Load, Save, Set, Get, GetFileName.
void RegisterTestInterface(lua_State* L);
// Under the display lock: starts the command timer and the brightness timer.
void ResetTimers();
// Always false.
bool ButtonSetCommand();

namespace amp {

// Connects the Lua commands of the command model to LookupFunc and
// CallCommand, and a Lua runner built with the command interface to
// RegisterCommandInterface. The application layer calls it when it creates
// the subsystems; a test that builds such a runner calls it first.
void ConnectLuaCommands();

}  // namespace amp
