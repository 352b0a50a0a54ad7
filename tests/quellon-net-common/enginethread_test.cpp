// The engine thread: one per process while anyone holds it, work handed to
// it from other threads with a bound on the wait.
#include "quellon-net-common/engine/enginethread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"

namespace {

using namespace std::chrono_literals;
using qnet::EngineThread;

// Set on the threads that a test marks.
thread_local bool marked = false;

// Runs an empty probe on the engine thread to learn that thread's id; if the wait fails, the test
// is marked failed and the id stays default-constructed, which equals no running thread.
std::thread::id EngineThreadId(EngineThread& engine) {
    std::thread::id id;
    EXPECT_TRUE(engine.RunAndWait([&] { id = std::this_thread::get_id(); }, qtest::kFaultPatience));
    return id;
}

TEST(EngineThreadTest, WorkRunsOnTheEngineThreadWithItsMainContextAsDefault) {
    // Acquire hands out the process's shared engine thread, so this test and any other holder use
    // the same one.
    std::shared_ptr<EngineThread> engine = EngineThread::Acquire();
    bool onEngine = false;
    GMainContext* defaultContext = nullptr;
    ASSERT_TRUE(engine->RunAndWait(
        [&] {
            onEngine = engine->IsEngineThread();
            // Read on the engine thread itself: the engine's main context must be that thread's
            // default, so GLib sources attached there without a context run on it.
            defaultContext = g_main_context_get_thread_default();
        },
        qtest::kFaultPatience));
    EXPECT_TRUE(onEngine);
    EXPECT_EQ(engine->MainContext(), defaultContext);
    EXPECT_NE(std::this_thread::get_id(), EngineThreadId(*engine));
    EXPECT_FALSE(engine->IsEngineThread());
}

TEST(EngineThreadTest, HoldersShareOneThreadAndTheLastReleaseEndsIt) {
    std::shared_ptr<EngineThread> first = EngineThread::Acquire();
    std::shared_ptr<EngineThread> second = EngineThread::Acquire();
    EXPECT_EQ(first, second);
    // `marked` is thread_local, so setting it inside the work tags only the engine thread; a fresh
    // thread starts with it false.
    ASSERT_TRUE(first->RunAndWait([] { marked = true; }, qtest::kFaultPatience));

    // Dropping one of two holders must leave the thread running, which the probe below checks by
    // finding the tag still set.
    first.reset();
    bool stillMarked = false;
    ASSERT_TRUE(second->RunAndWait([&] { stillMarked = marked; }, qtest::kFaultPatience));
    EXPECT_TRUE(stillMarked);  // the same thread goes on for the other holder
    second.reset();

    // Both holders are gone, so this Acquire must start a new thread whose `marked` is still
    // false.
    std::shared_ptr<EngineThread> third = EngineThread::Acquire();
    bool newThreadMarked = true;
    ASSERT_TRUE(third->RunAndWait([&] { newThreadMarked = marked; }, qtest::kFaultPatience));
    EXPECT_FALSE(newThreadMarked);
}

TEST(EngineThreadTest, AnExceptionOfWaitedWorkReachesTheCaller) {
    std::shared_ptr<EngineThread> engine = EngineThread::Acquire();
    // A throw inside waited work is carried back and rethrown in the caller.
    EXPECT_THROW(engine->RunAndWait([] { throw std::runtime_error("refused"); }, qtest::kFaultPatience), std::runtime_error);
    EXPECT_TRUE(engine->RunAndWait([] {}, qtest::kFaultPatience));  // the thread goes on
}

TEST(EngineThreadTest, AnExceptionOfPostedWorkIsLoggedAndTheThreadGoesOn) {
    qtest::LogCapture log;
    std::shared_ptr<EngineThread> engine = EngineThread::Acquire();
    // Post does not wait, so its exception has no caller to reach and can only be logged on the
    // engine thread.
    engine->Post([] { throw std::runtime_error("posted failure"); });
    // The empty waited work is queued after the posted work, so once it returns the posted failure
    // has already been handled and logged.
    EXPECT_TRUE(engine->RunAndWait([] {}, qtest::kFaultPatience));
    EXPECT_TRUE(log.Contains("UPnP engine work failed: posted failure"));
}

TEST(EngineThreadTest, WorkNotTakenWithinTheLimitIsWithdrawnAndNeverRuns) {
    std::shared_ptr<EngineThread> engine = EngineThread::Acquire();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The engine thread blocks in this work until `release` is set, so nothing queued behind it
    // can be taken.
    engine->Post([released] { released.wait(); });  // keeps the engine thread busy

    // Atomic because the work, if it ever ran, would write it from the engine thread.
    std::atomic<bool> ran{false};
    const auto start = std::chrono::steady_clock::now();
    // The thread stays busy for the whole limit, so the call gives up after at least 100 ms and
    // returns false.
    EXPECT_FALSE(engine->RunAndWait([&] { ran = true; }, 100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

    release.set_value();
    EXPECT_TRUE(engine->RunAndWait([] {}, qtest::kFaultPatience));  // everything queued before has been dispatched
    EXPECT_FALSE(ran);
}

TEST(EngineThreadTest, WaitedWorkThatStartedRunsToItsEndBeforeTheCallReturns) {
    std::shared_ptr<EngineThread> engine = EngineThread::Acquire();
    bool finished = false;
    // Taken well within the limit, finished well after it.
    EXPECT_TRUE(engine->RunAndWait(
        [&] {
            // The limit bounds only the wait for the work to be taken: this 1500 ms run outlasts
            // the 1000 ms limit, yet the call still returns true after it ends.
            std::this_thread::sleep_for(1500ms);
            finished = true;
        },
        1000ms));
    EXPECT_TRUE(finished);
}

TEST(EngineThreadTest, WorkOnTheEngineThreadCanWaitForMoreWorkThere) {
    std::shared_ptr<EngineThread> engine = EngineThread::Acquire();
    bool inner = false;
    // The outer work occupies the engine thread, yet the inner call is expected to succeed within
    // 10 ms, so a call made on the engine thread cannot wait in the queue behind its own caller.
    EXPECT_TRUE(engine->RunAndWait([&] { engine->RunAndWait([&] { inner = true; }, 10ms); }, qtest::kFaultPatience));
    EXPECT_TRUE(inner);
}

}  // namespace
