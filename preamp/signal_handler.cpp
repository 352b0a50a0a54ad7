/*
 * Installs one process-wide handler for a fixed set of signals and routes each delivery. SIGUSR1
 * and SIGUSR2 start detached threads that scan for or drop USB storage devices, and every other
 * registered signal goes to AmpSubsystemManager::EmergencyShutdown. Constructing the object
 * installs the handlers. Static helpers print a libunwind stack walk, log a worker thread's
 * exception report and demangle C++ symbol names; they need no instance.
 */
#include "signal_handler.h"

#include <cxxabi.h>
#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ampsubsystemmanager.h"
#include "logger/log.h"
#include "usbmanager.h"

namespace amp {

namespace {

// Indexed by signal number with the Linux numbering, so entry 11 is "SIGSEGV"; entry 0 is also the
// fallback text for numbers outside the table.
const char* const signalNames[32] = {
    "INVALID SIGNAL", "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT",
    "SIGBUS",         "SIGFPE",  "SIGKILL",   "SIGUSR1", "SIGSEGV",   "SIGUSR2", "SIGPIPE",
    "SIGALRM",        "SIGTERM", "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",
    "SIGTTIN",        "SIGTTOU", "SIGURG",    "SIGXCPU", "SIGXFSZ",   "SIGVTALRM", "SIGPROF",
    "SIGWINCH",       "SIGIO",   "SIGPWR",    "SIGSYS"};

const char* SignalName(int signum) {
    // Bounds check first: a negative number or one from 32 up, such as a real-time signal, reads
    // entry 0 instead of past the array.
    return signum >= 0 && signum < 32 ? signalNames[signum] : signalNames[0];
}

// Registration order of the handled signals.
const int registeredSignals[] = {SIGILL,  SIGABRT, SIGQUIT, SIGSEGV, SIGTERM, SIGBUS, SIGHUP,
                                 SIGINT,  SIGFPE,  SIGPIPE, SIGSTKFLT, SIGURG, SIGXCPU, SIGXFSZ,
                                 SIGIO,   SIGPWR,  SIGSYS,  SIGALRM, SIGUSR1, SIGUSR2};

// Plain function used as sa_handler; it forwards every delivery to the static HandleSignal.
void SignalEntry(int signum) { SignalHandler::HandleSignal(signum); }

}  // namespace

// Both sigaction structs are zeroed so that fields RegisterSignals does not set (such as
// sa_sigaction or sa_restorer) hold no stack garbage when handed to sigaction.
SignalHandler::SignalHandler() {
    memset(&previousAction, 0, sizeof(previousAction));
    memset(&action, 0, sizeof(action));
    RegisterSignals();
}

// The handlers stay installed after the object is gone.
SignalHandler::~SignalHandler() = default;

void SignalHandler::RegisterSignals() {
    // SA_RESTART makes interrupted system calls resume rather than fail with EINTR. SA_NODEFER
    // leaves the signal unblocked inside its own handler, so a second fault during the shutdown
    // re-enters HandleSignal.
    action.sa_handler = &SignalEntry;
    action.sa_flags = SA_RESTART | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signum : registeredSignals) RegisterSignal(signum);
}

// A failed sigaction is only logged; registration of the remaining signals goes on.
void SignalHandler::RegisterSignal(int signum) {
    if (sigaction(signum, &action, &previousAction) != 0) {
        QLOG_ERROR << "sigaction " << strerror(errno);
        QLOG_ERROR << "Couldn't setup signal handler for signum: " << signum << "("
                   << SignalName(signum) << ").";
    }
}

// The two USB signals return after starting a detached thread, so the USB scan runs outside the
// signal context and the handler itself stays short.
void SignalHandler::HandleSignal(int signum) {
    QLOG_INFO << "Got Signal #" << signum << "(" << SignalName(signum) << ")";
    if (signum == SIGUSR1) {
        QLOG_INFO << "USB Storage Device Inserted";
        std::thread(&USBManager::GetConnectedUSBDevices).detach();
        return;
    }
    if (signum == SIGUSR2) {
        QLOG_INFO << "USB Storage Device Removed";
        std::thread(&USBManager::USBDeviceRemoved).detach();
        return;
    }
    // Every registered signal other than SIGUSR1 and SIGUSR2, including SIGINT and SIGTERM, ends
    // here.
    AmpSubsystemManager::EmergencyShutdown();
}

// unw_init_local starts at this function's own frame; each successful unw_step moves one frame
// outward until it returns 0 at the outermost frame or a negative value on error.
void SignalHandler::LogBacktrace() {
    unw_context_t context;
    unw_cursor_t cursor;
    unw_getcontext(&context);
    unw_init_local(&cursor, &context);
    int frame = 0;
    while (unw_step(&cursor) > 0) {
        char name[256];
        // Zeroed per frame so that a failed name lookup prints an empty symbol instead of the
        // previous frame's name.
        memset(name, 0, sizeof(name));
        unw_word_t offset = 0;
        unw_word_t ip = 0;
        unw_word_t sp = 0;
        if (unw_get_proc_name(&cursor, name, sizeof(name), &offset) != 0) offset = 0;
        unw_get_reg(&cursor, UNW_REG_IP, &ip);
        unw_get_reg(&cursor, UNW_REG_SP, &sp);
        // Written with printf and flushed, not through the logger, so the output reaches stdout
        // directly.
        printf("BT %d: IP:0x%lx SP:0x%lx OFFP:0x%lx symbol: %s\n", frame, static_cast<unsigned long>(ip),
               static_cast<unsigned long>(sp), static_cast<unsigned long>(offset), name);
        ++frame;
    }
    fflush(stdout);
}

void SignalHandler::HandleException(std::string thread, const std::string& type,
                                    const std::string& what) {
    QLOG_ERROR << thread << " caught an " << type << " exception! Shutting down... (what=\"" << what
               << "\")";
}

// __cxa_demangle allocates its result with malloc, hence the free. Any nonzero status, such as for
// a plain C name that is not mangled, returns the input unchanged.
std::string SignalHandler::util_demangle(std::string mangled) {
    int status = 0;
    char* readable = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status != 0 || readable == nullptr) return mangled;
    std::string result(readable);
    free(readable);
    return result;
}

}  // namespace amp
