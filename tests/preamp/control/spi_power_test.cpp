// The power register on the simulated SPI chip, and the audio-box power line
// with the PRU's sequences around it.
#include "preamp/control/spi_power.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "preamp/control/pru.h"
#include "sim/powerregistersim.h"
#include "sim/prusim.h"
#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"

namespace {

using namespace std::chrono_literals;
using qsim::SpiFrame;

// Points AMP_ROOT at a fresh root, so the code under test and the simulators built on root.path()
// use the same unit root.
class SpiPowerTest : public ::testing::Test {
protected:
    qtest::TempDir root;
    qtest::ScopedEnv env{"AMP_ROOT", root.path().c_str()};
};

TEST_F(SpiPowerTest, WritesExactlyOneByte) {
    qsim::SimulatedPowerRegister chip(root.path());
    chip.Start();
    // One value below 0x80 and one above; each is expected as a single frame of its own.
    for (char value : {'\x20', '\x88'}) {
        qtest::LogCapture log;
        EXPECT_EQ(amp::write_power_register(value), 0);
        const std::string hex = value == '\x20' ? "20" : "88";  // unsigned, never negative
        // The exact four lines, in order: a warning naming the byte and device, then open, write
        // and done.
        std::vector<qtest::LogLine> expected = {
            {"WARN", "write_power_register", "Will write 0x" + hex + " to /dev/spidev1.1"},
            {"INFO", "write_power_register", "SPI Device opened."},
            {"INFO", "power_spi_write", "SPI data written"},
            {"INFO", "write_power_register", "Done."},
        };
        auto lines = log.Lines();
        ASSERT_EQ(lines.size(), expected.size()) << hex;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].level, expected[i].level) << lines[i].text;
            EXPECT_EQ(lines[i].function, expected[i].function) << lines[i].text;
            EXPECT_EQ(lines[i].text, expected[i].text);
        }
    }
    EXPECT_EQ(chip.Frames(), (std::vector<SpiFrame>{{0x20}, {0x88}}));
    EXPECT_EQ(chip.Value(), 0x88);
}

// The writer starts before any device exists and must keep retrying the open until the chip
// appears.
TEST_F(SpiPowerTest, RetriesTheOpenUntilTheDeviceAppears) {
    qtest::LogCapture log;
    auto writing = std::async(std::launch::async, [] { return amp::write_power_register(0x20); });
    // Waiting for the third failure (counted from 0) proves at least three attempts before the
    // chip starts; the later check of at least 3 rests on this.
    ASSERT_TRUE(log.WaitFor("SPI Error 2: No such file or directory, retries 2", qtest::kFaultPatience));
    qsim::SimulatedPowerRegister chip(root.path());
    chip.Start();
    // The wait is bounded, so a writer that never recovers fails the test instead of hanging it.
    ASSERT_EQ(writing.wait_for(qtest::kFaultPatience), std::future_status::ready);
    EXPECT_EQ(writing.get(), 0);
    EXPECT_EQ(chip.Frames(), (std::vector<SpiFrame>{{0x20}}));

    // Every failure counts the earlier ones, from 0, one line each.
    unsigned expected = 0;
    for (const auto& l : log.Lines()) {
        // rfind from position 0 keeps only lines that start with SPI Error.
        if (l.text.rfind("SPI Error", 0) != 0) continue;
        EXPECT_EQ(l.level, "ERROR");
        EXPECT_EQ(l.text, "SPI Error 2: No such file or directory, retries " + std::to_string(expected));
        ++expected;
    }
    EXPECT_GE(expected, 3u);
    EXPECT_TRUE(log.Contains("SPI Device opened."));
}

TEST_F(SpiPowerTest, RetriesAFailedTransfer) {
    qsim::SimulatedPowerRegister chip(root.path());
    chip.Start();
    // Two failed transfers followed by a good one give three frames of 0x88, two errors numbered 0
    // and 1, and one success line.
    chip.FailNextFrames(2);
    qtest::LogCapture log;
    EXPECT_EQ(amp::write_power_register(static_cast<char>(0x88)), 0);
    std::vector<std::string> errors;
    for (const auto& l : log.Lines())
        if (l.level == "ERROR") {
            EXPECT_EQ(l.function, "power_spi_write");
            errors.push_back(l.text);
        }
    EXPECT_EQ(errors, (std::vector<std::string>{"SPI Error 5: Input/output error, retries 0",
                                                "SPI Error 5: Input/output error, retries 1"}));
    EXPECT_EQ(chip.Frames(), (std::vector<SpiFrame>{{0x88}, {0x88}, {0x88}}));
    EXPECT_EQ(chip.Value(), 0x88);
    EXPECT_EQ(log.Count("SPI data written"), 1u);
}

