// Signals: the fatal ones end the process through the emergency shutdown,
// the USB ones are reported and the process goes on; the second emergency
// shutdown.
#include "preamp/core/signal_handler.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/logger/log.h"
#include "common/thread.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/core/emergencyshutdown.h"
#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"

QLOG_SOURCE("signal_handler_test.cpp");

namespace {

// These are global atomics, so the scan calls the handler makes and the test thread that waits for
// them see the same counts.
std::atomic<int> insertScans{0};
std::atomic<int> removeScans{0};

// This UsbScans sink only counts the insert and remove scans it receives, so a test can wait for a
// given number of each.
struct CountedScans final : amp::UsbScans {
    void Inserted(const Common::ToolStop&) override { ++insertScans; }
    void Removed(const Common::ToolStop&) override { ++removeScans; }
} countedScans;

// Pairs a signal number with the name that the handler is expected to print next to it.
struct FatalCase {
    int signum;
    const char* name;
};

// Each fatal signal runs in its own child. The handler must turn every one of them into exit
// status 187 and report it by both number and name.
TEST(SignalHandler, FatalSignalsEndTheProcessThroughTheEmergencyShutdown) {
    const FatalCase cases[] = {
        {SIGILL, "SIGILL"},   {SIGABRT, "SIGABRT"}, {SIGQUIT, "SIGQUIT"},     {SIGSEGV, "SIGSEGV"},
        {SIGTERM, "SIGTERM"}, {SIGBUS, "SIGBUS"},   {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},
        {SIGFPE, "SIGFPE"},   {SIGPIPE, "SIGPIPE"}, {SIGSTKFLT, "SIGSTKFLT"}, {SIGURG, "SIGURG"},
        {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"}, {SIGIO, "SIGIO"},         {SIGPWR, "SIGPWR"},
        {SIGSYS, "SIGSYS"},   {SIGALRM, "SIGALRM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qtest::ChildResult r = qtest::RunInChild([&] {
            signal(SIGPIPE, SIG_IGN);  // a registered signal loses an earlier action
            amp::SignalHandler handler;
            // The child signals itself and then sleeps. If the handler let it go on, the lambda
            // would return 0 after the sleep, and the status check against 187 would fail.
            kill(getpid(), c.signum);
            sleep(10);
            return 0;
        });
        ASSERT_TRUE(r.exited) << r.output;
        EXPECT_EQ(r.status, 187) << r.output;
        // For SIGTERM the expected text is "Got Signal #15(SIGTERM)", built from the case's number
        // and name.
        EXPECT_NE(r.output.find("Got Signal #" + std::to_string(c.signum) + "(" + c.name + ")"),
                  std::string::npos)
            << r.output;
    }
}

// A single SIGTERM must produce every step line of the emergency shutdown, in this order.
TEST(SignalHandler, TheEmergencyShutdownLogsItsStepsInOrder) {
    qtest::ChildResult r = qtest::RunInChild([] {
        amp::SignalHandler handler;
        raise(SIGTERM);
        return 0;
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 187) << r.output;
    const char* steps[] = {"Got Signal #15(SIGTERM)",
                           "Emergency shutdown backtrace:",
                           "BT 0: IP:0x",
                           "Stopping Lua thread before quitting...",
                           "Stopping SDL before quitting...",
                           "Cleaning up UpnpSubsystem before quitting...",
                           "AmpSubsystemManager::SetStopFlag() called",
                           "About to exit."};
    // Each search starts at the position where the previous step was found, so a step that only
    // appears earlier in the output is reported as missing.
    size_t at = 0;
    for (const char* step : steps) {
        size_t found = r.output.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << "\n" << r.output;
        at = found;
    }
    // The backtrace starts inside the emergency shutdown itself.
    size_t bt = r.output.find("BT 0:");
    // Takes the text from "BT 0:" up to the end of its line. For example, with bt at 500 and the
    // newline at 560, the 60 characters taken must name EmergencyShutdown.
    EXPECT_NE(r.output.substr(bt, r.output.find('\n', bt) - bt).find("EmergencyShutdown"), std::string::npos)
        << r.output;
}

// The default terminate handler calls std::abort, so the handler sees SIGABRT (signal 6) and ends
// the process with 187.
TEST(SignalHandler, AnUncaughtExceptionEndsInTheEmergencyShutdown) {
    qtest::ChildResult r = qtest::RunInChild([]() -> int {
        amp::SignalHandler handler;
        std::terminate();
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 187) << r.output;
    EXPECT_NE(r.output.find("Got Signal #6(SIGABRT)"), std::string::npos) << r.output;
}

// SIGUSR1 must start an insert scan and SIGUSR2 a remove scan. Exit status 1 or 2 tells which scan
// never came, and no emergency shutdown may appear in the output.
TEST(SignalHandler, UsbSignalsAreReportedAndTheProcessGoesOn) {
    qtest::ChildResult r = qtest::RunInChild([] {
        amp::SignalHandler handler;
        amp::SignalHandler::ConnectUsbScans(&countedScans);
        raise(SIGUSR1);
        if (!qtest::WaitUntil([] { return insertScans == 1; })) return 1;
        raise(SIGUSR2);
        if (!qtest::WaitUntil([] { return removeScans == 1; })) return 2;
        return 0;
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    size_t inserted = r.output.find("Got Signal #10(SIGUSR1)");
    size_t removed = r.output.find("Got Signal #12(SIGUSR2)");
    ASSERT_NE(inserted, std::string::npos) << r.output;
    ASSERT_NE(removed, std::string::npos) << r.output;
    // Each signal's report line must come before the device line of the scan it started.
    EXPECT_LT(inserted, r.output.find("USB Storage Device Inserted")) << r.output;
    EXPECT_LT(removed, r.output.find("USB Storage Device Removed")) << r.output;
    EXPECT_EQ(r.output.find("Emergency shutdown"), std::string::npos) << r.output;
}

// The USB signals arrive while threads log, allocate and read the clock,
// which take locks of the logger, of malloc and of the time zone: the
// process goes on and every burst starts scans. A hang showed in about one
// run of five, so the scenario runs many times.
TEST(SignalHandler, UsbSignalsDuringLoggingAndAllocationNeverHang) {
    // Each run is a fresh child with a 10 s limit. A timeout here is how a hang inside a signal
    // handler shows up.
    for (int run = 0; run < 25; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        qtest::ChildResult r = qtest::RunInChild(
            [] {
                amp::SignalHandler handler;
                amp::SignalHandler::ConnectUsbScans(&countedScans);
                std::atomic<bool> stop{false};
                std::vector<std::thread> busy;
                for (int t = 0; t < 3; ++t) {
                    // Each busy thread keeps allocating, reading the local time and logging, so a
                    // signal is likely to land while one of those locks is held.
                    busy.emplace_back([&stop] {
                        while (!stop) {
                            std::vector<std::string> held(16, std::string(100, 'x'));
                            time_t now = time(nullptr);
                            tm local;
                            localtime_r(&now, &local);
                            QLOG_DEBUG << "busy " << held.size() << " " << local.tm_sec;
                        }
                    });
                }
                // Sends 60 signals, 1 ms apart, rotating over the three threads: i=0 sends SIGUSR1
                // to thread 0, i=1 SIGUSR2 to thread 1, and i=3 SIGUSR2 to thread 0. Every thread
                // therefore gets both kinds.
                for (int i = 0; i < 60; ++i) {
                    pthread_kill(busy[i % busy.size()].native_handle(), i % 2 ? SIGUSR2 : SIGUSR1);
                    usleep(1000);
                }
                stop = true;
                for (std::thread& t : busy) t.join();
                // The child exits with 0 only when both kinds of scan ran at least once.
                return qtest::WaitUntil([] { return insertScans > 0 && removeScans > 0; }) ? 0 : 1;
            },
            10);
        // Only the last 2000 characters of the output are shown, so a long log cannot bury the
        // failure.
        ASSERT_FALSE(r.timedOut) << r.output.substr(r.output.size() > 2000 ? r.output.size() - 2000 : 0);
        ASSERT_TRUE(r.exited) << r.output.substr(r.output.size() > 2000 ? r.output.size() - 2000 : 0);
        ASSERT_EQ(r.status, 0);
        EXPECT_NE(r.output.find("USB Storage Device Inserted"), std::string::npos);
    }
}

// A storm of USB signals against scans that take a while: each kind of scan
// runs on one thread at a time and the signals during a scan make one more
// scan, not a thread each; StopUsbScans waits for the scans in flight and
// starts no more, whatever still comes.
TEST(SignalHandler, AUsbSignalStormRunsOneScanPerKindAtATimeUntilTheScansStop) {
    // The capture lets the child wait for the "skipped" line in the log file.
    qtest::LogCapture log;
    qtest::ChildResult r = qtest::RunInChild([&]() -> int {
        struct SlowScans final : amp::UsbScans {
            std::atomic<int> running[2] = {{0}, {0}};
            std::atomic<int> most[2] = {{0}, {0}};
            std::atomic<int> done[2] = {{0}, {0}};
            // Scan counts how many scans of one kind are running at once and keeps the peak in
            // most. The 20 ms sleep is long compared with the storm's 200 µs spacing, so many
            // signals arrive during each scan.
            void Scan(int kind) {
                const int now = ++running[kind];
                if (now > most[kind]) most[kind] = now;
                usleep(20 * 1000);
                --running[kind];
                ++done[kind];
            }
            void Inserted(const Common::ToolStop&) override { Scan(0); }
            void Removed(const Common::ToolStop&) override { Scan(1); }
        };
        static SlowScans scans;
        amp::SignalHandler handler;
        amp::SignalHandler::ConnectUsbScans(&scans);
        std::atomic<bool> stop{false};
        // The storm sends SIGUSR1 and SIGUSR2 alternately to the whole process every 200 µs until
        // stop is set.
        std::thread storm([&stop] {
            for (int i = 0; !stop; ++i) {
                kill(getpid(), i % 2 ? SIGUSR2 : SIGUSR1);
                usleep(200);
            }
        });
        // Waits until at least three scans of each kind have finished.
        const bool stormed = qtest::WaitUntil([&] { return scans.done[0] >= 3 && scans.done[1] >= 3; });
        amp::SignalHandler::StopUsbScans();
        // Once StopUsbScans has returned, no scan may still be running. doneAtStop is compared at
        // the end to show that no scan finished after the stop.
        const int runningAtStop = scans.running[0] + scans.running[1];
        const int doneAtStop = scans.done[0] + scans.done[1];
        // Signals after the stop are logged and skipped.
        const bool skipped =
            log.WaitFor("The subsystems are released, USB scan skipped.", std::chrono::seconds(10), 20);
        stop = true;
        storm.join();
        std::printf(
            "stormed %d, running at the stop %d, done at the stop %d then %d, most at once %d and %d, "
            "skipped %d\n",
            stormed, runningAtStop, doneAtStop, scans.done[0] + scans.done[1], scans.most[0].load(),
            scans.most[1].load(), skipped);
        // The child passes only if the storm took place, nothing was running at the stop, no scan
        // finished after it, each kind peaked at exactly one at a time, and the skip line was
        // logged.
        return stormed && runningAtStop == 0 && scans.done[0] + scans.done[1] == doneAtStop &&
                       scans.most[0] == 1 && scans.most[1] == 1 && skipped
                   ? 0
                   : 1;
    });
    ASSERT_TRUE(r.exited) << r.output.substr(r.output.size() > 2000 ? r.output.size() - 2000 : 0);
    EXPECT_EQ(r.status, 0) << r.output.substr(r.output.size() > 2000 ? r.output.size() - 2000 : 0);
}

// A storm of USB signals at one firmware thread, faster than its handler
// runs: each handler ends before the next USB signal is let in. Nested, the
// handlers filled the thread's signal stack, and the kernel ended the
// process with SIGSEGV, past every handler.
TEST(SignalHandler, AUsbSignalStormAtOneThreadNeverFillsItsSignalStack) {
    // The target thread is started through Common::StartThread with the worker stack and only
    // yields until stop is set, so the signals land on that thread.
    qtest::ChildResult r = qtest::RunInChild([]() -> int {
        amp::SignalHandler handler;
        std::atomic<bool> stop{false};
        std::atomic<bool> started{false};
        // The target writes targetId before it stores started. The atomic store of started then
        // makes the id visible to this thread once the wait succeeds.
        pthread_t targetId{};
        Common::StartedThread target = Common::StartThread(Common::stack::kWorker, [&] {
            targetId = pthread_self();
            started = true;
            while (!stop) sched_yield();
        });
        if (!qtest::WaitUntil([&] { return started.load(); })) return 1;
        std::vector<std::thread> senders;
        for (int s = 0; s < 3; ++s) {
            // Three senders fire 20000 signals each at the one thread. The (i + s) offset starts
            // neighbouring senders on different kinds.
            senders.emplace_back([targetId, s] {
                for (int i = 0; i < 20000; ++i) pthread_kill(targetId, (i + s) % 2 ? SIGUSR2 : SIGUSR1);
            });
        }
        for (std::thread& sender : senders) sender.join();
        stop = true;
        target.join();
        return 0;
    });
    // A child the kernel ended, for example with SIGSEGV, reports the signal's number instead of
    // an exit status.
    ASSERT_TRUE(r.exited) << (r.signaled ? "killed by signal " + std::to_string(r.signal) : "hung");
    EXPECT_EQ(r.status, 0) << r.output.substr(r.output.size() > 2000 ? r.output.size() - 2000 : 0);
}

// The UPnP step raises SIGTERM in the middle of the first shutdown, which re-enters the shutdown.
// The second entry must end the process with 255.
TEST(SignalHandler, ASecondEmergencyShutdownExitsWithStatus255) {
    qtest::ChildResult r = qtest::RunInChild([]() -> int {
        amp::SignalHandler handler;
        // A signal during the first shutdown's steps re-enters it.
        struct Raising final : amp::EmergencyUpnpCleanUp {
            void CleanUpUpnp() noexcept override { raise(SIGTERM); }
        };
        static Raising step;
        amp::ConnectEmergencyUpnpCleanUp(&step);
        // The shutdown is called directly rather than through a signal, so the only signal in this
        // child comes from the step.
        amp::AmpSubsystemManager::EmergencyShutdown();
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 255) << r.output;
    size_t first = r.output.find("Cleaning up UpnpSubsystem before quitting...");
    size_t again = r.output.find("EmergencyShutdown called again, exiting");
    ASSERT_NE(first, std::string::npos) << r.output;
    ASSERT_NE(again, std::string::npos) << r.output;
    // The first shutdown's UPnP line must come before the line the second entry writes.
    EXPECT_LT(first, again);
    // A backtrace line must follow the first UPnP step line.
    EXPECT_NE(r.output.find("BT 0:", first), std::string::npos) << r.output;
}

}  // namespace
