#include "preamp/core/signal_handler.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/logger/log.h"
#include "preamp/core/ampsubsystemmanager.h"

QLOG_SOURCE("signal_handler.cpp");

namespace amp {

namespace {

const char* const signalNames[32] = {
    "INVALID SIGNAL", "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT",
    "SIGBUS",         "SIGFPE",  "SIGKILL",   "SIGUSR1", "SIGSEGV",   "SIGUSR2", "SIGPIPE",
    "SIGALRM",        "SIGTERM", "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",
    "SIGTTIN",        "SIGTTOU", "SIGURG",    "SIGXCPU", "SIGXFSZ",   "SIGVTALRM", "SIGPROF",
    "SIGWINCH",       "SIGIO",   "SIGPWR",    "SIGSYS"};

const char* SignalName(int signum) {
    return signum >= 0 && signum < 32 ? signalNames[signum] : signalNames[0];
}

// Registration order of the handled signals.
const int registeredSignals[] = {SIGILL,  SIGABRT, SIGQUIT, SIGSEGV, SIGTERM, SIGBUS, SIGHUP,
                                 SIGINT,  SIGFPE,  SIGPIPE, SIGSTKFLT, SIGURG, SIGXCPU, SIGXFSZ,
                                 SIGIO,   SIGPWR,  SIGSYS,  SIGALRM, SIGUSR1, SIGUSR2};

void SignalEntry(int signum) { SignalHandler::HandleSignal(signum); }

// Read inside the signal handler: plain function pointers, never locked.
std::atomic<void (*)()> usbInserted{nullptr};
std::atomic<void (*)()> usbRemoved{nullptr};

// Starts a registered scan on a detached thread; the handler returns at once.
void StartScan(const std::atomic<void (*)()>& scan) {
    if (void (*work)() = scan.load()) std::thread(work).detach();
}

}  // namespace

SignalHandler::SignalHandler() {
    memset(&previousAction, 0, sizeof(previousAction));
    memset(&action, 0, sizeof(action));
    RegisterSignals();
}

// The handlers stay installed after the object is gone.
SignalHandler::~SignalHandler() = default;

void SignalHandler::RegisterSignals() {
    action.sa_handler = &SignalEntry;
    action.sa_flags = SA_RESTART | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signum : registeredSignals) RegisterSignal(signum);
}

void SignalHandler::RegisterSignal(int signum) {
    if (sigaction(signum, &action, &previousAction) != 0) {
        QLOG_ERROR << "sigaction " << strerror(errno);
        QLOG_ERROR << "Couldn't setup signal handler for signum: " << signum << "("
                   << SignalName(signum) << ").";
    }
}

void SignalHandler::HandleSignal(int signum) {
    // A fatal signal ends the process: its first line must not wait for a
    // lock of the logger that the interrupted thread holds.
    if (signum != SIGUSR1 && signum != SIGUSR2) qx::logger::Logger::enterEmergencyMode();
    QLOG_INFO << "Got Signal #" << signum << "(" << SignalName(signum) << ")";
    if (signum == SIGUSR1) {
        QLOG_INFO << "USB Storage Device Inserted";
        StartScan(usbInserted);
        return;
    }
    if (signum == SIGUSR2) {
        QLOG_INFO << "USB Storage Device Removed";
        StartScan(usbRemoved);
        return;
    }
    AmpSubsystemManager::EmergencyShutdown();
}

void SignalHandler::SetUsbScans(void (*inserted)(), void (*removed)()) {
    usbInserted = inserted;
    usbRemoved = removed;
}

}  // namespace amp
