// Timed locks: wait limit and its report, recursion, hold times, deadlines
// on the monotonic clock, and the interval helpers.
#include "common/timehelper.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"

namespace {

// Holds `m` on another thread until released.
class Holder {
public:
    // `thread` is declared after `mutex`, `held` and `release`, and members are built in
    // declaration order, so those exist before the new thread reads them.
    explicit Holder(amp::TimedPThreadMutex& m) : mutex(m), thread([this] {
        mutex.Lock("holder.cpp", "Hold", 1);
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        mutex.Unlock("holder.cpp", "Hold", 2);
    }) {
        while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Releases and joins, so the lock is unlocked by the same thread that took it before the mutex
    // can go away.
    ~Holder() {
        release = true;
        thread.join();
    }

private:
    amp::TimedPThreadMutex& mutex;
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread thread;
};

TEST(TimeDifference, MicrosecondsAndMilliseconds) {
    struct Case {
        timeval later, earlier;
        uint32_t us;
    };
    // Worked cases: 11.500000 less 10.000000 is 1500000 us and 1500 ms; 11.000100 less 10.999900
    // borrows a second for 200 us, which truncates to 0 ms; an earlier time given as the later one
    // gives 0 rather than a wrapped value.
    const Case cases[] = {
        {{11, 500000}, {10, 0}, 1500000},
        {{11, 100}, {10, 999900}, 200},   // borrow from the seconds
        {{10, 0}, {11, 0}, 0},            // earlier against later
        {{10, 5}, {10, 5}, 0},
    };
    for (Case c : cases) {
        EXPECT_EQ(amp::GetTimeDifferenceUs(&c.later, &c.earlier), c.us);
        EXPECT_EQ(amp::GetTimeDifferenceMs(&c.later, &c.earlier), c.us / 1000);
    }
}

TEST(TimedPThreadMutex, DeadlinesAreNormalisedAndFollowTheMonotonicClock) {
    amp::TimedPThreadMutex m(100, "deadline");
    auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    // Delays of 999, 1000 and 1500 ms put the nanosecond sum near or past a whole second, so the
    // deadline must carry into tv_sec to stay below 1000000000.
    for (unsigned delay : {0u, 999u, 1000u, 1500u, 5000u, 8000u}) {
        SCOPED_TRACE(delay);
        timespec before, after;
        clock_gettime(CLOCK_MONOTONIC, &before);
        timespec deadline = m.GetTimeSpecWithDelay(delay);
        clock_gettime(CLOCK_MONOTONIC, &after);
        EXPECT_GE(deadline.tv_nsec, 0);
        EXPECT_LT(deadline.tv_nsec, 1000000000);
        // On the wall clock this deadline would lie decades in the past: a
        // clock step at boot must not expire the wait.
        EXPECT_GE(ns(deadline), ns(before) + int64_t(delay) * 1000000);
        EXPECT_LE(ns(deadline), ns(after) + int64_t(delay) * 1000000);
    }
}

TEST(TimedPThreadMutex, ExpiredWaitThrowsAfterABacktraceAndAFatalLine) {
    // In a child because the expired wait prints a backtrace and fatal lines; the child returns 0
    // for a throw after at least 140 ms, 2 for a throw too early, and 1 when the lock was got.
    qtest::ChildResult r = qtest::RunInChild([] {
        amp::TimedPThreadMutex m(150, "Guarded");
        Holder holder(m);
        auto start = std::chrono::steady_clock::now();
        try {
            m.Lock("caller.cpp", "DoWork", 42);
        } catch (const std::runtime_error& e) {
            auto waited = std::chrono::steady_clock::now() - start;
            printf("\nTHROWN:%s\n", e.what());
            // 140 rather than 150 ms leaves room for the clock's granularity against the 150 ms
            // limit.
            return waited >= std::chrono::milliseconds(140) ? 0 : 2;
        }
        return 1;
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string text =
        "ERROR:  Timed pthread lock expired!  \"Guarded\"  (wait limit=150ms)  (return error "
        "code=110) called from caller.cpp:DoWork(42)";
    // The exception's text must be exactly the logged line, followed by the newline printed after
    // it.
    EXPECT_NE(r.output.find("THROWN:" + text + "\n"), std::string::npos) << r.output;
    size_t backtrace = r.output.find("BT 0: IP:0x");
    size_t logged = r.output.find(text);
    ASSERT_NE(backtrace, std::string::npos) << r.output;
    EXPECT_LT(backtrace, logged) << r.output;
    // Frame 0 is inside Lock itself.
    size_t frame0End = r.output.find('\n', backtrace);
    // Only the first backtrace line is searched, for the mangled form of Lock's name.
    EXPECT_NE(r.output.substr(backtrace, frame0End - backtrace).find("TimedPThreadMutex4Lock"),
              std::string::npos)
        << r.output;
}

// The wait for C libraries without pthread_mutex_clocklock, built and run
// everywhere so that it stays right where it is not used.
TEST(PollLockUntil, TakesAFreeOrOwnLockWaitsForAReleaseAndExpiresOnTheMonotonicClock) {
    amp::TimedPThreadMutex m(100, "polled");
    pthread_mutex_t* mutex = m.GetMutex();
    auto in = [&m](unsigned ms) { return m.GetTimeSpecWithDelay(ms); };
    auto now = [] {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return t;
    };
    auto notBefore = [](const timespec& a, const timespec& b) {
        return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
    };

    // The mutex is recursive, so a second take by the holder also succeeds, and each take needs
    // its own unlock.
    ASSERT_EQ(amp::PollLockUntil(mutex, in(0)), 0) << "free";
    ASSERT_EQ(amp::PollLockUntil(mutex, in(0)), 0) << "held by the caller: recursive";
    pthread_mutex_unlock(mutex);
    pthread_mutex_unlock(mutex);

    {
        Holder holder(m);
        for (unsigned ms : {0u, 30u}) {
            SCOPED_TRACE(ms);
            const timespec deadline = in(ms);
            // This holds for a deadline already reached as well: the call must return ETIMEDOUT,
            // never before the deadline.
            EXPECT_EQ(amp::PollLockUntil(mutex, deadline), ETIMEDOUT);
            EXPECT_TRUE(notBefore(now(), deadline)) << "gave up before its deadline";
        }
    }

    std::atomic<bool> release{false};
    std::thread holder([&] {
        pthread_mutex_lock(mutex);
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pthread_mutex_unlock(mutex);
    });
    // A successful trylock means this thread got in before the holder, so it unlocks and tries
    // again until the holder has the lock.
    while (pthread_mutex_trylock(mutex) == 0) {  // until the holder has it
        pthread_mutex_unlock(mutex);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release = true;
    });
    // The 60 s deadline is far beyond the 20 ms release, so a 0 shows the wait ended on the
    // release, not on expiry; the lock is then held here and must be unlocked.
    EXPECT_EQ(amp::PollLockUntil(mutex, in(60000)), 0) << "released while waiting";
    pthread_mutex_unlock(mutex);
    releaser.join();
    holder.join();
}

// The time-out's lines come from Lock, also when a lockable's own Lock
// waits through LockFor.
TEST(TimedPThreadMutex, ExpiredWaitIsLoggedFromLock) {
    // Both ways of locking must write their fatal lines from Lock in timehelper.cpp, even though
    // LockFor is given its own file, function and line.
    for (bool wrapped : {false, true}) {
        SCOPED_TRACE(wrapped ? "LockFor" : "Lock");
        qtest::LogCapture log;
        qtest::ChildResult r = qtest::RunInChild([wrapped] {
            amp::TimedPThreadMutex m(50, "Guarded");
            Holder holder(m);
            try {
                if (wrapped)
                    m.LockFor({"caller.cpp", "DoWork", 42}, "wrapper.cpp", "Lock", 7);
                else
                    m.Lock("caller.cpp", "DoWork", 42);
            } catch (const std::runtime_error&) {
                return 0;
            }
            return 1;
        });
        ASSERT_TRUE(r.exited && r.status == 0) << r.output;
        size_t fatal = 0;
        for (const qtest::LogLine& line : log.Lines()) {
            if (line.level != "FATAL") continue;
            ++fatal;
            EXPECT_EQ(line.function, "Lock") << line.text;
            EXPECT_EQ(line.file, "timehelper.cpp") << line.text;
        }
        EXPECT_EQ(fatal, 2u) << log.Text();  // the expiry and its holder
    }
}

TEST(TimedPThreadMutex, ZeroWaitFailsAtOnceWhenContended) {
    // Made with a wait no test outlasts: only the zero set here ends the
    // wait while the holder keeps the lock.
    amp::TimedPThreadMutex m(24 * 3600 * 1000, "zero");
    m.SetMaxWait(0);
    Holder holder(m);
    auto lock = std::async(std::launch::async, [&] { m.Lock(__FILE__, "Lock", __LINE__); });
    // A wait that goes on fails here and then at the test's time limit.
    ASSERT_TRUE(qtest::WaitUntil([&] {
        return lock.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    })) << "the zero wait waited";
    EXPECT_THROW(lock.get(), std::runtime_error);
}

// After one Unlock of two Locks the mutex is still held, so another thread's TryLock gets EBUSY;
// only the second Unlock frees it.
TEST(TimedPThreadMutex, NestedLockByTheHolderDoesNotReleaseTheOuterHold) {
    amp::TimedPThreadMutex m(1000, "nested");
    m.Lock(__FILE__, "Lock", __LINE__);
    m.Lock(__FILE__, "Lock", __LINE__);
    m.Unlock(__FILE__, "Unlock", __LINE__);
    int busy = -1;
    std::thread([&] { busy = m.TryLock(); }).join();
    EXPECT_EQ(busy, EBUSY);
    m.Unlock(__FILE__, "Unlock", __LINE__);
    int got = -1;
    std::thread([&] {
        got = m.TryLock();
        // A TryLock that succeeds is released again, so the mutex is destroyed unlocked.
        if (got == 0) m.UnlockWithoutTimeout(__FILE__, "Unlock", __LINE__);
    }).join();
    EXPECT_EQ(got, 0);
}

TEST(TimedPThreadMutex, UnlockByAThreadThatDoesNotHoldTheLockThrows) {
    amp::TimedPThreadMutex m(1000, "notmine");
    Holder holder(m);
    qtest::LogCapture log;
    try {
        // The mutex is held by the Holder's thread, so pthread_mutex_unlock fails here and Unlock
        // logs and throws the same text.
        m.Unlock(__FILE__, "Unlock", __LINE__);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "ERROR:  notmine pthread_mutex_unlock returned an error code of 1");
    }
    EXPECT_TRUE(log.Contains("ERROR:  notmine pthread_mutex_unlock returned an error code of 1"));
}

TEST(TimedPThreadMutex, HoldTimesAreMeasuredAndReportedOnDestruction) {
    qtest::LogCapture log;
    {
        amp::TimedPThreadMutex m(1000, "HeldLock");
        m.Lock(__FILE__, "Lock", __LINE__);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // Unlock returns the hold time in ms, and GetMaxElapsedTime keeps the largest seen, so the
        // shorter second hold leaves it unchanged.
        uint32_t held = m.Unlock(__FILE__, "Unlock", __LINE__);
        EXPECT_GE(held, 30u);
        EXPECT_EQ(m.GetMaxElapsedTime(), held);
        m.Lock(__FILE__, "Lock", __LINE__);
        EXPECT_LT(m.Unlock(__FILE__, "Unlock", __LINE__), held);
        EXPECT_EQ(m.GetMaxElapsedTime(), held);
    }
    // The destructor logs the largest hold, writing "< 1 ms" only when no hold reached a
    // millisecond.
    EXPECT_TRUE(log.Contains("HeldLock max elapsed time: "));
    EXPECT_EQ(log.Text().find("HeldLock max elapsed time: < 1 ms"), std::string::npos);
    {
        amp::TimedPThreadMutex m(1000, "QuickLock");
        m.Lock(__FILE__, "Lock", __LINE__);
        m.Unlock(__FILE__, "Unlock", __LINE__);
    }
    EXPECT_TRUE(log.Contains("QuickLock max elapsed time: < 1 ms"));
}

}  // namespace
