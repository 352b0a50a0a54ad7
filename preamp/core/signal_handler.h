// Fatal signals end the process through the emergency shutdown; SIGUSR1 and
// SIGUSR2 report USB sticks and start the scans that the USB stick manager's
// layer connected (ConnectUsbScans). A USB signal's handler only queues the request:
// a dispatcher thread, started with the first registration in a process,
// logs it and asks for the scan. Each kind of scan runs on one thread at a
// time: signals during a scan make one more scan of their kind. The
// handlers run on the thread's signal stack where it has one; a USB signal
// waits while a USB signal's handler runs, so a storm of them never nests.
#pragma once

#include <signal.h>

namespace Common {
class ToolStop;
}

namespace amp {

// The scans a USB signal starts, on a thread per kind (StopUsbScans ends
// them). Each runs its tools with `stop`, which StopUsbScans stops.
class UsbScans {
public:
    virtual void Inserted(const Common::ToolStop& stop) = 0;  // on SIGUSR1
    virtual void Removed(const Common::ToolStop& stop) = 0;   // on SIGUSR2

protected:
    ~UsbScans() = default;
};

class SignalHandler {
public:
    SignalHandler();
    virtual ~SignalHandler();
    SignalHandler(const SignalHandler&) = delete;
    SignalHandler& operator=(const SignalHandler&) = delete;

    // Throws std::system_error when the dispatcher thread cannot be started.
    void RegisterSignals();
    void RegisterSignal(int signum);
    static void HandleSignal(int signum);

    // Connected by the layer that owns the USB stick manager; until then the
    // USB signals are only logged.
    static void ConnectUsbScans(UsbScans* scans);

    // For the release of the subsystems that the scans use: drops the scans
    // asked for, stops those running (their tool under way is killed, and
    // each ends before its next device or tool), waits for their end, and
    // starts no more (a USB signal is then logged and skipped) until the
    // next RegisterSignals.
    static void StopUsbScans();

private:
    struct sigaction previousAction;
};

}  // namespace amp
