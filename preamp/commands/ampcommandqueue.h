// The preamplifier's command queue: lets through only the allowed commands
// and ignores a command already waiting five times at the queue's front.
#pragma once

#include <cstdint>
#include <vector>

#include "common/timehelper.h"
#include "preamp/commands/ampcommandbase.h"
#include "preamp/commands/ampcommands.h"
#include "preamp/commands/commandqueue.h"

namespace amp {

class AmpCommandQueue : public Common::CommandQueue {
public:
    // Reads both lock limits from the manager's main configuration.
    AmpCommandQueue();
    ~AmpCommandQueue() override;

    // The public lock, taken around Enqueue by the command factory.
    void Lock(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
              int line = __builtin_LINE());
    void Unlock();

    std::pair<unsigned, unsigned> Enqueue(Common::ICommand* command, bool atFront) override;

    void SetAllowedCommands(AllowedCommands allowed);
    AllowedCommands GetAllowedCommands() const { return allowedSet; }
    void EnableDefaultAllowedCommands();
    void EnableRepeatAAllowedCommands();
    void EnableTrayAllowedCommands();
    void EnableStandbyAllowedCommands();
    void EnableUpnpAllowedCommands();
    void EnableUpnpOptionAllowedCommands();
    void AddAllowedCommand(Commands command);
    void ClearAllAllowedCommands();
    bool AreAnyCommandsMasked() const { return !allowedList.empty(); }
    bool IsCommandAllowedToExecute(Commands command) const;
    // Commands of this type waiting at the front; test commands between
    // them are passed over.
    unsigned CountConsecutiveCommands(Commands command);
    void ShowAllowedCommands() const;

    static constexpr unsigned kMaxConsecutive = 5;

private:
    const int32_t publicLockWaitMs;
    TimedPThreadMutex publicLock;
    const int32_t queueLockWaitMs;
    // Callers of Enqueue and of the allowed-list operations hold publicLock.
    std::vector<Commands> allowedList;  // guarded by publicLock
    AllowedCommands allowedSet;         // guarded by publicLock
};

}  // namespace amp
