// The command that runs the Lua function registered for a user command.
//
// The Lua layer sits above the command model and connects the lookup and the
// call once (ConnectLuaCommands in preamp/lua/commandhooks.h); until then no
// command has a function.
#pragma once

#include <string>

#include "preamp/commands/ampcommandbase.h"

namespace amp {

class LuaCommand : public AmpCommandBase {
public:
    struct LuaFunctions {
        std::string (*lookup)(Commands) = nullptr;   // the registered name, "UNKNOWN" for none
        bool (*call)(const std::string&) = nullptr;  // runs it under the command locks
    };
    static void SetLuaFunctions(const LuaFunctions& functions);

    explicit LuaCommand(Commands command);

    // Calls the function registered for the command; logs an error when
    // there is none. The call's result is not used.
    void Execute() override;
    using AmpCommandBase::Execute;

    Commands GetCommand() const { return command; }

private:
    const Commands command;
};

}  // namespace amp
