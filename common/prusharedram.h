// The PRU-ICSS shared data RAM as the unit's "/dev/mem" shows it: a window
// mapped read-write and shared with the PRU firmware and every other
// mapping. The PRU interface (slow-SPI mailbox, encoders) and the display
// manager (remote-control words) each map their own window.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Physical place of the PRU-ICSS shared data RAM.
constexpr off_t kPruRamAddress = 0x4A310000;

// The remote-control address that the PRU firmware's remote words carry for a
// configured address: 6 stands for 7.
constexpr unsigned RemoteAddressForPru(unsigned address) { return address == 6 ? 7 : address; }

// A window onto the PRU shared RAM through the unit's "/dev/mem".
struct PruRamMapping {
    int fd = -1;
    volatile uint8_t* base = nullptr;
    size_t size = 0;
};

// Maps the first `size` bytes of the PRU shared RAM read-write, shared with
// the PRU and every other mapping. Off the unit only $AMP_ROOT/dev/mem is
// opened, never the host's own. On failure logs at error level and throws
// std::runtime_error with "Couldn't open /dev/mem??" or "Couldn't memory map
// pru shared region"; nothing stays open then.
PruRamMapping MapPruSharedRam(size_t size);
// Unmaps and closes; the mapping is empty afterwards.
void UnmapPruSharedRam(PruRamMapping& mapping);
