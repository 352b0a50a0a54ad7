/*
 * Models the switch chip's register file behind SPI frames. Answer decodes a frame's operation and
 * starting register, then, holding mux_, writes or reads one register per data byte through
 * WriteRegister and ReadRegister. A write to the indirect data register lands in a 65536-byte
 * table keyed by the control and address registers. The test accessors take the same mutex but
 * bypass the write log, and RaiseMagicPacket and PmeAsserted model wake events kept in that table.
 */
#include "sim/switchchip.h"

namespace qsim {

namespace {

const uint16_t kRegCount = 4096;  // 12-bit register number
const uint8_t kOpWrite = 2;
const uint8_t kOpRead = 3;
// This bit of the control register selects an indirect read. It is masked out of the table key, so
// a read and a write reach the same cell.
const uint8_t kIndirectRead = 0x10;
// Compared with the top three control bits. The low four bits of the control byte give the port.
const uint8_t kPortTable = 0x80;
const uint8_t kAddrMagicEnable = 0x07;
const uint8_t kAddrWakeStatus = 0x03;  // port 0: PME output control
const uint8_t kMagicPacket = 0x04;
const uint8_t kPmeEnable = 0x02;

}  // namespace

SwitchChip::SwitchChip() : registers_(kRegCount, 0), indirect_(256 * 256, 0) {}

// The key is the control byte without the read bit, shifted up 8 and ORed with the address. For
// example, control 0x91 with address 0x03 gives 0x8103, the same key as write control 0x81.
size_t SwitchChip::IndirectKey(uint8_t control, uint8_t address) {
    return (static_cast<size_t>(control & ~kIndirectRead & 0xFF) << 8) | address;
}

SpiFrame SwitchChip::Answer(const SpiFrame& frame) {
    SpiFrame reply(frame.size(), 0);
    // A frame shorter than two bytes carries no command and gets an all-zero reply.
    if (frame.size() < 2) return reply;
    const uint8_t op = frame[0] >> 5;
    // For example, bytes 0x60 0xDC give op 3 (read) and register (0 << 7) | 0x6E = 110, the
    // indirect control register.
    const uint16_t reg = static_cast<uint16_t>(((frame[0] & 0x1F) << 7) | (frame[1] >> 1));
    std::lock_guard<std::mutex> g(mux_);
    for (size_t i = 2; i < frame.size(); ++i) {
        // Each data byte goes to the next register, wrapping past 4095 to 0. The reply bytes under
        // the two command bytes stay 0, and any other operation leaves the whole reply zero.
        const uint16_t r = static_cast<uint16_t>((reg + i - 2) % kRegCount);
        if (op == kOpWrite)
            WriteRegister(r, frame[i]);
        else if (op == kOpRead)
            reply[i] = ReadRegister(r);
    }
    return reply;
}

SpiChipServer::Answer SwitchChip::Server() {
    return [this](const SpiFrame& frame) { return Answer(frame); };
}

void SwitchChip::WriteRegister(uint16_t reg, uint8_t value) {
    // Every write is logged before it is applied, including writes that only clear bits.
    writes_.push_back({reg, value});
    if (reg == kRegInterruptStatus) {
        registers_[reg] &= static_cast<uint8_t>(~value);  // cleared by writing ones
        return;
    }
    registers_[reg] = value;
    const uint8_t control = registers_[kRegIndirectControl];
    // Only data-register writes with the read bit clear reach the table. The cell is chosen by the
    // control and address registers as they stand now, so those must be written first.
    if (reg != kRegIndirectData || (control & kIndirectRead)) return;
    uint8_t& cell = indirect_[IndirectKey(control, registers_[kRegIndirectAddress])];
    const uint8_t port = control & 0x0F;
    // The wake-status address is write-one-to-clear only on ports 1 to 4. Port 0's same address is
    // stored as written.
    if ((control & 0xE0) == kPortTable && port >= 1 && port <= 4 &&
        registers_[kRegIndirectAddress] == kAddrWakeStatus)
        cell &= static_cast<uint8_t>(~value);  // wake events clear by writing ones
    else
        cell = value;
}

uint8_t SwitchChip::ReadRegister(uint16_t reg) const {
    const uint8_t control = registers_[kRegIndirectControl];
    // Register 160 read with the read bit clear returns the plain register, not the table.
    if (reg == kRegIndirectData && (control & kIndirectRead))
        return indirect_[IndirectKey(control, registers_[kRegIndirectAddress])];
    return registers_[reg];
}

uint8_t SwitchChip::Register(uint16_t reg) const {
    std::lock_guard<std::mutex> g(mux_);
    // .at throws std::out_of_range for registers above 4095, whereas Answer wraps instead.
    return registers_.at(reg);
}

void SwitchChip::SetRegister(uint16_t reg, uint8_t value) {
    std::lock_guard<std::mutex> g(mux_);
    registers_.at(reg) = value;
}

uint8_t SwitchChip::Indirect(uint8_t control, uint8_t address) const {
    std::lock_guard<std::mutex> g(mux_);
    return indirect_[IndirectKey(control, address)];
}

void SwitchChip::SetIndirect(uint8_t control, uint8_t address, uint8_t value) {
    std::lock_guard<std::mutex> g(mux_);
    indirect_[IndirectKey(control, address)] = value;
}

std::vector<SwitchRegisterWrite> SwitchChip::Writes() const {
    std::lock_guard<std::mutex> g(mux_);
    return writes_;
}

void SwitchChip::ClearWrites() {
    std::lock_guard<std::mutex> g(mux_);
    writes_.clear();
}

// For example, port 2 uses control 0x82. The magic-enable cell must hold bit 0x04; then bit 0x04
// is set in its wake-status cell, and interrupt bit 0x02 is set only if the enable register has
// it.
bool SwitchChip::RaiseMagicPacket(int port) {
    if (port < 1 || port > 4) return false;
    std::lock_guard<std::mutex> g(mux_);
    const uint8_t control = static_cast<uint8_t>(kPortTable + port);
    if (!(indirect_[IndirectKey(control, kAddrMagicEnable)] & kMagicPacket)) return false;
    indirect_[IndirectKey(control, kAddrWakeStatus)] |= kMagicPacket;
    const uint8_t bit = static_cast<uint8_t>(1 << (port - 1));
    if (registers_[kRegInterruptEnable] & bit) registers_[kRegInterruptStatus] |= bit;
    return true;
}

bool SwitchChip::PmeAsserted() const {
    std::lock_guard<std::mutex> g(mux_);
    // Port 0's wake-status cell carries the PME enable bit. Wake events stay until cleared by
    // writing ones through Answer or by SetIndirect.
    if (!(indirect_[IndirectKey(kPortTable, kAddrWakeStatus)] & kPmeEnable)) return false;
    for (int port = 1; port <= 4; ++port)
        if (indirect_[IndirectKey(static_cast<uint8_t>(kPortTable + port), kAddrWakeStatus)] & kMagicPacket)
            return true;
    return false;
}

}  // namespace qsim
