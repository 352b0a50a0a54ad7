// Register model of the Ethernet switch chip behind /dev/spidev1.0. It
// decodes the chip's frames (16-bit command word: operation 010 write or 011
// read in bits 15..13, register in bits 12..1), keeps the register values and
// the indirect tables behind registers 110, 111 and 160, answers reads and
// records every register write in order.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/spichipserver.h"

namespace qsim {

struct SwitchRegisterWrite {
    uint16_t reg;
    uint8_t value;
    bool operator==(const SwitchRegisterWrite& o) const { return reg == o.reg && value == o.value; }
};

class SwitchChip {
public:
    static constexpr uint16_t kRegIndirectControl = 110;
    static constexpr uint16_t kRegIndirectAddress = 111;
    static constexpr uint16_t kRegIndirectData = 160;
    static constexpr uint16_t kRegInterruptStatus = 124;
    static constexpr uint16_t kRegInterruptEnable = 125;

    SwitchChip();

    // One chip-select frame in, the bytes clocked back out (same length).
    SpiFrame Answer(const SpiFrame& frame);
    // The answer function for a SpiChipServer serving this chip.
    SpiChipServer::Answer Server();

    // Direct access for tests and the simulation; not recorded as writes.
    uint8_t Register(uint16_t reg) const;
    void SetRegister(uint16_t reg, uint8_t value);
    // `control` as written for an indirect write (bit 4 clear).
    uint8_t Indirect(uint8_t control, uint8_t address) const;
    void SetIndirect(uint8_t control, uint8_t address, uint8_t value);

    std::vector<SwitchRegisterWrite> Writes() const;
    void ClearWrites();

    // A magic packet received on port 1 to 4: sets the port's wake-event
    // status and, when enabled, its interrupt status bit. False (nothing
    // changes) when detection is not enabled on that port.
    bool RaiseMagicPacket(int port);
    // The PME output: enabled and some port holds a wake event.
    bool PmeAsserted() const;

private:
    void WriteRegister(uint16_t reg, uint8_t value);  // caller holds mux_
    uint8_t ReadRegister(uint16_t reg) const;         // caller holds mux_
    static size_t IndirectKey(uint8_t control, uint8_t address);

    mutable std::mutex mux_;
    std::vector<uint8_t> registers_;            // guarded by mux_
    std::vector<uint8_t> indirect_;             // guarded by mux_
    std::vector<SwitchRegisterWrite> writes_;   // guarded by mux_
};

}  // namespace qsim
