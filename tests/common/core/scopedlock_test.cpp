// The scoped lock and what the timed lock knows of its holder: the holder's
// thread and place in a time-out's report, and AssertHeld.
#include "common/scopedlock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/timehelper.h"
#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"

namespace {

using amp::TimedPThreadMutex;

// A lockable with a plain Lock()/Unlock(), as an interface offers it.
struct Counting {
    // The counters let the test see that ScopedLock calls Lock once on construction and Unlock
    // once on destruction.
    int locks = 0;
    int unlocks = 0;
    void Lock() { ++locks; }
    void Unlock() { ++unlocks; }
};

// The lock's destructor runs while the exception unwinds, so the mutex is free again when the
// exception reaches the caller.
void HoldAndThrow(TimedPThreadMutex& m) {
    Common::ScopedLock lock(m);
    throw std::runtime_error("midway");
}

TEST(ScopedLock, ReleasesOnEveryWayOut) {
    TimedPThreadMutex m(1000, "scoped");
    {
        Common::ScopedLock lock(m);
        EXPECT_TRUE(m.IsHeldByCaller());
    }
    EXPECT_FALSE(m.IsHeldByCaller());
    EXPECT_THROW(HoldAndThrow(m), std::runtime_error);
    EXPECT_FALSE(m.IsHeldByCaller());
    // Starts at -1 so a thread that never ran cannot pass; TryLock returns 0 when it succeeds, and
    // the mutex is unlocked only in that case.
    int other = -1;
    std::thread([&] {
        other = m.TryLock();
        if (other == 0) m.Unlock();
    }).join();
    EXPECT_EQ(other, 0);

    Counting plain;
    {
        // A type with plain Lock and Unlock members is accepted in the same way as the timed
        // mutex.
        Common::ScopedLock lock(plain);
        EXPECT_EQ(plain.locks, 1);
    }
    EXPECT_EQ(plain.unlocks, 1);

    {
        Common::ScopedLock lock(m, Common::kNoWaitLimit);
        EXPECT_TRUE(m.IsHeldByCaller());
    }
    EXPECT_FALSE(m.IsHeldByCaller());
}

TEST(TimedLockHolder, AnExpiredWaitNamesTheHolderThreadAndPlace) {
    // The scenario runs in a child process and the test searches its captured output, where both
    // the time-out report and the HOLDER marker appear.
    qtest::ChildResult r = qtest::RunInChild([] {
        TimedPThreadMutex m(100, "Guarded");
        std::atomic<long> holderTid{0};
        std::atomic<bool> release{false};
        std::thread holder([&] {
            // The file, function and line given here are recorded as the holder's place, and they
            // reappear in the waiter's report.
            Common::ScopedLock lock(m, "holder.cpp", "Hold", 7);
            // holderTid is set only after the lock is taken, so the main thread's wait below ends
            // with the mutex already held.
            holderTid = static_cast<long>(gettid());
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        while (holderTid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        try {
            // The holder never lets go while this waits, so the wait limit of 100 expires and the
            // lock throws runtime_error.
            Common::ScopedLock lock(m);
        } catch (const std::runtime_error&) {
            printf("\nHOLDER:%ld\n", holderTid.load());
        }
        release = true;
        holder.join();
        return 0;
    });
    ASSERT_TRUE(r.exited) << r.output;
    const size_t at = r.output.find("\nHOLDER:");
    ASSERT_NE(at, std::string::npos) << r.output;
    // at + 8 skips the eight characters of "\nHOLDER:", and the next line feed ends the thread id.
    const std::string tid = r.output.substr(at + 8, r.output.find('\n', at + 1) - at - 8);
    EXPECT_NE(r.output.find("\"Guarded\" is held by thread " + tid + ", locked at holder.cpp:Hold(7)"),
              std::string::npos)
        << r.output;
    // The waiting side is named as before, by the line of its guard.
    EXPECT_NE(r.output.find("called from " __FILE__ ":"), std::string::npos) << r.output;
}

TEST(TimedLockHolder, AssertHeldFollowsTheHoldAcrossNestingAndThreads) {
    TimedPThreadMutex m(1000, "Checked");
    qtest::LogCapture log;
    // The name given to AssertHeld appears in the logged message as the caller that needed the
    // lock.
    EXPECT_THROW(m.AssertHeld("NeedsTheLock"), std::logic_error);
    EXPECT_TRUE(log.Contains("Checked is not held by the caller of NeedsTheLock"));
    {
        Common::ScopedLock outer(m);
        {
            // The same thread takes the mutex again while it is already held; the nested hold must
            // not deadlock.
            Common::ScopedLock inner(m);
            EXPECT_NO_THROW(m.AssertHeld());
        }
        EXPECT_NO_THROW(m.AssertHeld());  // the inner release leaves the outer hold
        bool otherThrew = false;
        // The outer hold belongs to the test thread, so the same check from another thread throws.
        std::thread([&] {
            try {
                m.AssertHeld();
            } catch (const std::logic_error&) {
                otherThrew = true;
            }
        }).join();
        EXPECT_TRUE(otherThrew);
    }
    EXPECT_THROW(m.AssertHeld(), std::logic_error);
}

}  // namespace
