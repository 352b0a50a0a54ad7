/*
 * Runs the manager's command path tester under the tester's own lock. The command is pending, so
 * the base queue frees any non-static instance.
 */
#include "preamp/commands/testcommand.h"

#include "common/scopedlock.h"
#include "preamp/commands/icommandpathtester.h"
#include "preamp/core/ampsubsystemmanager.h"

namespace amp {

TestCommand::TestCommand() : AmpCommandBase(TEST_CMD, false, true, true) {}

void TestCommand::Execute() {
    boost::shared_ptr<ICommandPathTester> tester = AmpSubsystemManager::Instance()->commandPathTester;
    if (!tester) return;
    Common::ScopedLock lock(*tester);
    tester->RunTest();
}

}  // namespace amp
