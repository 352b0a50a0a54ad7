// The command that runs the subsystem manager's command path tester.
#pragma once

#include "preamp/commands/ampcommandbase.h"

namespace amp {

class TestCommand : public AmpCommandBase {
public:
    TestCommand();
    // Runs the tester under its lock; does nothing when there is none.
    void Execute() override;
    using AmpCommandBase::Execute;
};

}  // namespace amp
