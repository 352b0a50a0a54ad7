// The PRU interface against the simulated PRU firmware: the slow-SPI mailbox
// and its writer, the power sequences, encoders and the IR remote.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "preamp/control/pru.h"
#include "sim/prusim.h"
#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"

namespace {

using namespace std::chrono_literals;
using qsim::PruWrite;

constexpr auto kWait = qtest::kFaultPatience;

SlowSpiWords Words(uint32_t sel, uint32_t out1, uint32_t out2, uint32_t out3) {
    SlowSpiWords w;
    const uint32_t words[4] = {sel, out1, out2, out3};
    for (unsigned r = 0; r < 4; ++r) w.left[r] = w.right[r] = words[r];
    return w;
}

const std::string kAllMatch = "Slow SPI[0] match Slow SPI[1] match Slow SPI[2] match Slow SPI[3] match ";

class PruInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim.Start();
        pru = std::make_unique<PruInterface>();
    }
    void TearDown() override {
        sim.HoldAcks(false);  // a writer waiting for an acknowledgement must be let go
        pru.reset();
        sim.Stop();
    }

    // Hands over and waits until the pass has logged `passText`.
    void Pass(const SlowSpiWords& w, bool force, const std::string& passText) {
        qtest::LogCapture log;
        pru->HandOverSlowSpi(w, force);
        ASSERT_TRUE(log.WaitFor(passText, kWait)) << "no pass logged " << passText;
    }

    std::pair<unsigned, unsigned> Last(SlowSpiReg_e reg) {
        unsigned l = 0, r = 0;
        pru->GetSlowSpi(reg, l, r);
        return {l, r};
    }

    qtest::TempDir root;
    qtest::ScopedEnv env{"AMP_ROOT", root.path().c_str()};
    qsim::SimulatedPru sim{root.path()};
    std::unique_ptr<PruInterface> pru;
};

TEST_F(PruInterfaceTest, ForcedPassSendsEveryRegisterAndAnUnchangedPassStoresNothing) {
    SlowSpiWords w = Words(0x2403, 0x51, 0x51, 0x51);
    w.right[1] = 0x1E1;  // left and right reach their own mailbox words
    qtest::LogCapture log;
    Pass(w, true,
         "Slow Spi[0] l: 0x2403 r: 0x2403 Slow Spi[1] l: 0x51 r: 0x1e1 Slow Spi[2] l: 0x51 r: 0x51 "
         "Slow Spi[3] l: 0x51 r: 0x51 ");
    EXPECT_EQ(sim.Writes(), (std::vector<PruWrite>{
                                {1, 0, 0x2403, 0x2403}, {2, 1, 0x51, 0x1E1}, {3, 2, 0x51, 0x51}, {4, 3, 0x51, 0x51}}));
    EXPECT_EQ(sim.Sequence(), 4u);
    EXPECT_EQ(sim.Ack(), 4u);
    EXPECT_TRUE(pru->GetSlowSpiReady());
    EXPECT_EQ(Last(SLOW_SPI_OUTPUT_1), std::make_pair(0x51u, 0x1E1u));
    EXPECT_EQ(log.Texts().front(), "Slow SPI Thread Wakeup!");

    // The same words unforced: four skips, nothing in the mailbox.
    Pass(w, false, kAllMatch);
    EXPECT_EQ(sim.Writes().size(), 4u);
    EXPECT_EQ(sim.Sequence(), 4u);

    // Forced again: all four once more, the sequence number advances by four.
    Pass(w, true,
         "Slow Spi[0] l: 0x2403 r: 0x2403 Slow Spi[1] l: 0x51 r: 0x1e1 Slow Spi[2] l: 0x51 r: 0x51 "
         "Slow Spi[3] l: 0x51 r: 0x51 ");
    EXPECT_EQ(sim.Writes().size(), 8u);
    EXPECT_EQ(sim.Sequence(), 8u);
}

