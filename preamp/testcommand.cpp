/*
 * Runs the manager's command-path tester, if one is set, as a command, holding the tester's lock
 * for the whole test.
 */
#include "testcommand.h"

#include "ampsubsystemmanager.h"
#include "icommandpathtester.h"

namespace amp {

TestCommand::TestCommand() : AmpCommandBase(TEST_CMD, false, true, true) {}

void TestCommand::Execute() {
    boost::shared_ptr<ICommandPathTester> tester = AmpSubsystemManager::Instance()->commandPathTester;
    if (!tester) return;
    tester->Lock();
    try {
        tester->RunTest();
    } catch (...) {
        tester->Unlock();
        throw;
    }
    tester->Unlock();
}

}  // namespace amp
