/*
 * Tests Common::SpiPort against a simulated chip that qsim::SpiChipServer serves at a path under a
 * temporary AMP_ROOT, so the port's "/dev/spidev..." name leads into the test directory. Each test
 * sets AMP_ROOT, creates the dev folder and starts the server before using the port. The server
 * takes a reply function that maps each received frame to the frame sent back. The checks cover
 * how a batch of transfers becomes one frame, how failures show in the return value and errno, and
 * that the port connects again after a failure and the server releases ended connections.
 */
#include "common/spiport.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "sim/spichipserver.h"
#include "tests/support/testsupport.h"

namespace {

// Builds a spidev transfer record. A null tx or rx pointer becomes buffer address 0, and every
// other field stays zero.
spi_ioc_transfer Xfer(const uint8_t* tx, uint8_t* rx, uint32_t len) {
    spi_ioc_transfer t{};
    t.tx_buf = reinterpret_cast<uintptr_t>(tx);
    t.rx_buf = reinterpret_cast<uintptr_t>(rx);
    t.len = len;
    return t;
}

}  // namespace

TEST(SpiPort, FrameOfSeveralTransfersIsOneRequestAndFillsReceiveBuffersInOrder) {
    qtest::TempDir root;
    qtest::ScopedEnv env("AMP_ROOT", root.path().c_str());
    qtest::MakeDirs(root / "dev");
    qsim::SpiChipServer chip(root / "dev/spidev1.0", [](const qsim::SpiFrame& f) {
        qsim::SpiFrame r(f.size());
        // Reply byte i is 0x10 + i across the whole frame. For the five-byte frame here the reply
        // is 0x10..0x14, so the receive part at offsets 2..4 reads 0x12, 0x13, 0x14.
        for (size_t i = 0; i < f.size(); ++i) r[i] = static_cast<uint8_t>(i + 0x10);
        return r;
    });
    chip.Start();

    Common::SpiPort port("/dev/spidev1.0");
    ASSERT_TRUE(port.Open());
    const uint8_t cmd[2] = {0x60, 0x20};
    uint8_t rx[3] = {0, 0, 0};
    spi_ioc_transfer xfers[2] = {Xfer(cmd, nullptr, 2), Xfer(nullptr, rx, 3)};
    // Transfer returns the total length of both transfers, 2 + 3 = 5 bytes.
    EXPECT_EQ(port.Transfer(xfers, 2), 5);

    auto frames = chip.Frames();
    ASSERT_EQ(frames.size(), 1u);
    // Both transfers reach the chip as one frame, and a transfer without a tx buffer sends zeros
    // for its length.
    EXPECT_EQ(frames[0], (qsim::SpiFrame{0x60, 0x20, 0, 0, 0}));
    // rx takes the reply bytes at the frame offsets after the first transfer, so rx[0] is reply
    // byte 2.
    EXPECT_EQ(rx[0], 0x12);
    EXPECT_EQ(rx[2], 0x14);
}

TEST(SpiPort, MissingDeviceAndWrongReplyLengthAreIoErrors) {
    qtest::TempDir root;
    qtest::ScopedEnv env("AMP_ROOT", root.path().c_str());
    qtest::MakeDirs(root / "dev");

    Common::SpiPort missing("/dev/spidev1.1");
    // Open fails when nothing listens at the resolved path.
    EXPECT_FALSE(missing.Open());

    qsim::SpiChipServer chip(root / "dev/spidev1.1",
                             [](const qsim::SpiFrame& f) { return qsim::SpiFrame(f.size() + 1); });
    chip.Start();
    Common::SpiPort port("/dev/spidev1.1");
    ASSERT_TRUE(port.Open());
    uint8_t tx[2] = {1, 2};
    spi_ioc_transfer x = Xfer(tx, nullptr, 2);
    errno = 0;
    EXPECT_EQ(port.Transfer(&x, 1), -1);
    EXPECT_EQ(errno, EIO);

    port.Close();
    uint8_t b = 0;
    x = Xfer(&b, nullptr, 1);
    // Once the port is closed, Transfer returns -1 instead of sending.
    EXPECT_EQ(port.Transfer(&x, 1), -1);
}

