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
    class LuaHooks {
    public:
        virtual std::string Lookup(Commands command) = 0;    // the registered name, "UNKNOWN" for none
        virtual bool Call(const std::string& function) = 0;  // runs it under the command locks

    protected:
        ~LuaHooks() = default;
    };
    static void ConnectLuaHooks(LuaHooks* hooks);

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
