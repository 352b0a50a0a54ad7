/*
 * Tests the watchdog timer and the network monitor against simulated hardware. A replaced time()
 * lets a test step the wall clock that the firmware reads. MovedClock replaces the timer's wait,
 * so a test decides exactly when a period ends. SwitchTest points the firmware at a temporary root
 * through AMP_ROOT and serves a simulated switch chip on the SPI device file there, and Write and
 * Read build the exact frames the tests expect to see. WakeTest adds a fake wget, a simulated
 * power register and settings installed in the subsystem manager, so the poll loop can take the
 * unit out of standby.
 */
#include "preamp/control/networkmonitor.h"

#include <gtest/gtest.h>

#include <boost/chrono.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/timehelper.h"
#include "preamp/control/preampsetting.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/core/managedinstance.h"
#include "sim/powerregistersim.h"
#include "sim/spichipserver.h"
#include "sim/switchchip.h"
#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"

namespace {

// The wall clock as the firmware reads it with time(): tests step it forward.
std::atomic<long> gClockOffset{0};
// Set, the clock steps a day forward right after the next read of a thread
// other than the test's: the watchdog worker's first read of a period, so the
// step falls into that period's wait however late the worker runs.
std::atomic<bool> gStepAfterWorkerRead{false};
// This is captured during static initialization, on the main thread that later runs the tests, so
// any other caller of time() counts as the worker.
const std::thread::id gTestThread = std::this_thread::get_id();

}  // namespace

// Replaces the C library's time() for the whole test binary, returning real seconds plus
// gClockOffset. The result is computed before the step, so the worker's triggering read is
// unstepped and only its next read sees the 86400 s jump. Because exchange() clears the flag, one
// read at most triggers each step.
extern "C" time_t time(time_t* out) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const time_t t = now.tv_sec + gClockOffset.load();
    if (std::this_thread::get_id() != gTestThread && gStepAfterWorkerRead.exchange(false))
        gClockOffset += 86400;
    if (out != nullptr) *out = t;
    return t;
}

namespace {

using namespace std::chrono_literals;

// ---- watchdog timer ----

TEST(WatchdogTimer, ZeroPeriodStartsNothingAndStopOnStoppedTimerDoesNothing) {
    // A fresh timer has no usable period, so start() leaves it stopped, and stop() on a stopped
    // timer is harmless. A negative period behaves like zero, and the 50 ms sleep gives any
    // wrongly started worker time to fire.
    amp::timer t;
    std::atomic<int> fired{0};
    t.expired.connect([&] { ++fired; });
    t.start();
    EXPECT_FALSE(t.running());
    t.stop();
    EXPECT_FALSE(t.running());

    t.set_period(-5);
    t.start();
    EXPECT_FALSE(t.running());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fired.load(), 0);
}

TEST(WatchdogTimer, FiresEachPeriodOnItsWorkerUntilStopped) {
    amp::timer t;
    std::atomic<int> fired{0};
    std::thread::id slotThread;
    t.expired.connect([&] {
        slotThread = std::this_thread::get_id();
        ++fired;
    });
    t.set_period(20);
    t.start();
    EXPECT_TRUE(t.running());
    ASSERT_TRUE(qtest::WaitUntil([&] { return fired.load() >= 3; }));
    t.stop();
    EXPECT_FALSE(t.running());
    // The slot runs on the timer's worker thread, not on the thread that called start().
    EXPECT_NE(slotThread, std::this_thread::get_id());
    // Once stop() has returned, the worker has ended, so the count must stay still through the
    // sleep.
    const int afterStop = fired.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fired.load(), afterStop);
}

// The timer's wait on a clock the test moves. A wait ends once the clock has
// moved its period past where the wait began; Move returns once the waiting
// worker has looked at the new time, so what the worker did with it is seen.
class MovedClock {
public:
    // Each wait records its end as the clock's value plus the period, counts itself and publishes
    // seen_ so a blocked Move can return. For example, with period 800 and a start at 0 the end is
    // 800; Move(700ms) wakes the wait, which reports 700 and keeps waiting.
    amp::timer::Wait Wait() {
        return [this](std::chrono::milliseconds period) {
            boost::unique_lock<boost::mutex> lock(mutex_);
            const std::chrono::milliseconds end = now_ + period;
            ++waits_;
            seen_ = now_;
            changed_.notify_all();
            while (now_ < end) {
                changed_.wait(lock);  // an interruption point, as the timer asks
                seen_ = now_;
                changed_.notify_all();
            }
        };
    }

