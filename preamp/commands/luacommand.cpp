#include "preamp/commands/luacommand.h"

#include <atomic>

#include "common/logger/log.h"

QLOG_SOURCE("luacommand.cpp");

namespace amp {

namespace {

// Connected once by the Lua layer, read on the queue thread.
std::atomic<std::string (*)(Commands)> lookupFunction{nullptr};
std::atomic<bool (*)(const std::string&)> callFunction{nullptr};

}  // namespace

void LuaCommand::SetLuaFunctions(const LuaFunctions& functions) {
    callFunction = functions.call;
    lookupFunction = functions.lookup;
}

LuaCommand::LuaCommand(Commands command)
    : AmpCommandBase(LUA_COMMAND, false, false, true), command(command) {}

void LuaCommand::Execute() {
    std::string (*lookup)(Commands) = lookupFunction;
    bool (*call)(const std::string&) = callFunction;
    const std::string function = lookup != nullptr ? lookup(command) : "UNKNOWN";
    if (function == "UNKNOWN" || call == nullptr) {
        QLOG_ERROR << "Couldn't lookup Lua function for command " << CommandName(command)
                   << ", has it been registered?";
        return;
    }
    call(function);
}

}  // namespace amp
