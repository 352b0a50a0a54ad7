// Connects the UPnP layer to the layers below it, which reach it at run time:
// the settings model's room, room table, amplifiers, most recent error and
// room wake-up (each under the manager's UPnP subsystem's lock), the
// emergency shutdown's UPnP step. The application layer calls it before it
// creates the subsystems; repeating it changes nothing.
#pragma once

#include <chrono>

namespace amp {

void ConnectUpnpHooks();

// How long the emergency shutdown waits for the UPnP subsystem to stop.
constexpr std::chrono::milliseconds kEmergencyUpnpStopLimit{3000};

// The emergency shutdown's step: shuts the manager's UPnP subsystem down
// (peers hear its byebye) on a thread of its own and waits for that at most
// `limit`. A stop that does not end in time (the engine thread is the one
// that failed, or holds a lock the stop needs) is left behind with a line,
// so that the process still ends. No subsystem: nothing to do.
void ShutDownManagedUpnp(std::chrono::milliseconds limit = kEmergencyUpnpStopLimit);

}  // namespace amp