    // Waits until `count` waits have begun.
    bool AwaitWaits(int count) {
        boost::unique_lock<boost::mutex> lock(mutex_);
        return Await(lock, [&] { return waits_ >= count; });
    }

    // Move advances the clock and then blocks until some waiter reports the new time. If no wait
    // is running, nothing updates seen_, and Move returns false after the patience runs out.
    bool Move(std::chrono::milliseconds by) {
        boost::unique_lock<boost::mutex> lock(mutex_);
        now_ += by;
        changed_.notify_all();
        return Await(lock, [&] { return seen_ == now_; });
    }

private:
    // This waits on the same condition variable that Wait notifies, with a deadline on boost's
    // steady clock. On timeout it returns the predicate's last value, so a condition that became
    // true at the deadline still passes.
    bool Await(boost::unique_lock<boost::mutex>& lock, const std::function<bool()>& done) {
        const std::chrono::milliseconds patience = qtest::kFaultPatience;
        const auto end = boost::chrono::steady_clock::now() + boost::chrono::milliseconds(patience.count());
        while (!done())
            if (changed_.wait_until(lock, end) == boost::cv_status::timeout) return done();
        return true;
    }

    boost::mutex mutex_;
    boost::condition_variable changed_;
    std::chrono::milliseconds now_{0};   // guarded by mutex_
    std::chrono::milliseconds seen_{0};  // guarded by mutex_: the time a waiter saw last
    int waits_ = 0;                      // guarded by mutex_
};

// Each start() on a running timer begins a new wait from the current clock. After eight rearms the
// clock reads 5600 ms, far past one 800 ms period, yet nothing has fired.
TEST(WatchdogTimer, RearmingBeforeThePeriodEndsKeepsItFromFiring) {
    MovedClock clock;
    amp::timer t(clock.Wait());
    std::atomic<int> fired{0};
    t.expired.connect([&] { ++fired; });
    t.set_period(800);
    t.start();
    // Each rearm comes 700 ms into its period: eight of them span 5.6 s.
    for (int rearms = 1; rearms <= 8; ++rearms) {
        // The wait numbered `rearms` must already have begun before the clock moves; otherwise the
        // move would land before that wait captured its starting time.
        ASSERT_TRUE(clock.AwaitWaits(rearms));
        ASSERT_TRUE(clock.Move(700ms));
        t.start();
    }
    // The ninth wait began at 5600 ms, so it ends at 6400 ms. A move to 6399 ms leaves it waiting,
    // and the final 1 ms ends it.
    ASSERT_TRUE(clock.AwaitWaits(9));
    ASSERT_TRUE(clock.Move(799ms));
    EXPECT_EQ(fired.load(), 0);
    ASSERT_TRUE(clock.Move(1ms));
    EXPECT_TRUE(qtest::WaitUntil([&] { return fired.load() == 1; }));
    t.stop();
}

TEST(WatchdogTimer, NewPeriodOfARunningTimerAppliesAtOnce) {
    amp::timer t;
    std::atomic<int> fired{0};
    t.expired.connect([&] { ++fired; });
    // The 600000 ms period would never end within the test, so any firing proves that the 20 ms
    // period replaced it in the running worker.
    t.set_period(600000);
    t.start();
    t.set_period(20);
    EXPECT_TRUE(t.running());
    EXPECT_EQ(t.period(), 20);
    EXPECT_TRUE(qtest::WaitUntil([&] { return fired.load() >= 1; }));

    t.set_period(0);  // a running timer given no period stays stopped
    EXPECT_FALSE(t.running());
}

