// The unit's listener of its control point: it follows the maker's other
// devices on the network and keeps the room table, one RoomDevice per
// followed device, by UUID, with the product name, room and MAC address that
// the device announces in its events. The unit wakes the devices of its room
// from the table and puts them into standby through it.
//
// Following: a device that offers the maker's device service or the maker's
// network service (service ID compared ignoring case) has every one of its
// services subscribed and gets an entry, at first with empty texts. Events
// (service ID compared exactly) fill it:
//  - Product: with ManufacturerName "Quellon Amplifiers" (exactly) the
//    ProductName and ProductRoom; with another non-empty maker the entry
//    goes; without ManufacturerName nothing changes;
//  - the maker's device service: the MAC.
// Texts change only to non-empty ones. An event of a device without an entry
// makes one without a device reference. The entry goes when the control point
// reports the device removed. Values from the network are kept as sent; log
// lines show their control characters escaped.
//
// Lock: the control point's lock (GetLock()) guards the table and the room,
// and whatever a derived class adds. The control point holds it around every
// callback; GetRoomDevices, SetRoom, GetRoom, SetCurrentDevice and the
// destructor take it themselves; UpdateRoomDevices, RemoveRoomDevice,
// IsDeviceInTable and IsValidDevice require the caller to hold it (they throw
// std::logic_error otherwise). It is the innermost lock: the UPnP subsystem's
// lock may be held when it is taken, never the other way round.
//
// Room wake-up and standby (roomwakeup.cpp): WakeUpRoom wakes every valid
// device of the unit's room by wake-on-LAN (wakeonlan.h), one after the
// other, without the lock while a tool runs. TurnOffRoom sends SetStandby to
// every valid device with a device reference and waits, without the lock,
// until each has answered (success or failure) or more than 4 s of the wall
// clock have passed; devices that did not answer are listed.
//
// For derived classes:
//  - Events: override OnEventNotify, run QuellonNetController::OnEventNotify
//    first and return its result, then handle the event: service ID
//    (service.GetServiceID()), device UUID (service.GetDevice().GetUUID()),
//    and each variable's name and value (vars, in the event's order;
//    extract_var finds one by name).
//  - Actions: GetCtrlPoint()->CreateAction(device, service type, action name,
//    action) for a device of the table (its device reference), then
//    SetArgumentValue and GetCtrlPoint()->InvokeAction(action, userdata),
//    which returns at once (the lock may be held); never wait for an answer
//    with the lock held. Every action sent gets exactly one answer, which comes
//    to OnActionResponse (override it and end with the base's) with the lock
//    held: the action names its device (GetDevice()) and carries the device's
//    error when it refused.
//  - A derived class calls StopListening() first in its destructor.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "quellon-net-common/engine/mediacontroller.h"

// A device of the maker's in the room table; copied by value, the device
// reference shared.
struct RoomDevice {
    RoomDevice(std::string name, std::string room, std::string mac, const qnet::DeviceReference& device);

    std::string deviceName;  // its Product service's ProductName
    std::string deviceRoom;  // its ProductRoom
    std::string deviceMAC;   // its device service's MAC, as text
    // The control point's description of the device; empty when the entry
    // was made from an event alone.
    qnet::DeviceReference device;
};

// By device UUID (without "uuid:"), in byte-wise order.
using RoomDeviceMap = std::map<std::string, RoomDevice>;

// A text from the network as a log line shows it: control characters
// escaped, and no more than kShownBytes of it (a longer one says its length).
constexpr size_t kShownBytes = 256;
std::string ShownPeerText(const std::string& text);

// Finds the first variable of the event named exactly `name`: stores its
// value and returns true (logged at debug level when `log` is set); false,
// with `value` untouched, when the event does not carry it.
bool extract_var(const qnet::EventVariables& vars, const std::string& name, std::string& value, bool log);

class QuellonNetController : public qnet::MediaController {
public:
    // Listens to the control point from here on: empty room and table. Made
    // before the control point's engine starts, so that no callback comes
    // while it (or a derived class) is being made and no device is missed.
    explicit QuellonNetController(std::shared_ptr<qnet::CtrlPoint> ctrlPoint);
    // Stops listening, then cancels the subscriptions of every followed
    // device of the table. Cancelling never waits for a device; it waits for
    // the control point's thread only, without the lock. Must not run with
    // the lock held outside the control point's own thread.
    ~QuellonNetController() override;

    // Logged; SetCurrentDevice; then the media controller's step, whose
    // result is returned.
    int OnDeviceAdded(const qnet::DeviceReference& device) override;
    // Logged; the entry goes; then the media controller's step.
    int OnDeviceRemoved(const qnet::DeviceReference& device) override;
    // An answer to SetStandby (a failed one too) takes its device off the
    // pending replies; then the media controller's step.
    int OnActionResponse(int result, const qnet::ActionReference& action, void* userdata) override;
    // The table from the event; then the media controller's step.
    int OnEventNotify(const qnet::RemoteService& service, const qnet::EventVariables& vars) override;

    // Follows the device when it offers one of the maker's services: every
    // service subscribed (a failure is logged and the rest goes on), then an
    // entry made or given the new device reference.
    void SetCurrentDevice(const qnet::DeviceReference& device);
    // Makes the entry, or sets its non-empty texts and its reference when
    // not empty. Caller holds the lock.
    void UpdateRoomDevices(const std::string& uuid, const std::string& name, const std::string& room,
                           const std::string& mac, const qnet::DeviceReference& device);
    // Erases the entry; one that is not there is logged. Caller holds the lock.
    void RemoveRoomDevice(const std::string& uuid);
    // Caller holds the lock.
    bool IsDeviceInTable(const std::string& uuid) const;
    // Name and MAC not empty, room equal to the unit's room byte for byte.
    // Caller holds the lock.
    bool IsValidDevice(const RoomDevice& entry) const;

    // Replaces `out` with a copy of the table.
    void GetRoomDevices(RoomDeviceMap& out) const;
    // The unit's room, which IsValidDevice compares with.
    void SetRoom(const std::string& room);

    // Wakes every valid device of the table, in UUID order, each run of the
    // wake-on-LAN tool awaited before the next. Takes the lock only to pick
    // the devices; runs the tool without it.
    void WakeUpRoom();
    // Logs "Waking up room: <room>" and returns the valid entries of the
    // table in UUID order, as WakeUpRoom wakes them: for a caller that runs
    // the tools elsewhere. Takes the lock.
    std::vector<RoomDevice> RoomDevicesToWake() const;
    // Wakes the device when the entry is valid; an invalid one is passed
    // over without a log line.
    void WakeUpDevice(const RoomDevice& entry);
    // Sends SetStandby to every valid device of the table and waits for the
    // answers, at most until the time-out. Must not run with the lock held
    // (std::logic_error).
    void TurnOffRoom();
    // Sends SetStandby to the device of a valid entry with a device
    // reference, and waits for its answer from then on.
    void TurnOffDevice(const std::string& uuid, const RoomDevice& entry);

protected:
    std::string GetRoom() const;

private:
    std::string room_;           // guarded by the control point's lock
    RoomDeviceMap deviceTable_;  // guarded by the control point's lock
    // Devices sent SetStandby whose answer has not come.
    std::set<std::string> pendingReplies_;  // guarded by the control point's lock
};
