/*
 * Keeps a table from commands to the names of Lua functions, filled by scripts through
 * CommandSetFunc, and runs the named function on the runner that RegisterCommandInterface
 * recorded. The two hook classes at the end route the command model's lookups and calls, and a
 * runner's registration and unregistration, into these free functions once ConnectLuaCommands has
 * connected them. GetUpnp and ReleaseUpnp hand the UPnP lock to Lua as a light userdata handle,
 * and CallCommand takes its three locks around the call.
 */
#include "preamp/lua/commandhooks.h"

#include <lua.hpp>
#include <luabind/class.hpp>
#include <luabind/function.hpp>

#include <cstdio>
#include <map>
#include <stdexcept>

#include "common/logger/log.h"
#include "common/logger/logsources.h"
#include "common/simpleconfig.h"
#include "preamp/commands/luacommand.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/core/managedinstance.h"
#include "preamp/display/displaymanager.h"
#include "preamp/lua/luainterface.h"
#include "preamp/lua/luarunner.h"
#include "preamp/lua/upnplock.h"

// Part of the Lua interface: its lines keep the interface's name.
QLOG_SOURCE(qx::logger::sources::kLuaInterface);

namespace {

// One name per command; a later CommandSetFunc for the same command overwrites the earlier name.
std::map<amp::Commands, std::string> commandFunctions;
// Null until a runner registers and again once that runner unregisters; CallCommand refuses to run
// anything while it is null.
LuaRunner* commandRunner = nullptr;

// An exception's text copied out of its handler, so that the Lua error is
// raised with no C++ object left to unwind.
struct ErrorText {
    // Room for 255 characters and the terminator; snprintf cuts longer texts.
    char text[256] = "";
    void Take(const std::exception& e) { std::snprintf(text, sizeof text, "%s", e.what()); }
    bool Empty() const { return text[0] == '\0'; }
};

int LuaGetUpnp(lua_State* L) {
    ErrorText error;
    amp::UpnpSubsystem* upnp = nullptr;
    try {
        upnp = GetUpnp();
    } catch (const std::exception& e) {
        error.Take(e);
    }
    // An exception whose what() is empty leaves the text empty and upnp still null, so the script
    // gets nil instead of an error.
    if (!error.Empty()) return luaL_error(L, "%s", error.text);
    if (upnp == nullptr) {
        lua_pushnil(L);
    } else {
        lua_pushlightuserdata(L, upnp);
    }
    return 1;
}

int LuaReleaseUpnp(lua_State* L) {
    void* handle = lua_touserdata(L, 1);
    // Only the current subsystem's own pointer, passed as light userdata, reaches ReleaseUpnp; any
    // other value is an argument error before anything is unlocked.
    if (lua_type(L, 1) != LUA_TLIGHTUSERDATA || handle == nullptr ||
        handle != amp::AmpSubsystemManager::Instance()->upnpSubsystem.get())
        return luaL_argerror(L, 1, "the handle that GetUpnp returned expected");
    ErrorText error;
    try {
        ReleaseUpnp(static_cast<amp::UpnpSubsystem*>(handle));
    } catch (const std::exception& e) {
        error.Take(e);
    }
    if (!error.Empty()) return luaL_error(L, "%s", error.text);
    return 0;
}

}  // namespace

void RegisterCommandInterface(LuaRunner* runner) {
    commandRunner = runner;
    lua_State* L = runner->get_state();
    OpenLuabind(L);
    luabind::module(L)[CommonInterfaceScope(), luabind::def("CommandSetFunc", &CommandSetFunc)];
    lua_register(L, "GetUpnp", LuaGetUpnp);
    lua_register(L, "ReleaseUpnp", LuaReleaseUpnp);
}

void UnregisterCommandInterface(LuaRunner* runner) noexcept {
    if (commandRunner == runner) commandRunner = nullptr;
}

bool CommandSetFunc(amp::Commands command, const std::string& function) {
    QLOG_INFO << "Adding new lua command function for " << function;
    // insert leaves an existing entry untouched and points at it, so the assignment below does the
    // replacing; the log line says "Adding" in both cases.
    auto inserted = commandFunctions.insert({command, function});
    if (inserted.second) return true;
    inserted.first->second = function;
    return false;
}

amp::UpnpSubsystem* GetUpnp() { return amp::LockManagedUpnp("GetUpnp"); }

void ReleaseUpnp(amp::UpnpSubsystem* upnp) {
    if (upnp == nullptr)
        throw std::invalid_argument("ReleaseUpnp needs the UpnpSubsystem that GetUpnp returned");
    amp::UnlockUpnp(*upnp);
}

std::string LookupFunc(amp::Commands command) {
    auto found = commandFunctions.find(command);
    // A function that a script actually named UNKNOWN cannot be told apart from a missing entry.
    return found != commandFunctions.end() ? found->second : "UNKNOWN";
}

bool CallCommand(const std::string& function) {
    if (commandRunner == nullptr) {
        QLOG_ERROR << "CallCommand: no Lua runner has the command interface; " << function << " not called";
        return false;
    }
    // The locks are scoped objects released in reverse order when the call returns or throws.
    amp::ScopedUpnpLock upnp(__func__);
    amp::ManagedInstanceLock<amp::DisplayManager> display;
    amp::ManagedInstanceLock<Common::SimpleConfig> config;
    return commandRunner->call(function);
}

void RegisterTestInterface(lua_State* L) {
    typedef Common::SimpleConfig C;
    OpenLuabind(L);
    luabind::module(L)[luabind::class_<C>("SimpleConfig")
                           .def(luabind::constructor<const std::string&, const std::string&>())
                           .def("Load", &C::Load)
                           .def("Save", &C::Save)
                           .def("Set", &C::SetString)
                           .def("Get", &C::GetString)
                           .def("GetFileName", &C::GetFileName)];
}

void ResetTimers() {
    // The display lock is held across both timer starts, so they happen together.
    amp::ManagedInstanceLock<amp::DisplayManager> lock;
    amp::DisplayManager* display = amp::ManagedInstance(static_cast<amp::DisplayManager*>(nullptr));
    display->StartCommandTimer();
    display->StartBrightnessTimer();
}

bool ButtonSetCommand() { return false; }

namespace amp {

namespace {

class CommandModelHooks final : public LuaCommand::LuaHooks {
public:
    std::string Lookup(Commands command) override { return LookupFunc(command); }
    bool Call(const std::string& function) override { return CallCommand(function); }
};

class RunnerCommandInterface final : public LuaRunner::CommandInterface {
public:
    void Register(LuaRunner* runner) override { RegisterCommandInterface(runner); }
    void Unregister(LuaRunner* runner) noexcept override { UnregisterCommandInterface(runner); }
};

// Objects with program lifetime, so the pointers that ConnectLuaCommands hands out stay valid.
CommandModelHooks commandModelHooks;
RunnerCommandInterface runnerCommandInterface;

}  // namespace

// Both connections point at the hook objects above; calling it again connects the same objects
// again.
void ConnectLuaCommands() {
    LuaCommand::ConnectLuaHooks(&commandModelHooks);
    LuaRunner::commandInterface.Connect(&runnerCommandInterface);
}

}  // namespace amp
