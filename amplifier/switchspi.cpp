/*
 * Accesses the switch's registers over spidev, one message per register access. Each access builds
 * a two-byte command word from an operation and a register number, then opens the device, runs one
 * message and closes the device again. A write sends the command and value in one three-byte
 * transfer. A read sends the command, then clocks in up to 32 bytes within the same message.
 */
#include "amplifier/switchspi.h"

#include <linux/spi/spidev.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>

#include "common/spiport.h"

namespace {

const char* const kSwitchDevice = "/dev/spidev1.0";
// Caps the length of a read and sizes the receive buffer in SpiRead.
const unsigned short kMaxReadLen = 32;

// Command word: operation in bits 15..13, register in bits 12..1.
const unsigned char kOpWrite = 0x40;
const unsigned char kOpRead = 0x60;

// E.g. writing register 104 gives 0x40 | (104 >> 7) = 0x40 and (104 << 1) & 0xFF = 0xD0, so the
// frame is 0x40 0xD0 followed by the value.
void PutCommand(unsigned char op, unsigned short reg, unsigned char* out) {
    out[0] = static_cast<unsigned char>(op | (reg >> 7));
    out[1] = static_cast<unsigned char>(reg << 1);
}

// Mode, speed, word size, delay and chip-select change all stay 0 so the
// device's configured defaults apply.
spi_ioc_transfer Transfer(const unsigned char* tx, unsigned char* rx, uint32_t len) {
    spi_ioc_transfer t;
    std::memset(&t, 0, sizeof(t));
    t.tx_buf = reinterpret_cast<uintptr_t>(tx);
    t.rx_buf = reinterpret_cast<uintptr_t>(rx);
    t.len = len;
    return t;
}

bool OpenDevice(Common::SpiPort& port) {
    if (port.Open()) return true;
    std::cerr << "SPI Error: " << std::strerror(errno) << std::endl;
    return false;
}

// errno is saved before anything is logged, since the output could change it. The port is closed
// whether or not the transfer succeeded.
int RunMessage(Common::SpiPort& port, spi_ioc_transfer* transfers, unsigned count) {
    int ret = port.Transfer(transfers, count);
    if (ret < 0) {
        int err = errno;
        std::cerr << "SPI Error " << err << ": " << std::strerror(err) << std::endl;
    }
    port.Close();
    return ret;
}

}  // namespace

int SpiWrite(unsigned short reg, unsigned char value) {
    unsigned char frame[3];
    PutCommand(kOpWrite, reg, frame);
    frame[2] = value;
    Common::SpiPort port(kSwitchDevice);
    if (!OpenDevice(port)) return 1;
    spi_ioc_transfer xfer = Transfer(frame, nullptr, sizeof(frame));
    return RunMessage(port, &xfer, 1);
}

int SpiRead(unsigned short reg, unsigned short len, unsigned char* result) {
    // The length is clamped before anything is sent, so a request for 40 bytes reads 32 and copies
    // 32.
    if (len > kMaxReadLen) {
        std::cout << "SPI reads are limited to 32 bytes at a time, truncating." << std::endl;
        len = kMaxReadLen;
    }
    unsigned char command[2];
    PutCommand(kOpRead, reg, command);
    unsigned char rx[kMaxReadLen] = {};
    Common::SpiPort port(kSwitchDevice);
    if (!OpenDevice(port)) return 1;
    // Two transfers in one message keep chip select active between them.
    spi_ioc_transfer xfers[2] = {Transfer(command, nullptr, sizeof(command)), Transfer(nullptr, rx, len)};
    int ret = RunMessage(port, xfers, 2);
    // The bytes are copied even when the transfer fails, so `result` then gets rx's zeros wherever
    // the driver wrote nothing.
    std::memcpy(result, rx, len);
    return ret;
}
