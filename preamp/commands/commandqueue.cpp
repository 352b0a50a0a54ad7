/*
 * A worker thread drains a list of command pointers under queueLock, sleeping on a condition
 * variable while the list is empty. Enqueue counts each accepted command as outstanding and the
 * loop uncounts it after Execute; each non-static command is then deleted and one completion
 * posted, which is what Block waits for. The two static commands are never deleted. StopRunning
 * clears the run flag before queuing the wake-up marker, so the loop exits after it.
 */
#include "preamp/commands/commandqueue.h"

#include <unistd.h>

#include "common/logger/log.h"
#include "common/scopedlock.h"
#include "preamp/commands/testcommand.h"

QLOG_SOURCE("commandqueue.cpp");

namespace Common {

NoOpCommand CommandQueue::helperNoOpCommand;
amp::TestCommand CommandQueue::pathTesterCommand;
std::atomic<bool> CommandQueue::isCommandRunning(false);

bool CommandQueue::IsStaticCommand(const ICommand* command) {
    return command == &helperNoOpCommand || command == &pathTesterCommand;
}

CommandQueue::CommandQueue()
    : Thread("CommandQueue", false, Common::stack::kWorker),
      elementCount(0),
      queueLock(0, "CommandQueueLock"),
      completions(0),
      outstanding(0) {
    pthread_cond_init(&wakeUp, nullptr);
}

CommandQueue::~CommandQueue() {
    StopRunning();
    Clear();
    pthread_cond_destroy(&wakeUp);
    QLOG_INFO << "CommandQueue Destroyed.";
}

std::pair<unsigned, unsigned> CommandQueue::Enqueue(ICommand* command, bool atFront) {
    ScopedLock lock(queueLock, kNoWaitLimit);
    // A refused command returns the pair unchanged, e.g. (3, 3); an accepted one returns (3, 4).
    std::pair<unsigned, unsigned> result(outstanding, outstanding);
    bool wasEmpty = commands.empty();
    if (command->IsPendingCommand() && !IsStaticCommand(command)) {
        // Pending commands are never held back here; the queue owns what it
        // is given, so a refused one is freed rather than leaked.
        delete command;
    } else {
        ++outstanding;
        result.second = outstanding;
        if (atFront)
            commands.push_front(command);
        else
            commands.push_back(command);
        ++elementCount;
    }
    // The thread only waits on an empty list, so only the first command needs a signal; it is sent
    // under queueLock, so it cannot fall between the loop's check and its wait.
    if (wasEmpty) pthread_cond_signal(&wakeUp);
    return result;
}

void CommandQueue::Clear() {
    ScopedLock lock(queueLock, kNoWaitLimit);
    for (ICommand* command : commands)
        if (!IsStaticCommand(command)) delete command;
    commands.clear();
    elementCount = 0;
}

void CommandQueue::Block() {
    // Takes one completion, waiting if none has been posted since the last take.
    completions.P();
    int left = completions.Count();
    if (left > 0) {
        QLOG_INFO << "Uh Oh... Semaphore got an extra in there!";
        QLOG_AT(qx::logger::Logger::eInfo, qx::logger::color::kCyan) << "SEM Count: " << left;
    }
}

void CommandQueue::StopRunning() {
    SetKeepRunning(false);
    Enqueue(&helperNoOpCommand, true);  // wakes the queue thread
    completions.V();                    // releases a waiter in Block
    Thread::StopRunning();
}

void CommandQueue::RunLoop() {
    usleep(50 * 1000);
    while (GetKeepRunning()) {
        ICommand* command = nullptr;
        {
            ScopedLock lock(queueLock, kNoWaitLimit);
            // A single wait with a re-check: a spurious wake-up leaves command null and the loop
            // tests the run flag again.
            if (commands.empty()) pthread_cond_wait(&wakeUp, queueLock.GetMutex());
            if (!commands.empty()) {
                command = commands.front();
                commands.pop_front();
                --elementCount;
            }
        }
        if (command == nullptr) {
            HandlePendingEvents();
            continue;
        }

        isCommandRunning = true;
        command->Execute();
        {
            ScopedLock lock(queueLock, kNoWaitLimit);
            --outstanding;
            isCommandRunning = false;
        }

        // Static commands post no completion, so Block keeps waiting past the wake-up marker and
        // the test command.
        if (IsStaticCommand(command)) {
            ProcessActivityDetection(command);
            HandlePendingEvents();
        } else {
            delete command;
            command = nullptr;
            ProcessActivityDetection(command);
            HandlePendingEvents();
            completions.V();
        }
    }
}

// Takes ownership: the command is deleted and the caller's pointer nulled.
void CommandQueue::RunPendingCommand(ICommand*& command) {
    isCommandRunning = true;
    command->Execute();
    ProcessActivityDetection(command);
    ScopedLock lock(queueLock, kNoWaitLimit);
    isCommandRunning = false;
    delete command;
    command = nullptr;
}

// The pending-command mechanism has no behaviour in this firmware.
void CommandQueue::ProcessActivityDetection(ICommand*&) {}
void CommandQueue::HandlePendingEvents() {}
void CommandQueue::SetPendingNavTimer() {}
void CommandQueue::SetPendingNumericTimer() {}
void CommandQueue::SetPendingRegionNavTimer() {}

// Includes a command still executing, since outstanding drops only after Execute returns.
unsigned CommandQueue::GetCommandCount() {
    ScopedLock lock(queueLock, kNoWaitLimit);
    return outstanding;
}

}  // namespace Common
