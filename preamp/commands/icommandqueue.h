// A queue that takes ownership of commands and executes them in order.
#pragma once

#include <utility>

#include "preamp/commands/icommand.h"

namespace Common {

class ICommandQueue {
public:
    virtual ~ICommandQueue() = default;
    // Returns the outstanding count before and after the call; they differ
    // exactly when the command was queued.
    virtual std::pair<unsigned, unsigned> Enqueue(ICommand* command, bool atFront) = 0;
    virtual void Clear() = 0;
    virtual void Block() = 0;
};

}  // namespace Common
