// One SPI device. On the unit it is a Linux spidev node driven with
// SPI_IOC_MESSAGE; on a host the node may be a SOCK_SEQPACKET Unix socket
// answered by a simulated chip: one frame out, one reply of the same length.
#pragma once

#include <linux/spi/spidev.h>

#include <cstdint>
#include <string>

namespace Common {

class SpiPort {
public:
    // `unitPath` is the unit's device path, e.g. "/dev/spidev1.0".
    explicit SpiPort(std::string unitPath);
    ~SpiPort();
    SpiPort(const SpiPort&) = delete;
    SpiPort& operator=(const SpiPort&) = delete;

    // False (errno set) when the device is missing or cannot be opened. A
    // socket whose chip refuses the connection opens: each transfer then
    // tries to connect and fails with the connection's error.
    bool Open();
    void Close();
    bool IsOpen() const { return fd_ >= 0 || IsSocket(); }
    const std::string& Path() const { return unitPath_; }

    // Device settings; a simulated chip takes them as given.
    bool SetMode(uint8_t mode);
    bool SetBitsPerWord(uint8_t bits);
    bool SetMaxSpeedHz(uint32_t hz);

    // One chip-select frame of `count` transfers, as ioctl(SPI_IOC_MESSAGE(count)):
    // returns the number of bytes clocked, or -1 with errno on an I/O error.
    // A socket's failed transfer drops its connection; the next one connects.
    int Transfer(struct spi_ioc_transfer* transfers, unsigned count);

private:
    bool IsSocket() const { return !socketPath_.empty(); }
    bool Connect();  // to socketPath_; sets fd_, or false with errno
    int TransferOverSocket(struct spi_ioc_transfer* transfers, unsigned count);

    std::string unitPath_;
    std::string socketPath_;  // the open device's socket, resolved; empty for a spidev node
    int fd_ = -1;             // a socket's only while connected
};

}  // namespace Common
