// SpiWrite and SpiRead against the simulated switch chip, in process.
#include "amplifier/switchspi.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sim/spichipserver.h"
#include "sim/switchchip.h"
#include "tests/support/testsupport.h"

namespace {

class SwitchSpiTest : public ::testing::Test {
protected:
    // root_ is declared before env_ and so is built first, which matters because env_ points
    // AMP_ROOT at root_'s path; dev/ exists but holds no socket until a server starts.
    SwitchSpiTest() : env_("AMP_ROOT", root_.path().c_str()) { qtest::MakeDirs(root_ / "dev"); }

    std::string DevicePath() const { return root_ / "dev/spidev1.0"; }

    qtest::TempDir root_;
    qtest::ScopedEnv env_;
};

}  // namespace

TEST_F(SwitchSpiTest, ReadOfMoreThan32RegistersIsCutTo32AndWritesNoMore) {
    qsim::SwitchChip chip;
    // Registers 200 through 263 hold the values 1 through 64, so each result byte shows which
    // register it came from.
    for (uint16_t r = 0; r < 64; ++r) chip.SetRegister(static_cast<uint16_t>(200 + r), static_cast<uint8_t>(r + 1));
    qsim::SpiChipServer server(DevicePath(), chip.Server());
    server.Start();

    // The result buffer is larger than 32 bytes and filled with 0xAA, so any byte written past the
    // 32-byte limit would show.
    unsigned char result[48];
    std::memset(result, 0xAA, sizeof(result));
    ::testing::internal::CaptureStdout();
    int ret = SpiRead(200, 40, result);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "SPI reads are limited to 32 bytes at a time, truncating.\n");

    // 34 is the two command bytes plus the 32 data bytes the read was cut to, not the 40 that were
    // asked for.
    EXPECT_EQ(ret, 34);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(result[i], i + 1) << i;
    for (int i = 32; i < 48; ++i) EXPECT_EQ(result[i], 0xAA) << i;
    auto frames = server.Frames();
    ASSERT_EQ(frames.size(), 1u);
    // The single frame is the command followed by 32 zero filler bytes; no second frame fetches
    // the other 8 registers.
    qsim::SpiFrame expected(34, 0);
    expected[0] = 0x61;  // register 200: 0x60 | 200 >> 7, then (200 << 1) & 0xFF
    expected[1] = 0x90;
    EXPECT_EQ(frames[0], expected);
}

TEST_F(SwitchSpiTest, ResultsOfWritesAndReads) {
    unsigned char result[2] = {0x55, 0x66};

    // No device: 1, and the caller's bytes stay as they were.
    ::testing::internal::CaptureStderr();
    // With no socket under the root, each call returns 1 and prints the system error, and the read
    // does not touch result.
    EXPECT_EQ(SpiWrite(14, 8), 1);
    EXPECT_EQ(SpiRead(104, 2, result), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "SPI Error: No such file or directory\nSPI Error: No such file or directory\n");
    EXPECT_EQ(result[0], 0x55);
    EXPECT_EQ(result[1], 0x66);

    {
        qsim::SwitchChip chip;
        chip.SetRegister(104, 0x0A);
        chip.SetRegister(105, 0x0B);
        qsim::SpiChipServer server(DevicePath(), chip.Server());
        server.Start();
        // Success returns the frame length: 3 for a write, and 2 + 2 = 4 for a read of two
        // registers.
        EXPECT_EQ(SpiWrite(14, 8), 3);
        EXPECT_EQ(SpiRead(104, 2, result), 4);
        EXPECT_EQ(result[0], 0x0A);
        EXPECT_EQ(result[1], 0x0B);
        EXPECT_EQ(chip.Register(14), 8);
    }

    // A failed transfer: the negative result, reported with its error number.
    qsim::SpiChipServer broken(DevicePath(), [](const qsim::SpiFrame&) { return qsim::SpiFrame(1); });
    broken.Start();
    ::testing::internal::CaptureStderr();
    EXPECT_LT(SpiWrite(14, 8), 0);
    EXPECT_LT(SpiRead(104, 2, result), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "SPI Error 5: Input/output error\nSPI Error 5: Input/output error\n");
}
