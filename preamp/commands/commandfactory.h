// Makes commands and hands them to the subsystem manager's command queue.
// Dormant, like the whole command model (ampcommands.h): the running system
// makes no factory.
#pragma once

#include "preamp/commands/ampcommands.h"
#include "preamp/commands/icommand.h"

namespace amp {

class CommandFactory {
public:
    CommandFactory();
    ~CommandFactory();
    CommandFactory(const CommandFactory&) = delete;
    CommandFactory& operator=(const CommandFactory&) = delete;

    // A new Lua command for `command`; null, logged, for LUA_COMMAND itself.
    Common::ICommand* MakeLua(Commands command);
    // MakeLua, then queued at the back of the manager's command queue under
    // its public lock; true when the queue took it.
    bool MakeAndEnqueueLua(Commands command);
    // Making commands by type is disabled in this firmware: logs, returns null.
    Common::ICommand* Make(Commands command, int number, bool a, bool b, bool c);
    // Returns whether a command was queued; never, since Make is disabled.
    bool MakeAndEnqueue(Commands command, int number, bool atFront, bool a, bool b, bool c);
    // Block of the manager's command queue.
    void Block();
};

}  // namespace amp
