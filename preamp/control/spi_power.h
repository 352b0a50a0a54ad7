// The one-byte power register behind /dev/spidev1.1 and the audio-box power
// line (GPIO 49), switched with the PRU's attenuator sequences around it.
#pragma once

#include "common/timehelper.h"

class PruInterface;

namespace amp {

// Serialises every power register write in the process, retries included.
extern TimedPThreadMutex spi_access_mutex;

// The lock as a pair of calls for code outside this module; write_power_register
// holds it through Common::ScopedLock.
void lock_spi_mutex();
void unlock_spi_mutex();

// Writes the byte, retrying the open and the transfer every 1 ms until they
// succeed. Always returns 0.
int write_power_register(char value);

// The work of PreampSetting::SetAudioBoxPower: on sets the line to 0, waits
// 25 ms and runs PowerUp; off runs PowerDown, then sets the line to 1. With
// no PRU interface (`pru` null) only the line is switched.
void SetAudioBoxPower(bool on, PruInterface* pru);

}  // namespace amp
