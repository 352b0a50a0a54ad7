#include "preamp/commands/testcommand.h"

#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/commands/icommandpathtester.h"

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
