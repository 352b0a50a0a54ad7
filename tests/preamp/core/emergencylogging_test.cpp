// A fatal signal that lands while a thread holds one of the logger's locks
// (the queue's, as the Python application holds it while it drains, or the
// emission's and the console's while a line goes out) still ends the process
// with the emergency shutdown's status, and at once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/logger/log.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/core/emergencyshutdown.h"
#include "preamp/core/signal_handler.h"
#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"

QLOG_SOURCE("emergencylogging_test.cpp");

namespace {

using qx::logger::Logger;

// Long enough for a loaded (or emulated) machine, short against a hang.
constexpr int kChildLimitSec = 10 * qtest::kTimeScale;

std::string Describe(const qtest::ChildResult& r) {
    if (r.timedOut) return "hung";
    if (r.signaled) return "killed by signal " + std::to_string(r.signal);
    return "exit status " + std::to_string(r.status);
}

TEST(EmergencyLogging, SignalOnTheThreadThatHoldsTheQueueLock) {
    qtest::LogCapture log;  // the children write into the capture's private folder
    struct Case {
        int signum;
        bool second;  // a signal during the first shutdown's steps
        int status;
    } cases[] = {{SIGABRT, false, 187}, {SIGTERM, false, 187}, {SIGTERM, true, 255}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.signum) + (c.second ? " twice" : ""));
        qtest::ChildResult r = qtest::RunInChild(
            [&] {
                amp::SignalHandler handler;
                struct Raising final : amp::EmergencyUpnpCleanUp {
                    void CleanUpUpnp() noexcept override { raise(SIGTERM); }
                };
                static Raising step;
                amp::ConnectEmergencyUpnpCleanUp(c.second ? &step : nullptr);
                std::thread holder([&] {
                    auto& queue = Logger::getLogger()->queue();
                    std::lock_guard<std::mutex> lock(queue.GetMutex());
                    pthread_kill(pthread_self(), c.signum);  // handled here, lock held
                });
                holder.join();
                return 0;
            },
            kChildLimitSec);
        ASSERT_TRUE(r.exited) << Describe(r) << "\n" << r.output;
        EXPECT_EQ(r.status, c.status) << r.output;
        const char* last = c.second ? "Cleaning up UpnpSubsystem before quitting..." : "About to exit.";
        EXPECT_NE(r.output.find(last), std::string::npos) << r.output;
        EXPECT_TRUE(log.Contains(std::string(last) + "\n"));
        if (c.second) {
            EXPECT_NE(r.output.find("EmergencyShutdown called again, exiting"), std::string::npos);
        }
    }
}

// A thread that holds the standard output's stream for good (a console line
// stuck mid-write, or a thread the signal stopped inside the stream) keeps
// neither the backtrace nor a step line from the console: each went out
// only after the 5 s limit had ended the process, that is never.
TEST(EmergencyLogging, AThreadHoldingStandardOutputKeepsNoLineFromTheConsole) {
    qtest::ChildResult r = qtest::RunInChild(
        [] {
            std::atomic<bool> held{false};
            std::thread holder([&held] {
                flockfile(stdout);
                held = true;
                for (;;) pause();
            });
            holder.detach();
            while (!held) usleep(1000);
            amp::AmpSubsystemManager::EmergencyShutdown();
            return 1;
        },
        kChildLimitSec);
    ASSERT_TRUE(r.exited) << Describe(r) << "\n" << r.output;
    EXPECT_EQ(r.status, 187) << r.output;
    size_t at = 0;
    for (const char* line :
         {"Emergency shutdown backtrace:", "BT 0: ", "Stopping Lua thread before quitting...",
          "Stopping SDL before quitting...", "Cleaning up UpnpSubsystem before quitting...",
          "AmpSubsystemManager::SetStopFlag() called", "About to exit."}) {
        at = r.output.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << " missing or out of order\n" << r.output;
    }
}

// A step of the shutdown or an exit handler that waits for a lock the
// interrupted thread holds (a library's, the allocator's) cannot keep the
// process from ending with the shutdown's status.
TEST(EmergencyLogging, AStepOrExitHandlerThatNeverReturnsStillEndsTheProcess) {
    qtest::LogCapture log;
    for (bool inStep : {true, false}) {
        SCOPED_TRACE(inStep ? "emergency step" : "exit handler");
        qtest::ChildResult r = qtest::RunInChild(
            [&] {
                amp::SignalHandler handler;
                static std::mutex libraryLock;
                auto wait = [] { std::lock_guard<std::mutex> lock(libraryLock); };
                struct WaitingStep final : amp::EmergencyLuaStop {
                    void StopLua() noexcept override { std::lock_guard<std::mutex> lock(libraryLock); }
                };
                static WaitingStep step;
                if (inStep)
                    amp::ConnectEmergencyLuaStop(&step);
                else
                    atexit(wait);
                std::thread holder([] {
                    std::lock_guard<std::mutex> lock(libraryLock);
                    pthread_kill(pthread_self(), SIGTERM);
                });
                holder.join();
                return 0;
            },
            kChildLimitSec);
        ASSERT_TRUE(r.exited) << Describe(r) << "\n" << r.output;
        EXPECT_EQ(r.status, 187) << r.output;
        EXPECT_NE(r.output.find("Stopping Lua thread before quitting..."), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("About to exit.") != std::string::npos, !inStep) << r.output;
    }
}