// A refused connection fails the transfer, as a failing ioctl would on the
// unit; the port connects again at the next transfer.
TEST(SpiPort, RefusedConnectionIsAnErrorOfEachTransferUntilTheChipListens) {
    qtest::TempDir root;
    qtest::ScopedEnv env("AMP_ROOT", root.path().c_str());
    qtest::MakeDirs(root / "dev");
    // A socket at the device path refuses every connection, yet Open and SetMode below still
    // succeed; only the transfers fail.
    qsim::LeaveRefusingSocket(root / "dev/spidev1.0");

    Common::SpiPort port("/dev/spidev1.0");
    ASSERT_TRUE(port.Open());
    EXPECT_TRUE(port.SetMode(0));
    uint8_t tx[2] = {1, 2};
    uint8_t rx[2] = {0, 0};
    spi_ioc_transfer x = Xfer(tx, rx, 2);
    // Both attempts fail with ECONNREFUSED, so a refusal is reported the same way each time.
    for (int attempt = 0; attempt < 2; ++attempt) {
        errno = 0;
        EXPECT_EQ(port.Transfer(&x, 1), -1);
        EXPECT_EQ(errno, ECONNREFUSED);
    }

    qsim::SpiChipServer chip(root / "dev/spidev1.0",
                             [](const qsim::SpiFrame& f) { return qsim::SpiFrame(f.size(), 7); });
    chip.Start();
    // Once a server listens at the same path, the same port object transfers again without being
    // reopened.
    EXPECT_EQ(port.Transfer(&x, 1), 2);
    EXPECT_EQ(rx[1], 7);
    // Only this transfer is recorded, because the refused ones never reached a server.
    EXPECT_EQ(chip.Frames().size(), 1u);
}

// A chip's server that drops the connection fails that transfer; the next
// transfer connects again instead of failing on the dead connection for ever.
TEST(SpiPort, ADroppedConnectionFailsOneTransferAndTheNextConnectsAgain) {
    qtest::TempDir root;
    qtest::ScopedEnv env("AMP_ROOT", root.path().c_str());
    qtest::MakeDirs(root / "dev");
    qsim::SpiChipServer chip(root / "dev/spidev1.1",
                             [](const qsim::SpiFrame& f) { return qsim::SpiFrame(f.size(), 9); });
    chip.Start();
    Common::SpiPort port("/dev/spidev1.1");
    ASSERT_TRUE(port.Open());
    uint8_t tx = 0x20;
    uint8_t rx = 0;
    spi_ioc_transfer x = Xfer(&tx, &rx, 1);
    ASSERT_EQ(port.Transfer(&x, 1), 1);

    // The server drops the connection on the next frame without replying.
    chip.DropNextFrames(1);
    EXPECT_EQ(port.Transfer(&x, 1), -1);
    for (int attempt = 0; attempt < 3; ++attempt) {
        rx = 0;
        EXPECT_EQ(port.Transfer(&x, 1), 1) << "attempt " << attempt;
        EXPECT_EQ(rx, 9);
    }
    // Five frames: the first, the dropped one and three retries, so the dropped frame still counts
    // as received.
    EXPECT_EQ(chip.Frames().size(), 5u);
    // A failed transfer does not close the port.
    EXPECT_TRUE(port.IsOpen());
}

// The firmware connects anew for every transfer (the network monitor polls
// every two seconds): a host run makes thousands of connections, and each
// ended one must leave nothing open in the chip's server.
TEST(SpiPort, TheChipsServerKeepsNothingOfEndedConnections) {
    qtest::TempDir root;
    qtest::ScopedEnv env("AMP_ROOT", root.path().c_str());
    qtest::MakeDirs(root / "dev");
    qsim::SpiChipServer chip(root / "dev/spidev1.0",
                             [](const qsim::SpiFrame& f) { return qsim::SpiFrame(f.size(), 3); });
    chip.Start();
    // The baseline is taken after the server has started, so only descriptors opened later count
    // against it.
    const size_t before = qtest::OpenDescriptors();
    constexpr int kTransfers = 200;
    for (int i = 0; i < kTransfers; ++i) {
        // A fresh port in each pass is destroyed at the end of that pass, which ends its
        // connection each time.
        Common::SpiPort port("/dev/spidev1.0");
        ASSERT_TRUE(port.Open());
        uint8_t tx = 1, rx = 0;
        spi_ioc_transfer x = Xfer(&tx, &rx, 1);
        ASSERT_EQ(port.Transfer(&x, 1), 1) << "transfer " << i;
        EXPECT_EQ(rx, 3);
    }
    // All 200 transfers were recorded, one frame each.
    EXPECT_EQ(chip.Frames().size(), static_cast<size_t>(kTransfers));
    // The server closes each connection once it sees the client's end.
    EXPECT_TRUE(qtest::WaitUntil([&] { return qtest::OpenDescriptors() <= before; }))
        << qtest::OpenDescriptors() - before << " descriptors of ended connections still open";
}
