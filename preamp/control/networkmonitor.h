// The Ethernet switch chip behind /dev/spidev1.0: programmed once at
// construction, then polled every two seconds for a wake-on-LAN magic packet
// that takes the unit out of standby. Also the watchdog timer it holds.
// A stop ends the pause between two polls at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/thread.h"
#include "common/timehelper.h"
#include "preamp/control/watchdogtimer.h"

namespace amp {

class NetworkMonitor : public Common::Thread {
public:
    static constexpr std::chrono::milliseconds kPollPeriod{2000};

    // pollPeriod: the pause between two polls (a test lengthens it to see the
    // stop end it).
    explicit NetworkMonitor(std::chrono::milliseconds pollPeriod = kPollPeriod);
    ~NetworkMonitor() override;

    // Each access opens the device, does one transfer and closes it again.
    // Results: the transfer's (negative on failure), or 1 when the device
    // cannot be opened.
    int SpiWrite(unsigned short reg, unsigned char value);
    int SpiRead(unsigned short reg, unsigned short len, unsigned char* data);

    void ConfigureNetworkSwitch();
    void RunLoop() override;
    // Wakes the loop from its pause, then joins it.
    void StopRunning() override;

    // The switch's SPI lock, held through Common::ScopedLock.
    void Lock(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
              int line = __builtin_LINE());
    void Unlock();

    void SetMagicPacket(bool value);
    bool GetMagicPacket();
    bool PCWakeOnLan(const char* path);

private:
    void PollPort(unsigned char port);
    void LogSwitchMac(const char* what);

    const std::chrono::milliseconds pollPeriod;
    timer watchdog;
    TimedPThreadMutex mutex;  // "netmon": every access to the switch's SPI device
    // Both flags are touched only on the monitor thread (and the constructor).
    bool resetWatchdog = false;
    bool magicPacket = false;
    // The pause between polls: the stop clears keepRunning under pauseMutex
    // and wakes it, so that no stop falls between its check and its wait.
    std::mutex pauseMutex;
    std::condition_variable pauseEnd;
};

}  // namespace amp