TEST_F(PruInterfaceTest, UnforcedPassSendsOnlyChangedRegisters) {
    Pass(Words(0x2403, 0x51, 0x51, 0x51), true,
         "Slow Spi[0] l: 0x2403 r: 0x2403 Slow Spi[1] l: 0x51 r: 0x51 Slow Spi[2] l: 0x51 r: 0x51 "
         "Slow Spi[3] l: 0x51 r: 0x51 ");
    sim.ClearWrites();
    SlowSpiWords w = Words(0x2403, 0x51, 0x1E1, 0x51);
    w.left[3] = 0x3FD;  // one side of a register is a change too
    Pass(w, false, "Slow SPI[0] match Slow SPI[1] match Slow Spi[2] l: 0x1e1 r: 0x1e1 Slow Spi[3] l: 0x3fd r: 0x51 ");
    EXPECT_EQ(sim.Writes(), (std::vector<PruWrite>{{5, 2, 0x1E1, 0x1E1}, {6, 3, 0x3FD, 0x51}}));
}

TEST_F(PruInterfaceTest, SequenceNumberWrapsToZero) {
    sim.SetSequence(0xFFFFFFFE);
    Pass(Words(1, 1, 1, 1), true,
         "Slow Spi[0] l: 0x1 r: 0x1 Slow Spi[1] l: 0x1 r: 0x1 Slow Spi[2] l: 0x1 r: 0x1 Slow Spi[3] l: 0x1 r: 0x1 ");
    auto writes = sim.Writes();
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0].sequence, 0xFFFFFFFFu);
    EXPECT_EQ(writes[1].sequence, 0u);
    EXPECT_EQ(writes[3].sequence, 2u);
    EXPECT_EQ(sim.Ack(), 2u);
}

TEST_F(PruInterfaceTest, WaitsForTheAcknowledgementAndLogsOnlyWhileItIsMissing) {
    // A PRU that answers within the store: no waiting line.
    qtest::LogCapture prompt;
    sim.PreAcknowledgeNext();
    Pass(Words(0x2403, 0, 0, 0), false, "Slow Spi[0] l: 0x2403 r: 0x2403 Slow SPI[1] match Slow SPI[2] match Slow SPI[3] match ");
    EXPECT_EQ(prompt.Count("Waiting for slow spi write to finish"), 0u);

    // A slow PRU: the writer polls every 50 ms and logs each time.
    qtest::LogCapture slow;
    sim.SetAckDelay(400ms);  // room for late wake-ups on a loaded machine
    Pass(Words(0x1A87, 0, 0, 0), false, "Slow Spi[0] l: 0x1a87 r: 0x1a87 Slow SPI[1] match Slow SPI[2] match Slow SPI[3] match ");
    EXPECT_GE(slow.Count("Waiting for slow spi write to finish"), 3u);
    EXPECT_EQ(Last(SLOW_SPI_SELECTOR), std::make_pair(0x1A87u, 0x1A87u));
}

