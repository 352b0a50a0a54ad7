#include "preamp/core/signal_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

#include "common/hookslot.h"
#include "common/logger/log.h"
#include "common/logger/logsources.h"
#include "common/thread.h"
#include "common/threadfailure.h"
#include "common/toolrunner.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/core/emergencyshutdown.h"

QLOG_SOURCE(qx::logger::sources::kSignalHandler);

namespace amp {

namespace {

const char* const signalNames[32] = {
    "INVALID SIGNAL", "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",         "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT",      "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU",        "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS"};

const char* SignalName(int signum) {
    return signum >= 0 && signum < 32 ? signalNames[signum] : signalNames[0];
}

// Registration order of the handled signals.
const int registeredSignals[] = {SIGILL, SIGABRT, SIGQUIT, SIGSEGV,   SIGTERM, SIGBUS,  SIGHUP,
                                 SIGINT, SIGFPE,  SIGPIPE, SIGSTKFLT, SIGURG,  SIGXCPU, SIGXFSZ,
                                 SIGIO,  SIGPWR,  SIGSYS,  SIGALRM,   SIGUSR1, SIGUSR2};

void SignalEntry(int signum) { SignalHandler::HandleSignal(signum); }

Common::HookSlot<UsbScans> usbScans;

// A USB signal may interrupt a thread that holds the logger's, malloc's or
// the time zone's lock, so its handler only writes the signal number into
// this pipe; the dispatcher thread reads it, logs and starts the scan.
// Both are made once per process: a forked child makes its own.
std::atomic<int> requestPipe{-1};  // write end, non-blocking
std::atomic<pid_t> dispatcherProcess{0};

// At most one thread per kind of scan: signals that come while a scan of
// their kind runs ask for one more pass, however many they are.
struct ScanWorker {
    using Scan = void (UsbScans::*)(const Common::ToolStop&);
    explicit ScanWorker(Scan scan) : scan(scan) {}
    const Scan scan;
    bool pending = false;          // a pass is asked for; guarded by scanMutex
    bool running = false;          // its thread has not taken its last look; guarded by scanMutex
    Common::StartedThread thread;  // guarded by scanMutex
};

std::mutex scanMutex;
std::condition_variable scanEnded;
bool scansStopped = false;  // the subsystems are going: no scan starts; guarded by scanMutex
// Stopped with scansStopped: ends the running scans at once rather than after
// every tool of their pass has had its deadline.
Common::ToolStop scanStop;
ScanWorker insertionScans(&UsbScans::Inserted);
ScanWorker removalScans(&UsbScans::Removed);

void RunScans(ScanWorker& worker, UsbScans& scans) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(scanMutex);
            if (!worker.pending || scansStopped) {
                worker.running = false;
                scanEnded.notify_all();
                return;
            }
            worker.pending = false;
        }
        (scans.*worker.scan)(scanStop);
    }
}

// Throws std::system_error when the scan's thread cannot be started; the
// pass stays asked for.
void AskForScan(ScanWorker& worker) {
    UsbScans* scans = usbScans.Get();
    if (scans == nullptr) return;
    std::lock_guard<std::mutex> lock(scanMutex);
    if (scansStopped) {
        QLOG_WARN << "The subsystems are released, USB scan skipped.";
        return;
    }
    worker.pending = true;
    if (worker.running) return;
    if (worker.thread.joinable()) worker.thread.join();  // it has taken its last look
    worker.thread =
        Common::StartThread(Common::stack::kWorker, [&worker, scans] { RunScans(worker, *scans); });
    worker.running = true;
}

void ReportUsbSignal(int signum) {
    QLOG_INFO << "Got Signal #" << signum << "(" << SignalName(signum) << ")";
    if (signum == SIGUSR1) {
        QLOG_INFO << "USB Storage Device Inserted";
        AskForScan(insertionScans);
    } else {
        QLOG_INFO << "USB Storage Device Removed";
        AskForScan(removalScans);
    }
}

