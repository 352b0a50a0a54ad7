/*
 * Builds Lua commands and hands them to the command queue that AmpSubsystemManager holds, taking
 * that queue's public lock around the enqueue; making commands by type is disabled. Every path
 * that finds no queue logs and gives up.
 */
#include "preamp/commands/commandfactory.h"

#include <memory>

#include "common/logger/log.h"
#include "common/scopedlock.h"
#include "preamp/commands/ampcommandqueue.h"
#include "preamp/commands/luacommand.h"
#include "preamp/core/ampsubsystemmanager.h"

QLOG_SOURCE("commandfactory.cpp");

namespace amp {

CommandFactory::CommandFactory() { QLOG_INFO << "CommandFactory Created."; }

CommandFactory::~CommandFactory() { QLOG_INFO << "CommandFactory Destroyed."; }

Common::ICommand* CommandFactory::MakeLua(Commands command) {
    if (command == LUA_COMMAND) {
        QLOG_ERROR << "MakeLua given LUA_COMMAND??";
        return nullptr;
    }
    return new LuaCommand(command);
}

bool CommandFactory::MakeAndEnqueueLua(Commands command) {
    // The unique_ptr frees the command on each early return before the queue takes it.
    std::unique_ptr<Common::ICommand> made(MakeLua(command));
    if (!made) return false;
    AmpCommandQueue* queue = AmpSubsystemManager::Instance()->commandQueue.get();
    if (queue == nullptr) {
        QLOG_ERROR << "MakeAndEnqueueLua: the subsystem manager holds no command queue";
        return false;
    }
    // ScopedLock on the queue takes its public lock, which guards the allowed list that Enqueue
    // reads.
    Common::ScopedLock lock(*queue);
    // The queue owns the command from here, also when it refuses it.
    const std::pair<unsigned, unsigned> counts = queue->Enqueue(made.release(), false);
    // Unequal counts mean the outstanding count grew, so the command was queued.
    return counts.first != counts.second;
}

Common::ICommand* CommandFactory::Make(Commands, int, bool, bool, bool) {
    QLOG_ERROR << "THIS FUNCTION IS DISABLED FOR CP";
    QLOG_ERROR << "Shouldn't have gotten default case";
    return nullptr;
}

bool CommandFactory::MakeAndEnqueue(Commands command, int number, bool, bool a, bool b, bool c) {
    // Make builds no command in this firmware, so there is nothing to queue.
    Make(command, number, a, b, c);
    return false;
}

void CommandFactory::Block() {
    AmpCommandQueue* queue = AmpSubsystemManager::Instance()->commandQueue.get();
    if (queue == nullptr) {
        QLOG_ERROR << "Block: the subsystem manager holds no command queue";
        return;
    }
    // Waits for the queue thread to finish one more command.
    queue->Block();
}

}  // namespace amp