// A forced rewrite (the audio box was just powered) is not cancelled by an
// ordinary update that arrives before the writer's pass; the latest words win.
TEST_F(PruInterfaceTest, MergedRequestsKeepTheForceAndTheLatestWords) {
    const SlowSpiWords w = Words(0x2403, 0x51, 0x51, 0x51);
    Pass(w, true,
         "Slow Spi[0] l: 0x2403 r: 0x2403 Slow Spi[1] l: 0x51 r: 0x51 Slow Spi[2] l: 0x51 r: 0x51 "
         "Slow Spi[3] l: 0x51 r: 0x51 ");
    sim.ClearWrites();

    const SlowSpiWords later = Words(0x2403, 0x369, 0x51, 0x51);
    pru->HandOverSlowSpi(w, true);
    pru->HandOverSlowSpi(later, false);

    ASSERT_TRUE(sim.WaitForWrites(4, kWait));
    // Whether the two met in one pass or not, every register went out again
    // and each register's last word is the later one.
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (Last(SLOW_SPI_OUTPUT_1).first != 0x369 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    auto writes = sim.Writes();
    uint32_t lastLeft[4] = {0, 0, 0, 0};
    bool sent[4] = {false, false, false, false};
    for (const auto& wr : writes) {
        ASSERT_LT(wr.reg, 4u);
        sent[wr.reg] = true;
        lastLeft[wr.reg] = wr.left;
    }
    for (unsigned r = 0; r < 4; ++r) {
        EXPECT_TRUE(sent[r]) << "register " << r << " not rewritten";
        EXPECT_EQ(lastLeft[r], later.left[r]) << "register " << r;
    }
}

// A setting change never waits for the PRU: handed over while a pass waits
// for an acknowledgement, it returns at once and makes a second pass.
TEST_F(PruInterfaceTest, HandOverDuringAnAcknowledgementWaitReturnsAndMakesASecondPass) {
    qtest::LogCapture log;
    sim.HoldAcks(true);
    pru->HandOverSlowSpi(Words(0x2403, 0x51, 0x51, 0x51), true);
    ASSERT_TRUE(sim.WaitForWrites(1, kWait));
    ASSERT_TRUE(log.WaitFor("Waiting for slow spi write to finish", kWait, 2));

    auto handOver = std::async(std::launch::async,
                               [&] { pru->HandOverSlowSpi(Words(0x2403, 0x369, 0x51, 0x51), false); });
    EXPECT_EQ(handOver.wait_for(kWait), std::future_status::ready)
        << "the hand-over waited for the running pass";
    EXPECT_EQ(sim.Writes().size(), 1u);

    sim.HoldAcks(false);
    handOver.wait();
    ASSERT_TRUE(log.WaitFor(
        "Slow SPI[0] match Slow Spi[1] l: 0x369 r: 0x369 Slow SPI[2] match Slow SPI[3] match ", kWait));
    EXPECT_EQ(log.Count("Slow SPI Thread Wakeup!"), 2u);
    auto writes = sim.Writes();
    ASSERT_EQ(writes.size(), 5u);
    EXPECT_EQ(writes[4], (PruWrite{5, 1, 0x369, 0x369}));
}

// A PRU that never answers: destruction gives the request up instead of
// waiting for ever, and stores nothing more into the mailbox.
TEST_F(PruInterfaceTest, DestructionGivesUpARequestThePruNeverAnswers) {
    qtest::LogCapture log;
    sim.HoldAcks(true);
    pru->HandOverSlowSpi(Words(0x2403, 0x51, 0x51, 0x51), true);
    ASSERT_TRUE(sim.WaitForWrites(1, kWait));
    auto destroyed = std::async(std::launch::async, [&] { pru.reset(); });
    ASSERT_EQ(destroyed.wait_for(kWait), std::future_status::ready) << "destruction waited for the PRU";
    EXPECT_TRUE(log.Contains("Slow spi write not acknowledged, writer stopped"));
    EXPECT_EQ(sim.Writes().size(), 1u);
    EXPECT_EQ(sim.Sequence(), 1u);
}

TEST_F(PruInterfaceTest, DestructionWithNothingPendingMakesNoPass) {
    qtest::LogCapture log;
    pru.reset();
    EXPECT_EQ(log.Count("Slow SPI Thread Wakeup!"), 0u);
    EXPECT_TRUE(sim.Writes().empty());
    EXPECT_EQ(sim.Sequence(), 0u);
}

TEST_F(PruInterfaceTest, PowerSequencesSendTheSwitchedOffWordsAndSetTheLastWords) {
    qtest::LogCapture log;
    pru->PowerUp();
    EXPECT_EQ(sim.Writes(), (std::vector<PruWrite>{{1, 1, 0x1FFC, 0x1FFC}, {2, 2, 0x3FC, 0x3FC}, {3, 3, 0x3FC, 0x3FC},
                                                   {4, 1, 0x1FFD, 0x1FFD}, {5, 2, 0x3FD, 0x3FD}, {6, 3, 0x3FD, 0x3FD}}));
    for (const auto& t : log.Texts()) EXPECT_EQ(t.find("Slow Spi["), std::string::npos) << t;
    EXPECT_EQ(Last(SLOW_SPI_OUTPUT_1), std::make_pair(0x1FFDu, 0x1FFDu));
    EXPECT_EQ(Last(SLOW_SPI_OUTPUT_3), std::make_pair(0x3FDu, 0x3FDu));

    // Muted words now equal the last ones: only the selector goes out ...
    const SlowSpiWords muted = Words(0x2403, 0x1FFD, 0x3FD, 0x3FD);
    Pass(muted, false, "Slow Spi[0] l: 0x2403 r: 0x2403 Slow SPI[1] match Slow SPI[2] match Slow SPI[3] match ");
    // ... unless forced.
    Pass(muted, true,
         "Slow Spi[0] l: 0x2403 r: 0x2403 Slow Spi[1] l: 0x1ffd r: 0x1ffd Slow Spi[2] l: 0x3fd r: 0x3fd "
         "Slow Spi[3] l: 0x3fd r: 0x3fd ");

    sim.ClearWrites();
    pru->PowerDown();
    EXPECT_EQ(sim.Writes(), (std::vector<PruWrite>{{12, 1, 0x1FFD, 0x1FFD}, {13, 2, 0x3FD, 0x3FD}, {14, 3, 0x3FD, 0x3FD},
                                                   {15, 1, 0x1FFC, 0x1FFC}, {16, 2, 0x3FC, 0x3FC}, {17, 3, 0x3FC, 0x3FC}}));
    EXPECT_EQ(Last(SLOW_SPI_OUTPUT_2), std::make_pair(0x3FCu, 0x3FCu));
}

TEST_F(PruInterfaceTest, NoPassFallsBetweenThePowerSequenceSteps) {
    sim.HoldAcks(true);
    std::thread power([&] { pru->PowerUp(); });
    ASSERT_TRUE(sim.WaitForWrites(1, kWait));
    std::thread update([&] { pru->HandOverSlowSpi(Words(0x2403, 0x51, 0x51, 0x51), true); });
    sim.HoldAcks(false);
    power.join();
    update.join();
    ASSERT_TRUE(sim.WaitForWrites(10, kWait));
    auto writes = sim.Writes();
    for (unsigned i = 0; i < 6; ++i) EXPECT_NE(writes[i].reg, 0u) << "a pass slipped into the sequence at " << i;
    EXPECT_EQ(writes[6], (PruWrite{7, 0, 0x2403, 0x2403}));
}

TEST_F(PruInterfaceTest, EncoderReadsClearCountThenFlag) {
    struct Case {
        unsigned i;
        int32_t count;
        uint32_t flag;
        bool changed;     // GetEncoderChanged
        int value;        // GetEncoderValue
        int32_t countAfter;
        uint32_t flagAfter;
    };
    const Case cases[] = {
        {0, 5, 0, false, 0, 5, 0},    // no flag: nothing read, nothing cleared
        {3, -3, 1, true, -3, 0, 0},   // flag set: count returned, both cleared
        {6, 12, 0x80, true, 12, 0, 0},  // any non-zero flag counts
        {2, 0, 1, true, 0, 0, 0},
    };
    for (const auto& c : cases) {
        sim.SetEncoder(c.i, c.count, c.flag);
        EXPECT_EQ(pru->GetEncoderChanged(c.i), c.changed) << "encoder " << c.i;
        EXPECT_EQ(pru->GetEncoderChanged(c.i), c.changed) << "a second look must not clear it";
        EXPECT_EQ(pru->GetEncoderValue(c.i), c.value) << "encoder " << c.i;
        EXPECT_EQ(sim.EncoderCount(c.i), c.countAfter) << "encoder " << c.i;
        EXPECT_EQ(sim.EncoderChanged(c.i), c.flagAfter) << "encoder " << c.i;
    }
}

TEST_F(PruInterfaceTest, EncoderIndexPastTheLastIsRefused) {
    // Encoder 7's count would be encoder 0's flag.
    sim.SetEncoder(0, 4, 1);
    EXPECT_FALSE(pru->GetEncoderChanged(7));
    EXPECT_EQ(pru->GetEncoderValue(7), 0);
    EXPECT_EQ(sim.EncoderChanged(0), 1u);
    EXPECT_EQ(pru->GetEncoderValue(0), 4);
}

TEST_F(PruInterfaceTest, SetEncoderValueOnlyLogs) {
    qtest::LogCapture log;
    sim.SetEncoder(1, 9, 1);
    pru->SetEncoderValue(1, -5);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Encoder 1 changed to -5"});
    EXPECT_EQ(sim.EncoderCount(1), 9);
    EXPECT_EQ(sim.EncoderChanged(1), 1u);
}

TEST(PruInterfaceRemote, ChangedFollowsTheEventCounterFromStart) {
    qtest::TempDir root;
    qtest::ScopedEnv env("AMP_ROOT", root.path().c_str());
    qsim::SimulatedPru sim(root.path());
    sim.SetRemoteCounter(17);  // events before the interface existed
    sim.Start();
    PruInterface pru;
    EXPECT_TRUE(pru.GetRemoteChanged());
    EXPECT_FALSE(pru.GetRemoteChanged());
    sim.Remote(0x0242);
    EXPECT_TRUE(pru.GetRemoteChanged());
    EXPECT_FALSE(pru.GetRemoteChanged());
}

TEST_F(PruInterfaceTest, RemoteValueNeedsTheAddress) {
    struct Case {
        unsigned address;  // 0 means the construction default
        uint32_t word;
        unsigned expected;
        const char* logged;
    };
    const Case cases[] = {
        {0, 0x0242, 0x42, "REAL REMOTE ADDRESS: 2 578"},       // default 2 matches 2
        {0, 0x0342, 0, "REAL REMOTE ADDRESS: 2 834"},
        {6, 0x0755, 0x55, "REAL REMOTE ADDRESS: 7 1877"},      // 6 is used as 7
        {6, 0x0655, 0, "REAL REMOTE ADDRESS: 7 1621"},
        {7, 0xFFFF0700 | 0x11, 0x11, "REAL REMOTE ADDRESS: 7 4294903569"},  // upper bits ignored
        {8, 0x0011, 0, "REAL REMOTE ADDRESS: 8 17"},           // above 7 never matches
    };
    EXPECT_EQ(pru->GetRemoteAddress(), 2);
    for (const auto& c : cases) {
        if (c.address) pru->SetRemoteAddress(static_cast<unsigned char>(c.address));
        sim.Remote(c.word);
        qtest::LogCapture log;
        EXPECT_EQ(pru->GetRemoteValue(), c.expected) << c.logged;
        EXPECT_EQ(log.Texts(), std::vector<std::string>{c.logged});
    }
}

TEST(PruInterfaceOpen, WithoutAUnitRootTheRamIsMissing) {
#if defined(__arm__)
    GTEST_SKIP() << "on ARM the firmware opens the unit's own /dev/mem without AMP_ROOT: no test may";
#endif
    qtest::ScopedEnv env("AMP_ROOT", nullptr);
    qtest::LogCapture log;
    try {
        PruInterface pru;
        FAIL() << "opened the PRU RAM without AMP_ROOT";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Couldn't open /dev/mem??");
    }
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].level, "ERROR");
    EXPECT_EQ(log.Lines()[0].text, "Couldn't open /dev/mem??");
}

TEST(PruInterfaceOpen, UnmappableRamFails) {
    qtest::TempDir root;
    qtest::ScopedEnv env("AMP_ROOT", root.path().c_str());
    qtest::MakeDirs(root / "dev");
    ASSERT_EQ(mkfifo((root / "dev/mem").c_str(), 0600), 0);
    qtest::LogCapture log;
    EXPECT_THROW(
        {
            try {
                PruInterface pru;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Couldn't memory map pru shared region");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_TRUE(log.Contains("Couldn't memory map pru shared region"));
}

}  // namespace