TEST_F(SpiPowerTest, ADroppedConnectionIsRetriedOnANewOne) {
    qsim::SimulatedPowerRegister chip(root.path());
    chip.Start();
    // Drops the connection on the first frame; the write must reopen and succeed with a second
    // frame.
    chip.DropNextFrames(1);
    // A write that never ends would hang the test: it runs in a child.
    qtest::ChildResult r = qtest::RunInChild([] { return amp::write_power_register(0x20); }, 10);
    // On failure, shows whether the child timed out or the start of its output.
    ASSERT_TRUE(r.exited) << (r.timedOut ? "write never ended" : r.output.substr(0, 2000));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(chip.Frames(), (std::vector<SpiFrame>{{0x20}, {0x20}}));
    EXPECT_EQ(chip.Value(), 0x20);
    EXPECT_NE(r.output.find("SPI Error 5: Input/output error, retries 0"), std::string::npos) << r.output;
    // A single retry was enough, so no retries 1 line may appear.
    EXPECT_EQ(r.output.find("retries 1"), std::string::npos) << r.output.substr(0, 2000);
}

// While the first writer retries with no device, it holds the access lock. A second write must
// therefore give up with a runtime_error naming spi_access_mutex.
TEST_F(SpiPowerTest, ASecondWriterTimesOutWhileTheFirstRetries) {
    qtest::LogCapture log;
    auto first = std::async(std::launch::async, [] { return amp::write_power_register(0x20); });
    ASSERT_TRUE(log.WaitFor("SPI Error 2: No such file or directory, retries 0", qtest::kFaultPatience));
    try {
        amp::write_power_register(static_cast<char>(0x88));
        ADD_FAILURE() << "the second writer got the lock while the first retried";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("spi_access_mutex"), std::string::npos) << e.what();
    }
    // The chip appears only after the second writer has given up, letting the first finish with
    // the only frame.
    qsim::SimulatedPowerRegister chip(root.path());
    chip.Start();
    ASSERT_EQ(first.wait_for(qtest::kFaultPatience), std::future_status::ready);
    EXPECT_EQ(chip.Frames(), (std::vector<SpiFrame>{{0x20}}));
}

// Adds a simulated PRU and a PruInterface, and records the GPIO line's content at each PRU write.
class AudioBoxPowerTest : public SpiPowerTest {
protected:
    void SetUp() override {
        // Starts at 1, the value the off call must leave.
        qtest::WriteFile(gpio, "1\n");
        sim.Start();
        // What the power line showed when the PRU saw each request.
        sim.SetOnWrite([this](const qsim::PruWrite&) { lineAtWrite.push_back(qtest::ReadFile(gpio)); });
        pru = std::make_unique<PruInterface>();
    }
    // The interface goes before the simulator stops.
    void TearDown() override {
        pru.reset();
        sim.Stop();
    }

    std::string gpio = root / "sys/class/gpio/gpio49/value";
    qsim::SimulatedPru sim{root.path()};
    std::vector<std::string> lineAtWrite;  // written on the simulator's thread, read after Stop
    std::unique_ptr<PruInterface> pru;
};

TEST_F(AudioBoxPowerTest, OnSetsTheLineBeforePowerUpAndOffAfterPowerDown) {
    qtest::LogCapture log;
    amp::SetAudioBoxPower(true, pru.get());
    EXPECT_EQ(qtest::ReadFile(gpio), "0\n");
    amp::SetAudioBoxPower(false, pru.get());
    EXPECT_EQ(qtest::ReadFile(gpio), "1\n");
    sim.Stop();

    auto writes = sim.Writes();
    // Each call's PRU sequence is six writes, so PowerUp's first word is writes[0] and PowerDown's
    // is writes[6].
    ASSERT_EQ(writes.size(), 12u);
    EXPECT_EQ(writes[0].left, 0x1FFCu);  // PowerUp first
    EXPECT_EQ(writes[6].left, 0x1FFDu);  // then PowerDown
    // The line read 0 at every write: it is set before PowerUp and reset only after PowerDown.
    EXPECT_EQ(lineAtWrite, std::vector<std::string>(12, "0\n"));
    EXPECT_EQ(log.Count("SetAudioBoxPower: 1"), 1u);
    EXPECT_EQ(log.Count("SetAudioBoxPower: 0"), 1u);
    EXPECT_EQ(log.Count("Error setting audio box power!"), 0u);
}

TEST_F(AudioBoxPowerTest, AFailingLineIsLoggedAndThePruSequenceStillRuns) {
    qtest::MakeDirs(root / "sys/class/gpio/gpio49/value.d");
    std::filesystem::remove(gpio);
    // A folder in place of the value file makes every line write fail.
    std::filesystem::create_directory(gpio);  // the redirect cannot write a folder
    qtest::LogCapture log;
    amp::SetAudioBoxPower(true, pru.get());
    amp::SetAudioBoxPower(false, pru.get());
    EXPECT_EQ(log.Count("Error setting audio box power!"), 2u);
    // The PRU sequences run anyway.
    EXPECT_EQ(sim.Writes().size(), 12u);
}

TEST_F(SpiPowerTest, WithoutAPruInterfaceOnlyTheLineIsSwitched) {
    const std::string gpio = root / "sys/class/gpio/gpio49/value";
    qtest::WriteFile(gpio, "1\n");
    // A null interface skips the PRU sequences.
    amp::SetAudioBoxPower(true, nullptr);
    EXPECT_EQ(qtest::ReadFile(gpio), "0\n");
    amp::SetAudioBoxPower(false, nullptr);
    EXPECT_EQ(qtest::ReadFile(gpio), "1\n");
}

}  // namespace
