#include "preamp/core/emergencyshutdown.h"

#include <SDL/SDL.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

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

// The shutdown may have interrupted a thread inside the allocator, a
// library or a step's own lock, and exit() runs every exit handler and static
// destructor of the process, any of which may wait for such a lock for ever.
// The process ends with its status regardless, at the latest this long after
// the shutdown began.
std::atomic<int> exitStatus{0};
constexpr unsigned kShutdownLimitSec = 5;

void ExitNow(int) { _exit(exitStatus.load()); }

void EndAtTheLatestWith(int status) {
    exitStatus = status;
    struct sigaction action = {};
    action.sa_handler = &ExitNow;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    alarm(kShutdownLimitSec);
}

}  // namespace

void ConnectEmergencyLuaStop(EmergencyLuaStop* step) { luaStop.Connect(step); }

void ConnectEmergencyUpnpCleanUp(EmergencyUpnpCleanUp* step) { upnpCleanUp.Connect(step); }

void AmpSubsystemManager::EmergencyShutdown() {
    // From here on no log statement waits for a lock that the thread this
    // may have interrupted holds.
    qx::logger::Logger::enterEmergencyMode();
    if (emergencyShutdownRunning.exchange(true)) {
        EndAtTheLatestWith(-1);
        Common::LogBacktrace();
        QLOG_ERROR << "EmergencyShutdown called again, exiting";
        exit(-1);
    }
    EndAtTheLatestWith(-69);
    QLOG_ERROR << "Emergency shutdown backtrace:";
    Common::LogBacktrace();

    QLOG_WARN << "Stopping Lua thread before quitting...";
    if (EmergencyLuaStop* step = luaStop.Get()) step->StopLua();
    // Whatever opened the display, it is closed here.
    QLOG_WARN << "Stopping SDL before quitting...";
    SDL_Quit();
    QLOG_WARN << "Cleaning up UpnpSubsystem before quitting...";
    if (EmergencyUpnpCleanUp* step = upnpCleanUp.Get()) step->CleanUpUpnp();

    SetStopFlag();
    QLOG_WARN << "About to exit.";
    exit(-69);
}

}  // namespace amp

namespace Common {

void CorvinaThreadTraits::ExceptionEscaped() { amp::AmpSubsystemManager::EmergencyShutdown(); }

void CorvinaThreadTraits::DestroyedWhileRunning() { amp::AmpSubsystemManager::EmergencyShutdown(); }

}  // namespace Common
