// The steps of the emergency shutdown (AmpSubsystemManager::EmergencyShutdown)
// that belong to layers above the core, one hook family each because two
// layers connect them independently. The shutdown logs every step's line and
// runs the connected step after it; unconnected, only the line. A step runs
// inside a signal handler or a failing thread: it must not throw, wait for a
// lock or allocate more than it must.
#pragma once

namespace amp {

// Runs after "Stopping Lua thread before quitting...", before SDL is shut
// down: it stops the Lua thread's drawing, waiting a bounded moment for a
// drawing call under way. The Lua layer connects its step when the library
// is loaded, so that a shutdown before the subsystems exist still stops the
// Lua thread.
class EmergencyLuaStop {
public:
    virtual void StopLua() noexcept = 0;

protected:
    ~EmergencyLuaStop() = default;
};

// Runs after "Cleaning up UpnpSubsystem before quitting..."; connected by the
// UPnP layer (ConnectUpnpHooks).
class EmergencyUpnpCleanUp {
public:
    virtual void CleanUpUpnp() noexcept = 0;

protected:
    ~EmergencyUpnpCleanUp() = default;
};

// Gives the ending process at most the emergency shutdown's limit, from now
// on: then it ends with the shutdown's status, whatever still holds it. Only
// the first call counts; async-signal-safe. A fatal signal's handler calls it
// before anything else, since even its first line may be held up (a full
// standard output, a lock of the interrupted thread's that the runtime takes).
void ArmEmergencyExitAlarm() noexcept;

// Replace the connected step; nullptr disconnects. The step outlives every
// use (static storage).
void ConnectEmergencyLuaStop(EmergencyLuaStop* step);
void ConnectEmergencyUpnpCleanUp(EmergencyUpnpCleanUp* step);

}  // namespace amp