// The day step lands inside the first wait, and the timer logs the big delta rather than firing.
// The slot checks the log at the moment it fires, which proves the line was written before any
// expiry.
TEST(WatchdogTimer, ClockStepOfADayDuringAWaitIsLoggedInsteadOfFiring) {
    const std::string stepped = "Would have let watchdog expire, but there was a big time delta";
    qtest::LogCapture log;
    amp::timer t;
    std::atomic<int> fired{0};
    std::atomic<bool> firedBeforeTheLine{false};
    t.expired.connect([&] {
        if (!log.Contains(stepped)) firedBeforeTheLine = true;
        ++fired;
    });
    // The flag is set before start(), so the worker's first read of time() in the first period
    // triggers the step.
    gStepAfterWorkerRead = true;  // within the first period
    t.set_period(20);
    t.start();
    // The next period starts from the new clock and fires as usual.
    ASSERT_TRUE(qtest::WaitUntil([&] { return fired.load() >= 1; }));
    t.stop();
    EXPECT_FALSE(firedBeforeTheLine);
    EXPECT_TRUE(log.Contains(stepped));
    // gClockOffset is global, so it is reset here to keep later tests on real time.
    gClockOffset = 0;
}

TEST(WatchdogTimer, ExceptionFromASlotIsReportedAndEndsOnlyTheWorker) {
    qtest::LogCapture log;
    amp::timer t;
    std::atomic<int> fired{0};
    t.expired.connect([&] {
        ++fired;
        throw std::runtime_error("slot failed");
    });
    t.set_period(20);
    t.start();
    ASSERT_TRUE(qtest::WaitUntil([&] {
        return log.Contains(
            "WatchdogTimerThread caught an std::exception exception! Shutting down... (what=\"slot "
            "failed\")");
    }));
    // The sleep gives a surviving worker time to fire again; the count staying at 1 shows the
    // exception ended the worker after the first firing.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fired.load(), 1);
    EXPECT_TRUE(t.running());  // the flag stays set; stop() still joins the ended worker
    t.stop();
    EXPECT_FALSE(t.running());
}

TEST(WatchdogTimer, DestroyingARunningTimerEndsItsWorkerFirst) {
    // The counter is held by shared_ptr and captured by value, so it outlives the timer and stays
    // valid for the checks after reset().
    auto fired = std::make_shared<std::atomic<int>>(0);
    auto t = std::make_unique<amp::timer>();
    t->expired.connect([fired] { ++*fired; });
    t->set_period(10);
    t->start();
    ASSERT_TRUE(qtest::WaitUntil([&] { return fired->load() >= 1; }));
    // The timer is destroyed while running; no firing happens after destruction returns, so the
    // destructor has ended the worker.
    t.reset();
    const int afterDestroy = fired->load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fired->load(), afterDestroy);
}

// ---- network monitor: switch programming over SPI ----

qsim::SpiFrame Write(uint16_t reg, uint8_t value) {
    // The first byte is 0x40 combined with the register bits above bit 6, and the second byte is
    // the register shifted left by one. For example, Write(104, 0xAA) gives 0x40, 0xD0, 0xAA.
    return {static_cast<uint8_t>(0x40 | (reg >> 7)), static_cast<uint8_t>((reg << 1) & 0xFF), value};
}

// A read sends the command bytes followed by len zero bytes that make room for the reply.
// Read(104, 6) is 8 bytes: 0x60, 0xD0 and six zeros.
qsim::SpiFrame Read(uint16_t reg, size_t len) {
    qsim::SpiFrame frame{static_cast<uint8_t>(0x60 | (reg >> 7)), static_cast<uint8_t>((reg << 1) & 0xFF)};
    frame.resize(2 + len, 0);
    return frame;
}

void Append(std::vector<qsim::SpiFrame>& to, std::initializer_list<qsim::SpiFrame> frames) {
    to.insert(to.end(), frames);
}

class SwitchTest : public ::testing::Test {
protected:
    // env_ is built from root_, which works only because root_ is declared first among the members
    // and so is initialized first.
    SwitchTest() : env_("AMP_ROOT", root_.path().c_str()) {
        qtest::MakeDirs(root_ / "dev");
        qtest::MakeDirs(root_ / "sys/class/net/eth0");
    }

    // This must run before a NetworkMonitor is constructed in tests that expect the switch,
    // because construction programs the chip.
    void StartChip() {
        server_ = std::make_unique<qsim::SpiChipServer>(root_ / "dev/spidev1.0", chip_.Server());
        server_->Start();
    }

    void SetMacText(const std::string& text) { qtest::WriteFile(root_ / "sys/class/net/eth0/address", text); }

    // Collects writes to registers 104 to 109, which the construction test shows receiving the six
    // MAC bytes.
    std::vector<uint16_t> MacRegistersWritten() {
        std::vector<uint16_t> regs;
        for (const auto& w : chip_.Writes())
            if (w.reg >= 104 && w.reg <= 109) regs.push_back(w.reg);
        return regs;
    }

