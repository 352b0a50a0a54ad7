#include "preamp/core/emergencyshutdown.h"

#include <SDL/SDL.h>

#include <atomic>
#include <cstdlib>

#include "common/backtrace.h"
#include "common/thread.h"
#include "preamp/core/ampsubsystemmanager.h"

// Part of the subsystem manager: its lines keep the manager's name.
QLOG_SOURCE("ampsubsystemmanager.cpp");

namespace amp {

namespace {

// Set by the first emergency shutdown and never cleared.
std::atomic<bool> emergencyShutdownRunning(false);

std::atomic<void (*)()> stopLua{nullptr};
std::atomic<void (*)()> cleanUpUpnp{nullptr};

void Run(const std::atomic<void (*)()>& step) {
    if (void (*action)() = step.load()) action();
}

}  // namespace

void SetEmergencyStep(EmergencyStep step, void (*action)()) {
    switch (step) {
        case EmergencyStep::kStopLua:
            stopLua = action;
            break;
        case EmergencyStep::kCleanUpUpnp:
            cleanUpUpnp = action;
            break;
    }
}

void AmpSubsystemManager::EmergencyShutdown() {
    if (emergencyShutdownRunning.exchange(true)) {
        Common::LogBacktrace();
        QLOG_ERROR << "EmergencyShutdown called again, exiting";
        exit(-1);
    }
    QLOG_ERROR << "Emergency shutdown backtrace:";
    Common::LogBacktrace();

    QLOG_WARN << "Stopping Lua thread before quitting...";
    Run(stopLua);
    // Whatever opened the display, it is closed here.
    QLOG_WARN << "Stopping SDL before quitting...";
    SDL_Quit();
    QLOG_WARN << "Cleaning up UpnpSubsystem before quitting...";
    Run(cleanUpUpnp);

    SetStopFlag();
    QLOG_WARN << "About to exit.";
    exit(-69);
}

}  // namespace amp

namespace Common {

void CorvinaThreadTraits::ExceptionEscaped() { amp::AmpSubsystemManager::EmergencyShutdown(); }

void CorvinaThreadTraits::DestroyedWhileRunning() { amp::AmpSubsystemManager::EmergencyShutdown(); }

}  // namespace Common
