// The steps of the emergency shutdown (AmpSubsystemManager::EmergencyShutdown)
// that belong to layers above the core. Each layer registers its step when
// it starts; the shutdown logs every step's line and runs the registered
// step after it. A step runs inside a signal handler or a failing thread: it
// must not throw, wait for a lock or allocate more than it must.
#pragma once

namespace amp {

enum class EmergencyStep {
    kStopLua,      // after "Stopping Lua thread before quitting..."
    kCleanUpUpnp,  // after "Cleaning up UpnpSubsystem before quitting..."
};

// Replaces the step's action; nullptr leaves only the log line.
void SetEmergencyStep(EmergencyStep step, void (*action)());

}  // namespace amp