    qtest::TempDir root_;
    qtest::ScopedEnv env_;
    qsim::SwitchChip chip_;
    std::unique_ptr<qsim::SpiChipServer> server_;
};

// The whole frame list is compared, so any added, dropped or reordered transfer fails the test.
// The MAC bytes written follow the address file's text in order, and the log shows both addresses
// in upper case.
TEST_F(SwitchTest, ConstructionProgramsTheSwitchWithTheExactFrameSequence) {
    const uint8_t original[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    for (int i = 0; i < 6; ++i) chip_.SetRegister(104 + i, original[i]);
    SetMacText("aa:bb:cc:dd:ee:0f\n");
    StartChip();
    qtest::LogCapture log;

    amp::NetworkMonitor monitor;

    std::vector<qsim::SpiFrame> expected;
    Append(expected, {Read(104, 6), Write(29, 0), Write(45, 0), Write(61, 0), Write(82, 0), Read(82, 1),
                      Write(14, 8), Write(104, 0xAA), Write(105, 0xBB), Write(106, 0xCC), Write(107, 0xDD),
                      Write(108, 0xEE), Write(109, 0x0F), Read(104, 6)});
    // The three per-port loops add the port number, 1 to 3, to the values written to register 110.
    for (uint8_t p = 1; p <= 3; ++p) Append(expected, {Write(110, 0x80 + p), Write(111, 7), Write(160, 4)});
    for (uint8_t p = 1; p <= 3; ++p) Append(expected, {Write(110, 0x90 + p), Write(111, 7), Read(160, 1)});
    for (uint8_t p = 1; p <= 3; ++p) Append(expected, {Write(110, 0x80 + p), Write(111, 3), Write(160, 4)});
    Append(expected, {Write(110, 0x80), Write(111, 3), Write(160, 2), Write(110, 0x90), Write(111, 3),
                      Read(160, 1), Write(125, 31), Read(125, 1), Write(124, 31), Read(124, 1)});
    EXPECT_EQ(server_->Frames(), expected);

    const uint8_t modified[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x0F};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(chip_.Register(104 + i), modified[i]);
    for (const char* line :
         {"Original switch MAC: 00:1A:2B:3C:4D:5E", "Modified switch MAC: AA:BB:CC:DD:EE:0F",
          "Magic Packet detect enabled, port 1", "Magic Packet detect enabled, port 2",
          "Magic Packet detect enabled, port 3", "PME output pin enabled", "Port interrupts enabled",
          "Interrupt status register cleared"})
        EXPECT_TRUE(log.Contains(line)) << line;
    EXPECT_FALSE(log.Contains("Unable to")) << log.Text();
}

TEST_F(SwitchTest, MacTextWithoutSixPartsWritesNoAddress) {
    StartChip();
    // The cases are five parts, seven parts, and a missing file.
    const std::vector<std::string> texts = {"aa:bb:cc:dd:ee\n", "aa:bb:cc:dd:ee:ff:11\n", ""};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // The empty case removes the address file rather than writing it; the logged line then
        // ends with nothing after the colon.
        if (text.empty())
            std::remove((root_ / "sys/class/net/eth0/address").c_str());
        else
            SetMacText(text);
        // Writes are cleared for each case so that only this construction's MAC writes are
        // counted.
        chip_.ClearWrites();
        qtest::LogCapture log;
        amp::NetworkMonitor monitor;
        EXPECT_TRUE(MacRegistersWritten().empty());
        EXPECT_TRUE(log.Contains("mac_bytes was too large: " + text));
    }
}

