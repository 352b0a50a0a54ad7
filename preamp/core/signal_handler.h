// Fatal signals end the process through the emergency shutdown; SIGUSR1 and
// SIGUSR2 report USB sticks and start the scans that the USB stick manager
// registered (SetUsbScans). A USB signal's handler only queues the request:
// a dispatcher thread, started with the first registration in a process,
// logs it and starts the scan.
#pragma once

#include <signal.h>

namespace amp {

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

    // The scans a USB signal starts, each on a detached thread of its own:
    // `inserted` on SIGUSR1, `removed` on SIGUSR2. Registered by the layer
    // that owns the USB stick manager; until then the signals are only
    // logged.
    static void SetUsbScans(void (*inserted)(), void (*removed)());

private:
    struct sigaction previousAction;
    struct sigaction action;
};

}  // namespace amp