void DispatchUsbSignals(int readEnd) {
    for (;;) {
        unsigned char signum = 0;
        ssize_t n = read(readEnd, &signum, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the write end is never closed
        try {
            ReportUsbSignal(signum);
        } catch (...) {
            Common::ReportThreadFailure("USB signal dispatcher");
        }
    }
}

// Throws std::system_error when the pipe or the thread cannot be made.
void StartUsbDispatcher() {
    static std::mutex starting;
    std::lock_guard<std::mutex> lock(starting);
    if (dispatcherProcess == getpid()) return;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "USB signal pipe");
    fcntl(ends[1], F_SETFL, O_NONBLOCK);  // a full pipe drops a request, never blocks the handler
    try {
        const int readEnd = ends[0];
        Common::StartThread(Common::stack::kWorker, [readEnd] { DispatchUsbSignals(readEnd); }).detach();
    } catch (...) {
        close(ends[0]);
        close(ends[1]);
        throw;
    }
    // A forked child's inherited ends stay open: its other threads did not
    // survive the fork, but a handler may still be about to write.
    requestPipe = ends[1];
    dispatcherProcess = getpid();
}

// Async-signal-safe: one write, errno kept for the interrupted code.
void RequestUsbScan(int signum) {
    if (dispatcherProcess != getpid()) return;  // inherited from a parent: its dispatcher is not ours
    const int saved = errno;
    const unsigned char request = static_cast<unsigned char>(signum);
    ssize_t ignored = write(requestPipe, &request, 1);
    (void)ignored;
    errno = saved;
}

}  // namespace

SignalHandler::SignalHandler() {
    memset(&previousAction, 0, sizeof(previousAction));
    RegisterSignals();
}

// The handlers stay installed after the object is gone.
SignalHandler::~SignalHandler() = default;

void SignalHandler::RegisterSignals() {
    StartUsbDispatcher();
    {
        std::lock_guard<std::mutex> lock(scanMutex);
        scansStopped = false;
        scanStop.Reset();
    }
    for (int signum : registeredSignals) RegisterSignal(signum);
}

void SignalHandler::RegisterSignal(int signum) {
    struct sigaction action {};
    action.sa_handler = &SignalEntry;
    // On the thread's signal stack where it has one: a thread whose own
    // stack overflowed still reaches the emergency shutdown.
    action.sa_flags = SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (signum == SIGUSR1 || signum == SIGUSR2) {
        // A USB signal waits for the USB handler under way: let in, a storm
        // nests handlers until the signal stack is full, and the kernel then
        // ends the process with SIGSEGV, past every handler.
        sigaddset(&action.sa_mask, SIGUSR1);
        sigaddset(&action.sa_mask, SIGUSR2);
    } else {
        action.sa_flags |= SA_NODEFER;  // a fatal signal during the emergency shutdown re-enters it
    }
    if (sigaction(signum, &action, &previousAction) != 0) {
        QLOG_ERROR << "sigaction " << strerror(errno);
        QLOG_ERROR << "Couldn't setup signal handler for signum: " << signum << "(" << SignalName(signum)
                   << ").";
    }
}

void SignalHandler::HandleSignal(int signum) {
    if (signum == SIGUSR1 || signum == SIGUSR2) return RequestUsbScan(signum);
    // A fatal signal ends the process, within the shutdown's limit from here
    // on: its first line must not wait for a lock of the logger that the
    // interrupted thread holds.
    ArmEmergencyExitAlarm();
    qx::logger::Logger::enterEmergencyMode();
    QLOG_INFO << "Got Signal #" << signum << "(" << SignalName(signum) << ")";
    AmpSubsystemManager::EmergencyShutdown();
}

void SignalHandler::ConnectUsbScans(UsbScans* scans) { usbScans.Connect(scans); }

void SignalHandler::StopUsbScans() {
    std::unique_lock<std::mutex> lock(scanMutex);
    scansStopped = true;
    scanStop.Stop();
    insertionScans.pending = removalScans.pending = false;
    scanEnded.wait(lock, [] { return !insertionScans.running && !removalScans.running; });
    for (ScanWorker* worker : {&insertionScans, &removalScans})
        if (worker->thread.joinable()) worker->thread.join();
}

}  // namespace amp