TEST_F(SwitchTest, ReadsDeliverExactlyTheAskedBytesAndAtMost32) {
    for (int r = 0; r < 40; ++r) chip_.SetRegister(100 + r, static_cast<uint8_t>(r + 1));
    SetMacText("aa:bb:cc:dd:ee:ff\n");
    StartChip();
    amp::NetworkMonitor monitor;
    qtest::LogCapture log;

    unsigned char data[48];
    std::memset(data, 0xEE, sizeof(data));
    // SpiRead returns the data length plus the two header bytes, so 3 gives 5. Only the first
    // three bytes of data change, and data[3] keeps its fill.
    EXPECT_EQ(monitor.SpiRead(100, 3, data), 5);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[2], 3);
    EXPECT_EQ(data[3], 0xEE);
    EXPECT_FALSE(log.Contains("SPI reads are limited"));

    std::memset(data, 0xEE, sizeof(data));
    // Forty bytes are cut to 32, so the call returns 34, the warning is logged once, data stops at
    // index 31 (register 131's value, 32), and the frame sent asks for 32 bytes.
    EXPECT_EQ(monitor.SpiRead(100, 40, data), 34);
    EXPECT_EQ(log.Occurrences("SPI reads are limited to 32 bytes at a time, truncating."), 1);
    EXPECT_EQ(data[31], 32);
    EXPECT_EQ(data[32], 0xEE);
    EXPECT_EQ(server_->Frames().back(), Read(100, 32));
}

TEST_F(SwitchTest, MissingDeviceIsLoggedPerAccessAndLeavesTheCallersBuffer) {
    SetMacText("aa:bb:cc:dd:ee:ff\n");
    qtest::LogCapture log;
    // StartChip is not called, so the device file does not exist; the constructor logs the errno
    // text and still returns.
    amp::NetworkMonitor monitor;  // completes without a switch
    EXPECT_TRUE(log.Contains("SPI Error: No such file or directory"));

    unsigned char data[2] = {0x55, 0x55};
    // With no device, SpiRead returns 1 and leaves the caller's bytes untouched, and SpiWrite
    // returns 1 as well.
    EXPECT_EQ(monitor.SpiRead(104, 2, data), 1);
    EXPECT_EQ(data[0], 0x55);
    EXPECT_EQ(data[1], 0x55);
    EXPECT_EQ(monitor.SpiWrite(104, 1), 1);
}

TEST_F(SwitchTest, FailedTransferDeliversTheHeaderAndZeros) {
    SetMacText("aa:bb:cc:dd:ee:ff\n");
    // The server replies with one byte more than it received, which makes the transfer fail.
    qsim::SpiChipServer broken(root_ / "dev/spidev1.0",
                               [](const qsim::SpiFrame& f) { return qsim::SpiFrame(f.size() + 1); });
    broken.Start();
    amp::NetworkMonitor monitor;
    qtest::LogCapture log;

    unsigned char data[4] = {9, 9, 9, 9};
    // Even on failure the buffer gets the command header 0x60, 0xD0 (as in Read(104, 4)) followed
    // by zeros, and errno 5 is logged.
    EXPECT_LT(monitor.SpiRead(104, 4, data), 0);
    EXPECT_EQ(data[0], 0x60);
    EXPECT_EQ(data[1], 0xD0);
    EXPECT_EQ(data[2], 0);
    EXPECT_EQ(data[3], 0);
    EXPECT_TRUE(log.Contains("SPI Error 5: Input/output error"));
}

}  // namespace

namespace {

// ---- network monitor: the wake-on-LAN poll ----

class WakeTest : public SwitchTest {
protected:
    // The SwitchTest base is constructed first, so root_ already exists when path_ puts root_/bin
    // at the front of the search path. Because the fake wget exits with 4, no update is found.
    WakeTest() : path_(root_ / "bin") {
        SetMacText("aa:bb:cc:dd:ee:ff\n");
        qtest::MakeDirs(root_ / "bin");
        qtest::MakeFakeTool(root_ / "bin", "wget", "exit 4");  // no update server
        qtest::MakeDirs(root_ / "sys/class/gpio/gpio49");
        power_ = std::make_unique<qsim::SimulatedPowerRegister>(root_.path());
        power_->Start();
        settings_.reset(new PreampSetting());
        amp::AmpSubsystemManager::Instance()->preampSetting = settings_;
        // StartChip is the last step, so each test's monitor programs a chip whose port 4
        // detection is already set.
        chip_.SetIndirect(0x84, 7, 4);  // port 4's detection is set up at boot
        StartChip();
    }

    ~WakeTest() override {
        // The monitor is released first, and then the manager's reference to the settings.
        monitor_.reset();
        amp::AmpSubsystemManager::Instance()->preampSetting.reset();
    }

    void SetStandby(bool on) {
        // Settings are accessed under ManagedInstanceLock because the monitor's worker also reads
        // and changes them.
        amp::ManagedInstanceLock<PreampSetting> lock;
        settings_->SetStandby(on);
    }

