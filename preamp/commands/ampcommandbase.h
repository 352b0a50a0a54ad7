// A preamplifier command: a typed command with the flags the queue and the
// user interface look at.
#pragma once

#include "preamp/commands/ampcommands.h"
#include "preamp/commands/icommand.h"

namespace amp {

class AmpCommandBase : public Common::ICommand {
public:
    // Names of the commands, indexed by amp::Commands.
    static const char* const commandNames[ERROR_NUM_COMMANDS + 1];
    static const char* CommandName(Commands type);

    AmpCommandBase(Commands type, bool feedbackAnim, bool pending, bool thirdFlag);

    bool IsPendingCommand() const override { return pending; }
    virtual void Execute(bool);
    virtual void ExecuteNum(int n);
    virtual Commands GetType() const { return type; }
    bool WillDisplayFeedbackAnim() const { return feedbackAnim; }

    using Common::ICommand::Execute;

private:
    const bool feedbackAnim;
    const bool pending;
    const bool thirdFlag;  // kept as given; nothing reads it
    const Commands type;
};

}  // namespace amp
