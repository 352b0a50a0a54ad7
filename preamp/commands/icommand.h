// A command object of the command model, and the command that does nothing
// (the queue's wake-up marker).
#pragma once

namespace Common {

class ICommand {
public:
    virtual ~ICommand() = default;
    virtual void Execute() = 0;
    // A pending command is held back for later instead of being queued.
    virtual bool IsPendingCommand() const { return false; }
};

class NoOpCommand : public ICommand {
public:
    void Execute() override {}
};

}  // namespace Common
