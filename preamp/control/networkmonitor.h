// The Ethernet switch chip behind /dev/spidev1.0: programmed once at
// construction, then polled every two seconds for a wake-on-LAN magic packet
// that takes the unit out of standby. Also the watchdog timer it holds.
#pragma once

#include <boost/signals2/signal.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "common/thread.h"
#include "common/timehelper.h"

namespace amp {

// Does nothing and is connected to nothing: no part of the unit consumes the
// watchdog's firing.
void watchdogTimeout();

// A periodic timer with a thread of its own. Each elapsed period raises
// `expired` on the worker thread, unless the wall clock jumped by a day or
// more during the wait (a clock set from the network must not fire it).
class timer {
public:
    timer();
    virtual ~timer();
    timer(const timer&) = delete;
    timer& operator=(const timer&) = delete;

    // Starts (or restarts, so the countdown begins again) the worker when
    // the period is above 0. Not to be called from a slot of `expired`.
    void start();
    void stop();
    // A running timer is restarted so that the new period applies at once.
    void set_period(int ms);
    int period();
    bool running();

    struct timer_worker {
        timer* owner;
        void operator()();
    };

    boost::signals2::signal<void()> expired;

private:
    void Work();

    // The worker reads period_ without the mutex: the period only changes
    // while no worker thread exists (set_period stops it first).
    int period_ = 0;         // guarded by mutex_
    bool running_ = false;   // guarded by mutex_
    boost::mutex mutex_;
    boost::thread worker_;   // guarded by mutex_
};

class NetworkMonitor : public Common::Thread {
public:
    NetworkMonitor();
    ~NetworkMonitor() override;

    // Each access opens the device, does one transfer and closes it again.
    // Results: the transfer's (negative on failure), or 1 when the device
    // cannot be opened.
    int SpiWrite(unsigned short reg, unsigned char value);
    int SpiRead(unsigned short reg, unsigned short len, unsigned char* data);

    void ConfigureNetworkSwitch();
    void RunLoop() override;

    void Lock();
    void Unlock();

    void SetMagicPacket(bool value);
    bool GetMagicPacket();
    bool PCWakeOnLan(const char* path);

private:
    void PollPort(unsigned char port);
    void LogSwitchMac(const char* what);

    timer watchdog;
    TimedPThreadMutex mutex;  // "netmon": every access to the switch's SPI device
    // Both flags are touched only on the monitor thread (and the constructor).
    bool resetWatchdog = false;
    bool magicPacket = false;
};

}  // namespace amp
