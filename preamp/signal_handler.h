// Fatal signals end the process through the emergency shutdown; SIGUSR1 and
// SIGUSR2 report USB sticks. Also the backtrace printer and the report of a
// worker thread that ends on an exception.
#pragma once

#include <signal.h>

#include <string>

namespace amp {

class SignalHandler {
public:
    SignalHandler();
    virtual ~SignalHandler();
    SignalHandler(const SignalHandler&) = delete;
    SignalHandler& operator=(const SignalHandler&) = delete;

    void RegisterSignals();
    void RegisterSignal(int signum);
    static void HandleSignal(int signum);

    // Prints the calling thread's stack on the standard output, frame 0
    // being the caller.
    static void LogBacktrace();
    // Logs that `thread` caught an exception and is about to end; returns.
    static void HandleException(std::string thread, const std::string& type,
                                const std::string& what);
    static std::string util_demangle(std::string mangled);

private:
    struct sigaction previousAction;
    struct sigaction action;
};

}  // namespace amp