// The signal's own first line cannot go out (standard output is a pipe that
// is full and never read): the process still ends within the shutdown's
// limit, because the limit runs from the signal on, not from the shutdown.
TEST(EmergencyLogging, AFirstLineThatCannotBeWrittenStillEndsTheProcess) {
    qtest::LogCapture log;
    qtest::ChildResult r = qtest::RunInChild(
        [] {
            amp::SignalHandler handler;
            int full[2];
            if (pipe(full) != 0) return 2;
            fcntl(full[1], F_SETFL, O_NONBLOCK);
            const char block[4096] = {};
            while (write(full[1], block, sizeof block) > 0) {
            }
            fcntl(full[1], F_SETFL, 0);
            dup2(full[1], STDOUT_FILENO);
            kill(getpid(), SIGTERM);
            sleep(kChildLimitSec);
            return 1;
        },
        kChildLimitSec);
    ASSERT_TRUE(r.exited) << Describe(r) << "\n" << r.output;
    EXPECT_EQ(r.status, 187) << r.output;
}

// Faults that go on coming while the first shutdown is held up (its step and
// the exit handlers wait for a lock that is never given back): a call that
// comes back ends the process and never pushes the first call's limit back.
// Each fault used to re-arm the 5 s alarm and then wait in the next exit
// handler, so the process never ended.
TEST(EmergencyLogging, FaultsThatRepeatDuringAStuckShutdownStillEndTheProcess) {
    qtest::LogCapture log;
    qtest::ChildResult r = qtest::RunInChild(
        [] {
            amp::SignalHandler handler;
            static std::mutex never;
            never.lock();  // for good
            struct StuckStep final : amp::EmergencyLuaStop {
                void StopLua() noexcept override { std::lock_guard<std::mutex> lock(never); }
            };
            static StuckStep step;
            amp::ConnectEmergencyLuaStop(&step);
            for (int i = 0; i < 1000; ++i) atexit([] { std::lock_guard<std::mutex> lock(never); });
            std::thread([] { pthread_kill(pthread_self(), SIGTERM); }).detach();
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                std::thread([] { pthread_kill(pthread_self(), SIGSEGV); }).detach();
            }
            return 1;
        },
        kChildLimitSec);
    ASSERT_TRUE(r.exited) << Describe(r) << "\n"
                          << r.output.substr(r.output.size() > 2000 ? r.output.size() - 2000 : 0);
    EXPECT_EQ(r.status, 255) << r.output;
    EXPECT_TRUE(log.Contains("EmergencyShutdown called again, exiting"));
}

// Threads log warnings (console, file and queue) and one drains the queue;
// the signal lands at a random moment on one of them or on the process.
TEST(EmergencyLogging, SignalsAtRandomMomentsOfBusyLogging) {
    qtest::LogCapture log;
    constexpr int kRuns = 30;  // a hang seen one run in five is missed 0.1 % of the time
    int failures = 0;
    for (int run = 0; run < kRuns; ++run) {
        const int signum = run % 2 ? SIGTERM : SIGABRT;
        qtest::ChildResult r = qtest::RunInChild(
            [&] {
                amp::SignalHandler handler;
                std::atomic<int> started{0};
                std::vector<pthread_t> ids(4);
                std::vector<std::thread> threads;
                for (int t = 0; t < 3; ++t)
                    threads.emplace_back([&, t] {
                        ids[t] = pthread_self();
                        ++started;
                        for (int i = 0;; ++i) QLOG_WARN << "busy " << t << " line " << i;
                    });
                threads.emplace_back([&] {
                    ids[3] = pthread_self();
                    ++started;
                    auto& queue = Logger::getLogger()->queue();
                    for (;;) {
                        std::lock_guard<std::mutex> lock(queue.GetMutex());
                        while (!queue.EmptyNolock()) queue.PopNolock();
                    }
                });
                while (started < 4) std::this_thread::yield();
                std::mt19937 rng(run);
                std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % 20000));
                const unsigned target = rng() % 5;
                if (target < 4)
                    pthread_kill(ids[target], signum);
                else
                    kill(getpid(), signum);
                sleep(kChildLimitSec);
                return 1;
            },
            kChildLimitSec);
        if (!r.exited || r.status != 187) {
            ++failures;
            ADD_FAILURE() << "run " << run << ", signal " << signum << ": " << Describe(r) << "\n"
                          << r.output.substr(r.output.size() > 2000 ? r.output.size() - 2000 : 0);
        }
    }
    EXPECT_EQ(failures, 0) << "of " << kRuns << " runs";
}

}  // namespace
