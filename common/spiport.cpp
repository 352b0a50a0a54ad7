/*
 * Drives one SPI device either through a spidev node's ioctls or through a SOCK_SEQPACKET Unix
 * socket, chosen in Open by whether the resolved path is a socket. For a socket, a non-empty
 * socketPath_ keeps the port open even while fd_ is -1. Transfer connects on demand and drops the
 * connection after any failed exchange. The mode, word size and speed setters reach the ioctl only
 * for a node and return true for a socket.
 */
#include "common/spiport.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/unitpath.h"

namespace Common {

SpiPort::SpiPort(std::string unitPath) : unitPath_(std::move(unitPath)) {}

SpiPort::~SpiPort() { Close(); }

bool SpiPort::Open() {
    // Closing first means a reopen never leaks the previous descriptor or keeps an earlier socket
    // path.
    Close();
    const std::string path = UnitPath(unitPath_);
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        // sun_path must also hold the terminating NUL that Connect copies, so a path of exactly
        // its size is refused as well.
        if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
            errno = ENAMETOOLONG;
            return false;
        }
        // The device is there; a chip that refuses the connection fails each
        // transfer instead, as the ioctl fails on the unit.
        socketPath_ = path;
        // The result is ignored: a failed connect leaves fd_ at -1, and IsOpen stays true through
        // socketPath_.
        Connect();
        return true;
    }
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    return fd_ >= 0;
}

bool SpiPort::Connect() {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // size() + 1 copies the NUL too; it fits because Open checked the length.
    std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        // Saved because close may overwrite errno before the caller sees it.
        int err = errno;
        ::close(fd);
        errno = err;
        return false;
    }
    fd_ = fd;
    return true;
}

void SpiPort::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    socketPath_.clear();
}

bool SpiPort::SetMode(uint8_t mode) {
    if (!IsOpen()) { errno = EBADF; return false; }
    return IsSocket() || ioctl(fd_, SPI_IOC_WR_MODE, &mode) >= 0;
}

bool SpiPort::SetBitsPerWord(uint8_t bits) {
    if (!IsOpen()) { errno = EBADF; return false; }
    return IsSocket() || ioctl(fd_, SPI_IOC_WR_BITS_PER_WORD, &bits) >= 0;
}

bool SpiPort::SetMaxSpeedHz(uint32_t hz) {
    if (!IsOpen()) { errno = EBADF; return false; }
    return IsSocket() || ioctl(fd_, SPI_IOC_WR_MAX_SPEED_HZ, &hz) >= 0;
}

int SpiPort::Transfer(struct spi_ioc_transfer* transfers, unsigned count) {
    if (!IsOpen()) {
        errno = EBADF;
        return -1;
    }
    if (IsSocket()) {
        // fd_ is -1 here after a refused connect in Open or a failed transfer, so this is where
        // reconnection happens.
        if (fd_ < 0 && !Connect()) return -1;
        const int clocked = TransferOverSocket(transfers, count);
        if (clocked < 0) {
            // The connection may be dead (the chip's server dropped it) or out
            // of step: the next transfer starts on a new one.
            const int err = errno;
            ::close(fd_);
            fd_ = -1;
            errno = err;
        }
        return clocked;
    }
    return ioctl(fd_, SPI_IOC_MESSAGE(count), transfers);
}

int SpiPort::TransferOverSocket(struct spi_ioc_transfer* transfers, unsigned count) {
    std::vector<uint8_t> frame;
    for (unsigned i = 0; i < count; ++i) {
        // tx_buf holds the address as a 64-bit integer; a null one clocks out zeros for that
        // transfer's length.
        const auto* tx = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(transfers[i].tx_buf));
        if (tx != nullptr)
            frame.insert(frame.end(), tx, tx + transfers[i].len);
        else
            frame.insert(frame.end(), transfers[i].len, 0);
    }
    ssize_t sent = send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(frame.size())) {
        if (sent >= 0) errno = EIO;
        return -1;
    }
    // One byte more than expected so an over-long reply is seen, not truncated.
    std::vector<uint8_t> reply(frame.size() + 1);
    ssize_t got;
    do {
        got = recv(fd_, reply.data(), reply.size(), 0);
    } while (got < 0 && errno == EINTR);
    // Three transfers of 2, 0 and 4 bytes make a 6-byte frame: the reply must be exactly 6 bytes,
    // and the 7-byte buffer lets a longer one show up as a mismatch.
    if (got != static_cast<ssize_t>(frame.size())) {
        if (got >= 0) errno = EIO;
        return -1;
    }
    size_t at = 0;
    for (unsigned i = 0; i < count; ++i) {
        auto* rx = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(transfers[i].rx_buf));
        // A null rx_buf drops that transfer's reply bytes, but the offset still advances past
        // them.
        if (rx != nullptr) std::memcpy(rx, reply.data() + at, transfers[i].len);
        at += transfers[i].len;
    }
    return static_cast<int>(frame.size());
}

}  // namespace Common
