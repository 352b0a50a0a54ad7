#include "preamp/core/emergencyshutdown.h"

#include <SDL/SDL.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "common/backtrace.h"
#include "common/hookslot.h"
#include "common/logger/log.h"
#include "common/logger/logsources.h"
#include "common/thread.h"
#include "preamp/core/ampsubsystemmanager.h"

// Part of the subsystem manager: its lines keep the manager's name.
QLOG_SOURCE(qx::logger::sources::kAmpSubsystemManager);

namespace amp {

namespace {

// Set by the first emergency shutdown and never cleared.
std::atomic<bool> emergencyShutdownRunning(false);

Common::HookSlot<EmergencyLuaStop> luaStop;
Common::HookSlot<EmergencyUpnpCleanUp> upnpCleanUp;

// Set by the first call that comes back here while the first shutdown runs.
std::atomic<bool> reentered(false);

// The first shutdown's backtrace walks a stack that may be what failed (an
// overflow, a corrupted frame): a fault in the walk ends the backtrace, not
// the shutdown.
sigjmp_buf backtraceEscape;
std::atomic<bool> inBacktrace(false);
std::atomic<pthread_t> backtraceThread{};

// The shutdown may have interrupted a thread inside the allocator, a
// library or a step's own lock, and any step may wait for such a lock for
// ever. The process ends regardless, at the latest this long after the first
// fatal signal or shutdown began: the alarm is armed once, and a call that
// comes back only changes the status it ends with.
std::atomic<int> exitStatus{-69};
constexpr unsigned kShutdownLimitSec = 5;

void ExitNow(int) { _exit(exitStatus.load()); }

std::atomic<bool> exitAlarmArmed(false);

}  // namespace

void ArmEmergencyExitAlarm() noexcept {
    if (exitAlarmArmed.exchange(true)) return;
    struct sigaction action = {};
    action.sa_handler = &ExitNow;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    alarm(kShutdownLimitSec);
}

namespace {

// Other threads (Python's, the Lua thread, libraries') still run and call
// into objects that exit()'s static destructors would free under them: the
// process ends without them. The log and the backtrace are written line by
// line and need no flush; what others left in the standard output's stream
// goes out if no thread holds it.
[[noreturn]] void EndProcess(int status) {
    exitStatus = status;
    if (ftrylockfile(stdout) == 0) fflush_unlocked(stdout);
    _exit(status);
}

}  // namespace

void ConnectEmergencyLuaStop(EmergencyLuaStop* step) { luaStop.Connect(step); }

void ConnectEmergencyUpnpCleanUp(EmergencyUpnpCleanUp* step) { upnpCleanUp.Connect(step); }

void AmpSubsystemManager::EmergencyShutdown() {
    // From here on no log statement waits for a lock that the thread this
    // may have interrupted holds.
    qx::logger::Logger::enterEmergencyMode();
    if (emergencyShutdownRunning.exchange(true)) {
        if (inBacktrace && pthread_equal(backtraceThread.load(), pthread_self())) siglongjmp(backtraceEscape, 1);
        exitStatus = -1;
        // A backtrace or line that faults comes back here once more: it ends at once.
        if (!reentered.exchange(true)) {
            Common::LogBacktrace();
            QLOG_ERROR << "EmergencyShutdown called again, exiting";
        }
        EndProcess(-1);
    }
    ArmEmergencyExitAlarm();
    QLOG_ERROR << "Emergency shutdown backtrace:";
    // Here, not in a helper: the backtrace begins in this function.
    backtraceThread = pthread_self();
    if (sigsetjmp(backtraceEscape, 1) == 0) {
        inBacktrace = true;
        Common::LogBacktrace();
    } else {
        QLOG_ERROR << "Emergency shutdown backtrace cut short: walking the stack faulted";
    }
    inBacktrace = false;

    QLOG_WARN << "Stopping Lua thread before quitting...";
    if (EmergencyLuaStop* step = luaStop.Get()) step->StopLua();
    // Whatever opened the display, it is closed here.
    QLOG_WARN << "Stopping SDL before quitting...";
    SDL_Quit();
    QLOG_WARN << "Cleaning up UpnpSubsystem before quitting...";
    if (EmergencyUpnpCleanUp* step = upnpCleanUp.Get()) step->CleanUpUpnp();

    SetStopFlag();
    QLOG_WARN << "About to exit.";
    EndProcess(-69);
}

}  // namespace amp

namespace Common {

void CorvinaThreadTraits::ExceptionEscaped() { amp::AmpSubsystemManager::EmergencyShutdown(); }

void CorvinaThreadTraits::DestroyedWhileRunning() { amp::AmpSubsystemManager::EmergencyShutdown(); }

}  // namespace Common