    bool Standby() {
        amp::ManagedInstanceLock<PreampSetting> lock;
        return settings_->GetStandby();
    }

    // Counts how often register 110 received 0x90 plus the port. The stop test shows this
    // happening once per port in a single pass.
    size_t Polls(uint8_t port) {
        size_t n = 0;
        for (const auto& w : chip_.Writes())
            if (w.reg == 110 && w.value == 0x90 + port) ++n;
        return n;
    }

    qtest::ScopedPathPrepend path_;
    std::unique_ptr<qsim::SimulatedPowerRegister> power_;
    boost::shared_ptr<PreampSetting> settings_;
    std::unique_ptr<amp::NetworkMonitor> monitor_;
};

TEST_F(WakeTest, MagicPacketOnBothPortsTakesTheUnitOutOfStandbyOnce) {
    monitor_ = std::make_unique<amp::NetworkMonitor>();
    SetStandby(true);
    ASSERT_TRUE(chip_.RaiseMagicPacket(3));
    ASSERT_TRUE(chip_.RaiseMagicPacket(4));
    qtest::LogCapture log;

    // Both packets are seen, but standby is left only once. The packet bits are then cleared,
    // which shows in the two indirect registers.
    monitor_->StartRunning();  // the first poll follows at once
    ASSERT_TRUE(qtest::WaitUntil([&] { return log.Contains("Set magic packet: 0"); }));
    EXPECT_FALSE(Standby());
    EXPECT_EQ(log.Occurrences("Set magic packet: 1"), 2u);
    EXPECT_EQ(log.Occurrences("Will write 0x20 to /dev/spidev1.1"), 1u) << "standby is left once";
    EXPECT_EQ(chip_.Indirect(0x83, 3), 0);
    EXPECT_EQ(chip_.Indirect(0x84, 3), 0);
    EXPECT_TRUE(log.Contains("Starting network monitor"));

    // The packet was consumed: the next full pass wakes nothing.
    SetStandby(true);
    // Waits, for up to 15 s, for two more polls of port 4, so that at least one full pass runs
    // after standby is set again.
    const size_t polls = Polls(4);
    ASSERT_TRUE(qtest::WaitUntil([&] { return Polls(4) >= polls + 2; }, 15s));
    EXPECT_TRUE(Standby());
    EXPECT_EQ(log.Occurrences("Set magic packet: 1"), 2u);
    monitor_->StopRunning();
}

// A packet raised outside standby is still cleared, and the standby state and power register are
// left as they were.
TEST_F(WakeTest, MagicPacketOutsideStandbyIsClearedAndChangesNothing) {
    monitor_ = std::make_unique<amp::NetworkMonitor>();
    ASSERT_TRUE(chip_.RaiseMagicPacket(3));
    qtest::LogCapture log;

    monitor_->StartRunning();
    ASSERT_TRUE(qtest::WaitUntil([&] { return log.Contains("Set magic packet: 0"); }));
    EXPECT_FALSE(Standby());
    EXPECT_FALSE(log.Contains("Will write 0x20")) << "no standby change";
    EXPECT_EQ(chip_.Indirect(0x83, 3), 0);
    monitor_->StopRunning();
}

TEST_F(WakeTest, StopEndsThePauseBetweenPollsAtOnce) {
    // A pause longer than any wait here: only a stop that ends it returns.
    monitor_ = std::make_unique<amp::NetworkMonitor>(std::chrono::hours(1));
    // Frames sent during construction are counted so that only the poll's transfers are measured.
    const size_t configured = server_->Frames().size();
    monitor_->StartRunning();
    // A pass is three transfers for each of ports 3 and 4; then the loop pauses.
    ASSERT_TRUE(qtest::WaitUntil([&] { return server_->Frames().size() >= configured + 6; }));
    // Stopping on another thread lets the test observe a stop that hangs instead of blocking on
    // it.
    auto stop = std::async(std::launch::async, [&] { monitor_->StopRunning(); });
    const bool stopped =
        qtest::WaitUntil([&] { return stop.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    // A stop that waits out the pause fails here and then at the test's time limit.
    ASSERT_TRUE(stopped) << "the stop waited out the pause";
    // Exactly one poll of port 4 happened: the pass before the pause, and nothing after the stop.
    EXPECT_EQ(Polls(4), 1u) << "the loop polled again after the stop";
}

}  // namespace
