// Thread base and StartThread: the stack each start names, start and stop,
// escaping exceptions and destruction while running, for libcorvina's build
// and for the launcher's.
#include "common/thread.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"

namespace {

// Selects what Worker::RunLoop does: Poll counts passes until the base stops asking it to keep
// running, Return leaves at once, and the two Throw cases let an exception escape the body, one
// derived from std::exception and one of type int.
enum class Body { Poll, Return, ThrowStd, ThrowInt };

// The same test body is built on either thread base, so each case can run against Common::Thread
// and against BasicThread with LauncherThreadTraits; the name "Worker" given to the base is the
// one every expected log line below contains.
template <typename Base>
class Worker : public Base {
public:
    explicit Worker(Body body, bool highPriority = false)
        : Base("Worker", highPriority, Common::stack::kWorker), body(body) {}
    ~Worker() override {}
    // `returned` is set only when the switch is left normally, so a throwing body never sets it;
    // WaitFor also ends on it, which lets a Return body, which never counts a pass, end the wait.
    void RunLoop() override {
        switch (body) {
            case Body::Poll:
                // `this->` is needed because Base is a dependent base class, whose members
                // unqualified lookup inside the template does not find.
                while (this->GetKeepRunning()) {
                    ++passes;
                    // The 1 ms sleep keeps the loop from spinning while still giving several
                    // passes within the tests' waits.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                break;
            case Body::Return:
                break;
            case Body::ThrowStd:
                throw std::runtime_error("disk on fire");
            case Body::ThrowInt:
                throw 7;
        }
        returned = true;
    }
    bool Running() const { return this->GetIsRunning(); }

    // `passes` and `returned` are atomic because the worker's thread writes them while the test
    // thread reads them.
    const Body body;
    std::atomic<int> passes{0};
    std::atomic<bool> returned{false};
};

using CorvinaWorker = Worker<Common::Thread>;
using LauncherWorker = Worker<Common::BasicThread<Common::LauncherThreadTraits>>;

// Ends on either condition, so the same helper serves a polling body, which counts passes, and a
// returning body, which counts none.
template <typename W>
void WaitFor(const W& w, int passes) {
    qtest::WaitUntil([&] { return w.passes >= passes || w.returned; });
}

// The size of the stack the calling thread runs on, as its attributes say.
std::size_t OwnStackBytes() {
    pthread_attr_t attr;
    std::size_t bytes = 0;
    // On failure `attr` was never filled in, so it is neither read nor destroyed, and the 0
    // returned fails the caller's lower-bound check.
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    pthread_attr_getstacksize(&attr, &bytes);
    pthread_attr_destroy(&attr);
    return bytes;
}

// Records the stack size its own thread ran on; the destructor stops the thread first, since
// destroying a running object ends the process, as the tests below show.
class StackProbe : public Common::Thread {
public:
    explicit StackProbe(std::size_t stackBytes) : Common::Thread("StackProbe", false, stackBytes) {}
    ~StackProbe() override { StopRunning(); }
    void RunLoop() override { seen = OwnStackBytes(); }
    std::atomic<std::size_t> seen{0};
};

// Each start runs its thread on the stack it names, never on the C library's
// default (8 MiB with glibc; the unit's gives 128 KiB).
TEST(ThreadStacks, EachStartRunsItsThreadOnTheStackItNames) {
    // Each size is checked twice, through the free StartThread and through a Thread object, since
    // either path could pass its own size to the thread's attributes.
    for (std::size_t stackBytes : {Common::stack::kWorker, Common::stack::kLibraries, Common::stack::kLua}) {
        SCOPED_TRACE(stackBytes);
        std::size_t started = 0;
        // The thread writes `started` through the reference, so it is joined before the value is
        // read.
        Common::StartThread(stackBytes, [&started] { started = OwnStackBytes(); }).join();
        StackProbe probe(stackBytes);
        probe.StartRunning();
        probe.StopRunning();  // joins
        // The reported size may be rounded up by the C library but must stay below twice the named
        // size, so a thread left on a default stack far larger than the request fails the upper
        // bound.
        for (std::size_t seen : {started, probe.seen.load()}) {
            EXPECT_GE(seen, stackBytes);
            EXPECT_LT(seen, 2 * stackBytes);
        }
    }
}

TEST(Thread, StartRunsTheBodyAndStopEndsIt) {
    CorvinaWorker w(Body::Poll);
    EXPECT_FALSE(w.Running());
    // StopRunning on a never-started object must return without waiting on anything.
    w.StopRunning();  // nothing to join
    w.StartRunning();
    EXPECT_TRUE(w.Running());
    WaitFor(w, 3);
    EXPECT_GE(w.passes, 3);
    w.StopRunning();
    // `returned` being true right after StopRunning shows that the stop waited for the body to
    // leave its loop.
    EXPECT_TRUE(w.returned);
    EXPECT_FALSE(w.Running());
    int after = w.passes;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // No pass is counted after the stop, so the body really ended rather than only being told to.
    EXPECT_EQ(w.passes, after);
    // Started again after a stop.
    w.StartRunning();
    // The counter is not reset by a restart, so the wait is for two passes beyond the old total.
    WaitFor(w, after + 2);
    w.StopRunning();
    EXPECT_FALSE(w.Running());
}

TEST(Thread, ABodyThatReturnsStaysRunningUntilStopped) {
    CorvinaWorker w(Body::Return);
    w.StartRunning();
    WaitFor(w, 1);
    EXPECT_TRUE(w.returned);
    // The running flag is not cleared by the body's return; only StopRunning clears it.
    EXPECT_TRUE(w.Running());
    w.StopRunning();
    EXPECT_FALSE(w.Running());
}

TEST(Thread, TheStartStopLockIsNamedAfterTheClass) {
    qtest::LogCapture log;
    { CorvinaWorker w(Body::Poll); }
    EXPECT_TRUE(log.Contains("Worker::StartStopMutex max elapsed time: < 1 ms"));
}

// Takes real-time scheduling away from this process, root included.
void DropRealTimeScheduling() {
    // Version 3 of the capability interface uses two data structs, so `data` has two; only the
    // effective set loses CAP_SYS_NICE.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    syscall(SYS_capget, &header, data);
    data[0].effective &= ~(1u << CAP_SYS_NICE);
    syscall(SYS_capset, &header, data);
    // With the real-time priority limit at zero as well, a request for real-time scheduling is
    // refused.
    rlimit none{0, 0};
    setrlimit(RLIMIT_RTPRIO, &none);
}

TEST(Thread, AFailedStartIsLoggedAndThrownAndLeavesNothingRunning) {
    // Run in a child so the dropped capability and limit do not carry over to the rest of the test
    // process; the child returns 0 when the start threw and left nothing running, 2 when it threw
    // but still reports running, and 1 when it did not throw.
    qtest::ChildResult r = qtest::RunInChild([] {
        DropRealTimeScheduling();
        // The true flag asks for high priority, which is what makes thread creation fail once
        // real-time scheduling is gone.
        CorvinaWorker w(Body::Poll, true);
        try {
            w.StartRunning();
        } catch (const std::runtime_error& e) {
            printf("THROWN:%s\n", e.what());
            // Another thread gets the start/stop lock: it was released.
            std::thread([&] { w.StopRunning(); }).join();
            return w.Running() ? 2 : 0;
        }
        w.StopRunning();
        return 1;
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string text = "Worker's pthread_create() failed on class Worker with error code 1";
    EXPECT_NE(r.output.find("THROWN:" + text), std::string::npos) << r.output;
    // The log line must come before the printed THROWN line, so the failure is logged before it is
    // thrown.
    EXPECT_LT(r.output.find(text), r.output.find("THROWN:")) << r.output;  // logged first
}

struct EscapeCase {
    Body body;
    std::string line;
};

TEST(Thread, AnEscapingExceptionEndsTheProcessThroughTheEmergencyShutdown) {
    const EscapeCase cases[] = {
        {Body::ThrowStd,
         "Worker's StartRunLoop() caught an std::exception exception!  Shutting down...  "
         "(what=\"disk on fire\")"},
        {Body::ThrowInt,
         "Worker's StartRunLoop() caught an (Unknown Exception?!) exception!  Shutting down...  "
         "(what=\"Unknown exception type: 'int'\")"},
    };
    // Each case runs in its own child because the escaping exception ends that child's process
    // with status 187.
    for (const auto& c : cases) {
        qtest::ChildResult r = qtest::RunInChild([&] {
            CorvinaWorker w(c.body);
            w.StartRunning();
            // The process is expected to end long before this sleep is over; reaching the return
            // gives status 0, which the checks reject.
            std::this_thread::sleep_for(std::chrono::seconds(10));
            w.StopRunning();
            return 0;
        });
        ASSERT_TRUE(r.exited) << r.output;
        EXPECT_EQ(r.status, 187) << r.output;
        size_t report = r.output.find(c.line);
        EXPECT_NE(report, std::string::npos) << r.output;
        // The exception's report must come before the emergency shutdown's backtrace, and the exit
        // message must follow.
        EXPECT_LT(report, r.output.find("Emergency shutdown backtrace:")) << r.output;
        EXPECT_NE(r.output.find("About to exit."), std::string::npos) << r.output;
    }
}

// Worker's destructor does not stop its thread, so the base's destructor finds it still running
// and ends the process with status 187.
TEST(Thread, DestroyingARunningObjectEndsTheProcess) {
    qtest::ChildResult r = qtest::RunInChild([] {
        {
            CorvinaWorker w(Body::Poll);
            w.StartRunning();
            WaitFor(w, 1);  // the body runs: its object's type is settled
        }
        return 0;
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 187) << r.output;
    EXPECT_NE(r.output.find("WorkerThread 'Worker' was destroyed, but it was still RUNNING!"),
              std::string::npos)
        << r.output;
}

// Under the launcher's traits the same report line is written but the process goes on: it exits 0
// and prints no emergency shutdown.
TEST(LauncherThread, AnEscapingExceptionEndsOnlyThatThread) {
    qtest::ChildResult r = qtest::RunInChild([] {
        LauncherWorker w(Body::ThrowStd);
        w.StartRunning();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        w.StopRunning();
        // The second worker is stopped without a sleep; its int report still appears, since
        // StopRunning joins the thread before the child returns.
        LauncherWorker again(Body::ThrowInt);
        again.StartRunning();
        again.StopRunning();
        return 0;
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Worker's StartRunLoop() caught an std::exception exception!  Shutting "
                            "down...  (what=\"disk on fire\")"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("(what=\"Unknown exception type: 'int'\")"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Emergency shutdown"), std::string::npos) << r.output;
}

// Under the launcher's traits, destroying a running object ends the process with SIGABRT instead
// of an exit status.
TEST(LauncherThread, DestroyingARunningObjectAborts) {
    qtest::ChildResult r = qtest::RunInChild([] {
        {
            LauncherWorker w(Body::Poll);
            w.StartRunning();
            WaitFor(w, 1);  // the body runs: its object's type is settled
        }
        return 0;
    });
    ASSERT_TRUE(r.signaled) << r.output;
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_NE(r.output.find("WorkerThread 'Worker' was destroyed, but it was still RUNNING!"),
              std::string::npos)
        << r.output;
}

}  // namespace
