// A command queue with a thread of its own that executes the queued
// commands one at a time, in arrival order. Dormant, like the whole command
// model (ampcommands.h): the running system starts no queue.
#pragma once

#include <pthread.h>

#include <atomic>
#include <list>
#include <utility>

#include "common/thread.h"
#include "common/timehelper.h"
#include "preamp/commands/icommandqueue.h"
#include "preamp/commands/semaphore.h"

namespace amp {
class TestCommand;
}

namespace Common {

class CommandQueue : public ICommandQueue, public Thread {
public:
    CommandQueue();
    ~CommandQueue() override;

    std::pair<unsigned, unsigned> Enqueue(ICommand* command, bool atFront) override;
    // Drops every queued command; the outstanding count stays.
    void Clear() override;
    // Waits until the queue thread has finished one more command.
    void Block() override;
    void StopRunning() override;
    void RunLoop() override;

    void RunPendingCommand(ICommand*& command);
    void ProcessActivityDetection(ICommand*& command);
    void HandlePendingEvents();
    void SetPendingNavTimer();
    void SetPendingNumericTimer();
    void SetPendingRegionNavTimer();
    unsigned GetCommandCount();

    // Owned by nobody: never deleted by a queue.
    static NoOpCommand helperNoOpCommand;
    static amp::TestCommand pathTesterCommand;
    static std::atomic<bool> isCommandRunning;

protected:
    static bool IsStaticCommand(const ICommand* command);

    std::list<ICommand*> commands;   // guarded by queueLock
    unsigned elementCount;           // guarded by queueLock
    amp::TimedPThreadMutex queueLock;
    pthread_cond_t wakeUp;           // waited on with queueLock's mutex
    amp::Semaphore completions;
    uint32_t outstanding;            // guarded by queueLock; accepted, not yet executed
};

}  // namespace Common
