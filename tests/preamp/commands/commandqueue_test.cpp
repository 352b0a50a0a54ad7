// Command model: masking by the allowed set, the repeat limit, execution in
// arrival order on the queue's thread, Block, and ownership of commands.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "preamp/commands/ampcommandqueue.h"
#include "preamp/commands/commandfactory.h"
#include "preamp/commands/testcommand.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"

// Tests the amplifier command queue through its public calls: which commands each allowed set lets
// through, the refusal of a sixth consecutive repeat, execution order once the queue thread runs,
// how Block pairs with completions, and which commands the queue deletes. A global environment
// writes a main configuration under a temporary unit root before any test, setting the queue
// lock's wait limit to 300 ms. Each fixture test gets a fresh queue and a Journal. Probe commands
// record their id on Execute and count themselves while alive, so an alive count of zero shows the
// queue deleted every probe it took.
QLOG_SOURCE("commandqueue_test.cpp");

namespace {

// The manager reads its main configuration under a unit root of our own.
class UnitRoot : public ::testing::Environment {
public:
    // Runs once before the tests; AMP_ROOT is overwritten last, after the configuration file
    // exists, so the manager reads this file when it looks for its main configuration.
    void SetUp() override {
        qtest::LogCapture first;  // sets the logger up before anything logs
        qtest::MakeDirs(root / "writeable");
        qtest::WriteFile(root / "writeable/config", "commandqueue_queue_subsystem_timedlock_abort_ms 300\n");
        setenv("AMP_ROOT", root.path().c_str(), 1);
    }
    // A member rather than a local, so the directory lasts for the whole run.
    qtest::TempDir root;
};
::testing::Environment* const unitRoot = ::testing::AddGlobalTestEnvironment(new UnitRoot);

// Records what ran, in order, and how many commands are alive.
struct Journal {
    std::mutex mutex;
    std::vector<int> ran;  // guarded by mutex
    // Atomic because the queue's thread may delete probes while the test thread reads the count.
    std::atomic<int> alive{0};
    // Returns a copy taken under the lock, so a test can compare it while the queue thread may
    // still be appending.
    std::vector<int> Ran() {
        std::lock_guard<std::mutex> g(mutex);
        return ran;
    }
};

// A command that appends its id to the Journal when executed and keeps the Journal's alive count
// in step with its own lifetime.
class Probe : public amp::AmpCommandBase {
public:
    Probe(Journal& j, amp::Commands type, int id, bool pending = false)
        : AmpCommandBase(type, false, pending, false), journal(j), id(id) {
        ++journal.alive;
    }
    ~Probe() override { --journal.alive; }
    void Execute() override {
        std::lock_guard<std::mutex> g(journal.mutex);
        journal.ran.push_back(id);
    }
    using AmpCommandBase::Execute;

private:
    Journal& journal;
    int id;
};

// Enqueue's result counts as queued when its two numbers differ, as in (0, 1) for the first
// accepted command.
bool Queued(std::pair<unsigned, unsigned> counts) { return counts.first != counts.second; }

// The queue with its completions not yet waited for in sight.
class ObservedQueue : public amp::AmpCommandQueue {
public:
    // Completions signalled by the queue and not yet taken by Block.
    int SignalledCompletions() { return completions.Count(); }
};

class CommandQueueTest : public ::testing::Test {
protected:
    qtest::LogCapture log;
    Journal journal;
    // Held by pointer so a test can destroy the queue partway through, as the destruction test
    // does.
    std::unique_ptr<ObservedQueue> queue{new ObservedQueue};
};

TEST_F(CommandQueueTest, AllowedSetsLetThroughExactlyTheirCommands) {
    using namespace amp;
    struct Case {
        AllowedCommands set;
        std::vector<Commands> allowed;
        std::vector<Commands> refused;
    };
    // Each case lists commands the set must allow and some it must refuse; ALLOWED_ALL refuses
    // nothing.
    const std::vector<Case> cases = {
        {ALLOWED_ALL, {PLAY, SEEK, UPNP_INSERT, L1}, {}},
        {ALLOWED_REPEAT_A, {POWER, VOLUME_UP, EJECT, NOOP_CMD, STANDBY_EXIT, ENTER, STOP}, {PLAY, MUTE}},
        {ALLOWED_TRAY, {VOLUME_DOWN, PLAY, OPTION, DIRECTION_RIGHT}, {STOP, UPNP_PLAY}},
        {ALLOWED_STANDBY, {STANDBY_EXIT, STANDBY_ENTER, TEST_CMD}, {POWER, VOLUME_UP, NOOP_CMD}},
        {ALLOWED_UPNP, {POWER, OPTION, UPNP_CHANGETRACK, UPNP_INSERT}, {ENTER, UPNP_CHANGETRACK_ID}},
        {ALLOWED_UPNP_OPTION, {ENTER, DIRECTION_UP, UPNP_DELETE, STANDBY_ENTER}, {PLAY, STOP, INPUT}},
    };
    for (const Case& c : cases) {
        queue->SetAllowedCommands(c.set);
        EXPECT_EQ(queue->GetAllowedCommands(), c.set);
        // Any set other than ALLOWED_ALL counts as masking.
        EXPECT_EQ(queue->AreAnyCommandsMasked(), c.set != ALLOWED_ALL);
        for (Commands cmd : c.allowed)
            EXPECT_TRUE(queue->IsCommandAllowedToExecute(cmd)) << "set " << c.set << " command " << cmd;
        for (Commands cmd : c.refused)
            EXPECT_FALSE(queue->IsCommandAllowedToExecute(cmd)) << "set " << c.set << " command " << cmd;
    }
    // An unknown set keeps the list but is remembered.
    queue->SetAllowedCommands(static_cast<AllowedCommands>(9));
    EXPECT_EQ(static_cast<int>(queue->GetAllowedCommands()), 9);
    // The kept list is the one from the last case, ALLOWED_UPNP_OPTION, which refuses STOP and
    // allows ENTER.
    EXPECT_FALSE(queue->IsCommandAllowedToExecute(amp::STOP));
    EXPECT_TRUE(queue->IsCommandAllowedToExecute(amp::ENTER));
    // Clearing the list allows everything again but keeps the set value.
    queue->ClearAllAllowedCommands();
    EXPECT_TRUE(queue->IsCommandAllowedToExecute(amp::STOP));
    EXPECT_EQ(static_cast<int>(queue->GetAllowedCommands()), 9);
    // Adding to an emptied list makes it restrictive again: only MUTE now passes.
    queue->AddAllowedCommand(amp::MUTE);
    EXPECT_FALSE(queue->IsCommandAllowedToExecute(amp::STOP));
    EXPECT_TRUE(queue->IsCommandAllowedToExecute(amp::MUTE));
}

TEST_F(CommandQueueTest, MaskedCommandIsRefusedAndFreed) {
    queue->SetAllowedCommands(amp::ALLOWED_STANDBY);
    EXPECT_TRUE(log.Contains("Allowed commands: STANDBY_EXIT, STANDBY_ENTER, "));

    EXPECT_FALSE(Queued(queue->Enqueue(new Probe(journal, amp::POWER, 1), false)));
    EXPECT_TRUE(log.Contains("User Command (type=5) is masked out, and will not be allowed to execute."));
    // The refused probe was deleted by the queue, not handed back to the caller.
    EXPECT_EQ(journal.alive, 0);

    EXPECT_EQ(queue->Enqueue(new Probe(journal, amp::STANDBY_EXIT, 2), false),
              std::make_pair(0u, 1u));
    EXPECT_TRUE(Queued(queue->Enqueue(new Probe(journal, amp::TEST_CMD, 3), false)));
    // Both accepted commands wait, since the queue thread is never started here.
    EXPECT_EQ(queue->GetCommandCount(), 2u);

    queue->SetAllowedCommands(amp::ALLOWED_ALL);
    EXPECT_TRUE(log.Contains("Allowed commands: All Commands"));
}

TEST_F(CommandQueueTest, SixthRepeatAtTheFrontIsIgnoredExceptForPlaylistEdits) {
    // The queue thread is not started, so everything waits at the front.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Queued(queue->Enqueue(new Probe(journal, amp::VOLUME_UP, i), false)));
    EXPECT_EQ(queue->CountConsecutiveCommands(amp::VOLUME_UP), 5u);
    // The sixth VOLUME_UP is refused and deleted, so five probes stay alive.
    EXPECT_FALSE(Queued(queue->Enqueue(new Probe(journal, amp::VOLUME_UP, 5), false)));
    EXPECT_TRUE(log.Contains("User Command (type=23) is already in the queue 5 times, and is being ignored."));
    EXPECT_EQ(journal.alive, 5);

    queue->Clear();
    // Clear deletes every waiting probe.
    EXPECT_EQ(journal.alive, 0);
    // UPNP_INSERT is exempt from the repeat limit, so all six are queued.
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(Queued(queue->Enqueue(new Probe(journal, amp::UPNP_INSERT, i), false))) << i;
    // The static test command is never refused for repeats.
    queue->Clear();
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(Queued(queue->Enqueue(&Common::CommandQueue::pathTesterCommand, false))) << i;
    queue->Clear();
}

TEST_F(CommandQueueTest, ConsecutiveCountPassesOverTestCommandsOnly) {
    queue->Enqueue(new Probe(journal, amp::VOLUME_UP, 1), false);
    queue->Enqueue(new Probe(journal, amp::TEST_CMD, 2), false);
    queue->Enqueue(new Probe(journal, amp::VOLUME_UP, 3), false);
    queue->Enqueue(new Probe(journal, amp::MUTE, 4), false);
    queue->Enqueue(new Probe(journal, amp::VOLUME_UP, 5), false);
    // Counting runs from the front: VOLUME_UP, TEST_CMD passed over, VOLUME_UP, then MUTE stops
    // the run at 2; MUTE counts 0 because the front is VOLUME_UP.
    EXPECT_EQ(queue->CountConsecutiveCommands(amp::VOLUME_UP), 2u);
    EXPECT_EQ(queue->CountConsecutiveCommands(amp::MUTE), 0u);
    // A command put at the front starts the run.
    queue->Enqueue(new Probe(journal, amp::MUTE, 6), true);
    EXPECT_EQ(queue->CountConsecutiveCommands(amp::MUTE), 1u);
    EXPECT_EQ(queue->CountConsecutiveCommands(amp::VOLUME_UP), 0u);
}

TEST_F(CommandQueueTest, QueueThreadRunsCommandsInArrivalOrderAndFreesThem) {
    queue->Enqueue(new Probe(journal, amp::PLAY, 1), false);
    queue->Enqueue(new Probe(journal, amp::STOP, 2), false);
    queue->Enqueue(new Probe(journal, amp::PAUSE, 0), true);  // jumps the queue
    queue->StartRunning();
    // PAUSE, with id 0, was put at the front; each Block waits for one completion, so three Blocks
    // cover all three probes.
    for (int i = 0; i < 3; ++i) queue->Block();
    EXPECT_EQ(journal.Ran(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(queue->GetCommandCount(), 0u);
    EXPECT_EQ(journal.alive, 0);

    // Commands queued while the thread waits run too, one Block each.
    queue->Enqueue(new Probe(journal, amp::NEXT, 3), false);
    // Each Block here waits for the one command queued just before it.
    queue->Block();
    queue->Enqueue(new Probe(journal, amp::PREV, 4), false);
    queue->Block();
    EXPECT_EQ(journal.Ran(), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(CommandQueueTest, BlockAfterTwoCompletionsReportsTheExtraCount) {
    queue->StartRunning();
    queue->Enqueue(new Probe(journal, amp::PLAY, 1), false);
    queue->Enqueue(new Probe(journal, amp::STOP, 2), false);
    ASSERT_TRUE(qtest::WaitUntil([&] { return queue->SignalledCompletions() == 2; }));
    EXPECT_EQ(journal.alive, 0);
    queue->Block();
    // Both completions were signalled before Block ran; Block takes one and reports the one left
    // over.
    EXPECT_TRUE(log.Contains("Uh Oh... Semaphore got an extra in there!"));
    EXPECT_TRUE(log.Contains("SEM Count: 1"));
}

TEST_F(CommandQueueTest, StaticCommandsRunWithoutCountingAsCompletions) {
    queue->StartRunning();
    queue->Enqueue(&Common::CommandQueue::pathTesterCommand, false);  // no tester: does nothing
    queue->Enqueue(new Probe(journal, amp::PLAY, 1), false);
    queue->Block();  // returns for the probe only
    EXPECT_EQ(journal.Ran(), (std::vector<int>{1}));
    EXPECT_EQ(queue->GetCommandCount(), 0u);
    // The static command ran without signalling a completion, so no extra count was left for Block
    // to report.
    EXPECT_FALSE(log.Contains("Uh Oh"));
}

TEST_F(CommandQueueTest, StoppingReleasesAWaitingBlock) {
    queue->StartRunning();
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        queue->Block();
        returned = true;
    });
    // The sleep only shows that Block has not returned yet with nothing queued; StopRunning is
    // what releases it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned);
    queue->StopRunning();
    waiter.join();
    EXPECT_TRUE(returned);
}

TEST_F(CommandQueueTest, DestroyingTheQueueFreesWaitingCommandsButNotStaticOnes) {
    queue->Enqueue(new Probe(journal, amp::PLAY, 1), false);
    queue->Enqueue(&Common::CommandQueue::pathTesterCommand, false);
    queue->Enqueue(new Probe(journal, amp::STOP, 2), false);
    // The thread never ran, so all three commands still wait when the queue is destroyed.
    queue.reset();
    EXPECT_EQ(journal.alive, 0);
    EXPECT_TRUE(log.Contains("CommandQueue Destroyed."));
    // The static command was not deleted and still reports itself as pending.
    EXPECT_TRUE(Common::CommandQueue::pathTesterCommand.IsPendingCommand());
}

TEST_F(CommandQueueTest, UnexpectedPendingCommandIsReportedAndNotQueued) {
    EXPECT_FALSE(Queued(queue->Enqueue(new Probe(journal, amp::PLAY, 1, true), false)));
    EXPECT_TRUE(log.Contains("wasn't expecting this pending command: 0"));
    // A pending command it did not expect is refused and deleted, not queued.
    EXPECT_EQ(journal.alive, 0);  // the queue owns it and frees it
    EXPECT_EQ(queue->GetCommandCount(), 0u);
}

// Lends a test the queue's own lock.
class ExposedQueue : public amp::AmpCommandQueue {
public:
    using amp::AmpCommandQueue::queueLock;
};

TEST(AmpCommandQueueLockTest, ConfiguredQueueLockLimitBoundsTheRepeatCount) {
    qtest::LogCapture log;
    ExposedQueue queue;
    // The main configuration sets the queue lock's limit to 300 ms.
    std::atomic<bool> held{false}, release{false};
    // Holds the queue's lock with no time limit until the test sets release.
    std::thread holder([&] {
        queue.queueLock.LockWithoutTimeout(__FILE__, __func__, __LINE__);
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        queue.queueLock.UnlockWithoutTimeout(__FILE__, __func__, __LINE__);
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // CountConsecutiveCommands takes the same lock with the configured 300 ms limit, and the test
    // expects a runtime_error once that limit runs out.
    EXPECT_THROW(queue.CountConsecutiveCommands(amp::PLAY), std::runtime_error);
    EXPECT_TRUE(log.Contains("\"CommandQueueLock\"  (wait limit=300ms)"));
    // Released only after the throw, so the holder can unlock and the join returns.
    release = true;
    holder.join();
}

TEST(CommandFactoryTest, MakingByTypeIsDisabled) {
    qtest::LogCapture log;
    {
        amp::CommandFactory factory;
        // Making a command by type is switched off: Make gives null and MakeAndEnqueue gives
        // false.
        EXPECT_EQ(factory.Make(amp::PLAY, 0, false, false, false), nullptr);
        EXPECT_FALSE(factory.MakeAndEnqueue(amp::PLAY, 0, false, false, false, false));
        // With no queue in the manager, Block reports it and returns.
        factory.Block();
    }
    // Read after the inner scope has closed, so the factory's destruction message is already in
    // the log.
    std::string text = log.Text();
    EXPECT_NE(text.find("CommandFactory Created."), std::string::npos);
    EXPECT_NE(text.find("THIS FUNCTION IS DISABLED FOR CP"), std::string::npos);
    EXPECT_NE(text.find("Shouldn't have gotten default case"), std::string::npos);
    EXPECT_NE(text.find("CommandFactory Destroyed."), std::string::npos);
}

TEST(SemaphoreTest, CountsAndWakesWaiters) {
    amp::Semaphore sem(0);
    // V returns the count after adding one and P the count after taking one.
    EXPECT_EQ(sem.V(), 1);
    EXPECT_EQ(sem.V(), 2);
    EXPECT_EQ(sem.P(), 1);
    EXPECT_EQ(sem.P(), 0);
    std::atomic<int> got{-1};
    std::thread t([&] { got = sem.P(); });
    // The waiter's P found a count of zero and should still be blocked after the sleep; the V
    // below wakes it, and it reports 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(got, -1);
    sem.V();
    t.join();
    EXPECT_EQ(got, 0);
    EXPECT_EQ(sem.Count(), 0);
}

}  // namespace
