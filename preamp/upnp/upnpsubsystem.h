// The unit on the network of the maker's amplifiers: one UPnP engine that
// publishes this unit's device (QuellonNetDevice) and runs one control point,
// whose listener (PreampNetController) keeps the room table and the
// amplifiers' error book. The rest of the system reaches that state only
// through this class: the settings model (its UPnP hooks, upnphooks.h) and
// the Python module.
//
// The engine starts in the constructor; there is no separate start call.
// Several instances may live in one process (the manager's and Python's
// own): each has an engine, a device and a control point of its own, and
// they share the process's one engine thread, so stopping one leaves the
// others working.
//
// Configuration (main configuration): "upnp_friendly_name" (default
// "Quellon Amplifiers 8416"), "upnp_uuid" (empty: a new random UUID at every
// start; the configured text is what the settings model receives), and
// "product_room", written by SetRoom.
//
// Locks, outermost first: main configuration, settings model, this
// subsystem's lock ("UpnpSubsystem", 8000 ms, recursive), the control point's
// lock. The subsystem's lock guards its fields; the room table and the book
// are guarded by the control point's lock. Methods marked "caller holds the
// lock" check it (std::logic_error). StartUp and Shutdown take no lock: the
// constructor, the destructor and the emergency shutdown call them when no
// other thread uses the object; Restart takes the locks itself. Never call
// Shutdown holding the control point's lock: it waits for the engine thread.
#pragma once

#include <memory>
#include <string>

#include "common/timehelper.h"
#include "preamp/upnp/roomwaker.h"

class PreampNetController;
class QuellonNetDevice;
namespace qnet {
class GupnpCtrlPoint;
class UpnpEngine;
}  // namespace qnet

namespace amp {

class UpnpSubsystem {
public:
    static constexpr unsigned kLockWaitMs = 8000;

    // Logs the unit's serial number, then StartUp.
    UpnpSubsystem();
    // Shutdown.
    virtual ~UpnpSubsystem();
    UpnpSubsystem(const UpnpSubsystem&) = delete;
    UpnpSubsystem& operator=(const UpnpSubsystem&) = delete;

    virtual void Lock(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                      int line = __builtin_LINE());
    virtual void Unlock();
    virtual bool TryLock();
    void AssertHeld(const char* function = __builtin_FUNCTION()) const { lock_.AssertHeld(function); }

    // Makes and starts the engine with this unit's device and a control point
    // whose controller has loaded the error book; hands the configured UUID
    // and the MAC address to the manager's settings model. Without a network
    // interface the device still sets up its services, so its room is known.
    // Without a settings model (an instance made before the subsystems) the
    // hand-over is skipped with an error line. A lock that times out
    // throws; what was made so far is released with the object (from the
    // constructor) or by the next Shutdown.
    void StartUp();
    // Drops the controller, stops the engine, releases device, control point
    // and engine; finishes within the engine's bounded waits even when a
    // subscribed peer no longer answers. Again on a stopped object: only its
    // two log lines.
    void Shutdown();
    // Shutdown, then StartUp: a new engine, device, control point and
    // controller, the book loaded again from its file, an empty room table.
    // Takes the main configuration's lock, then this subsystem's.
    void Restart();

    // Caller holds the lock. After Shutdown each finds nothing: empty
    // results, no effect.
    // The room that this unit's device publishes.
    std::string GetRoom() const;
    // Wakes every valid device of the room by wake-on-LAN: picks them now
    // and returns; the tool runs on the waker's thread (roomwaker.h), so
    // that no caller's lock waits for it.
    void WakeUpRoom();
    // Starts the crash-log upload on a thread of its own and returns.
    void UploadLogFiles();
    // The value of "CPAddress" of this unit's device service, "" when it has none.
    std::string GetCtrlPointIPAddress() const;
    // Sets "KeepAwake" of the same service to "1" or "0"; a service without
    // that variable refuses it.
    void UpdateKeepAwake(bool keepAwake);
    // The control point's listener, for the room table and the book; empty
    // after Shutdown.
    std::shared_ptr<PreampNetController> GetController() const;

    // Stores the room, case kept, in "product_room" (saved), publishes it and
    // makes it the control point's room. Takes the main configuration's lock
    // and then this subsystem's: call it with neither held, or both.
    void SetRoom(const std::string& room);

private:
    // Declared first: released last.
    std::shared_ptr<PreampNetController> controller_;  // guarded by lock_
    mutable TimedPThreadMutex lock_;
    std::shared_ptr<qnet::UpnpEngine> engine_;         // guarded by lock_
    std::shared_ptr<QuellonNetDevice> device_;         // guarded by lock_
    std::shared_ptr<qnet::GupnpCtrlPoint> ctrlPoint_;  // guarded by lock_
    // Uses nothing that Shutdown releases; released first.
    RoomWaker waker_;
};

}  // namespace amp
