/*
 * Runs the Lua function that the connected hooks register for a user command, on the queue thread.
 */
#include "preamp/commands/luacommand.h"

#include "common/hookslot.h"
#include "common/logger/log.h"

QLOG_SOURCE("luacommand.cpp");

namespace amp {

namespace {

// Connected once by the Lua layer, read on the queue thread.
Common::HookSlot<LuaCommand::LuaHooks> luaHooks;

}  // namespace

void LuaCommand::ConnectLuaHooks(LuaHooks* hooks) { luaHooks.Connect(hooks); }

LuaCommand::LuaCommand(Commands command)
    : AmpCommandBase(LUA_COMMAND, false, false, true), command(command) {}

void LuaCommand::Execute() {
    LuaHooks* hooks = luaHooks.Get();
    // Without connected hooks the name is "UNKNOWN", so hooks is only dereferenced when set.
    const std::string function = hooks != nullptr ? hooks->Lookup(command) : "UNKNOWN";
    if (function == "UNKNOWN") {
        QLOG_ERROR << "Couldn't lookup Lua function for command " << CommandName(command)
                   << ", has it been registered?";
        return;
    }
    hooks->Call(function);
}

}  // namespace amp
