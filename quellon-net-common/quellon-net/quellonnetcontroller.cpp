/*
 * Keeps the room table of the maker's devices from the control point's callbacks. OnDeviceAdded
 * follows a device through SetCurrentDevice, which subscribes to its services and makes its entry.
 * OnEventNotify fills in the name, room and MAC, or drops the entry when the event names another
 * maker, and OnDeviceRemoved erases it. The table helpers assert the control point's lock, which
 * callbacks already hold, while the public accessors take it themselves. The destructor stops
 * listening and then cancels subscriptions from a copy of the table.
 */
#include "quellon-net-common/quellon-net/quellonnetcontroller.h"

#include <strings.h>

#include <mutex>

#include "common/logger/log.h"
#include "common/scopedlock.h"
#include "quellon-net-common/engine/maker.h"
#include "quellon-net-common/engine/resultcodes.h"
#include "quellon-net-common/quellon-net/servicetypes.h"

QLOG_SOURCE("quellonnetcontroller.cpp");

namespace {

std::string Shown(const std::string& text) { return ShownPeerText(text); }

// strcasecmp matches either ID regardless of case, unlike the exact comparison in OnEventNotify.
bool IsMakerService(const std::string& id) {
    return strcasecmp(id.c_str(), QUELLONNETDEVICE_SERVICE_ID.c_str()) == 0 ||
           strcasecmp(id.c_str(), QUELLONNET_SERVICE_ID.c_str()) == 0;
}

}  // namespace

RoomDevice::RoomDevice(std::string name, std::string room, std::string mac,
                       const qnet::DeviceReference& device)
    : deviceName(std::move(name)), deviceRoom(std::move(room)), deviceMAC(std::move(mac)), device(device) {}

// Texts from the network go into log lines as data, and a peer that sends
// long ones does not make every line as long.
std::string ShownPeerText(const std::string& text) {
    // Truncation comes before escaping, so the limit counts raw bytes. For example, a 300-byte
    // text shows its first 256 bytes escaped plus "... (300 bytes)".
    if (text.size() <= kShownBytes) return qx::logger::Logger::convertNonPrintables(text);
    return qx::logger::Logger::convertNonPrintables(text.substr(0, kShownBytes)) + "... (" +
           std::to_string(text.size()) + " bytes)";
}

bool extract_var(const qnet::EventVariables& vars, const std::string& name, std::string& value, bool log) {
    for (const auto& [variable, text] : vars) {
        // The name must match exactly, case included. The first match wins and later duplicates
        // are ignored.
        if (variable != name) continue;
        if (log) QLOG_DEBUG << "State var '" << name << "' has value '" << Shown(text) << "'";
        value = text;
        return true;
    }
    return false;
}

QuellonNetController::QuellonNetController(std::shared_ptr<qnet::CtrlPoint> ctrlPoint)
    : MediaController(std::move(ctrlPoint)) {}

QuellonNetController::~QuellonNetController() {
    // Stops the callbacks first, so nothing changes the table after the copy is taken.
    StopListening();
    // Nothing changes the table once no callback comes; the cancellations go
    // through the control point's thread, which may be waiting for the lock,
    // so they run on a copy without it.
    RoomDeviceMap table;
    GetRoomDevices(table);
    for (const auto& [uuid, entry] : table) {
        QLOG_INFO << "Unsubscribing from " << Shown(entry.deviceName);
        // An entry made from an event alone has no reference and nothing to unsubscribe, though
        // its name is still logged.
        if (!entry.device) continue;
        for (const auto& service : entry.device->GetServices()) {
            // Preset to failure, so a throw from Subscribe is also logged as a failed
            // unsubscription.
            int result = qnet::kFailure;
            try {
                // The true argument makes this the cancellation the destructor promises, as
                // opposed to the subscription in SetCurrentDevice.
                result = GetCtrlPoint()->Subscribe(*service, true);
            } catch (const std::exception& e) {
                QLOG_ERROR << e.what();
            }
            if (result != qnet::kSuccess)
                QLOG_ERROR << "Problem unsubscribing from service " << Shown(service->GetServiceID());
        }
    }
}

int QuellonNetController::OnDeviceAdded(const qnet::DeviceReference& device) {
    QLOG_INFO << "OnDeviceAdded: " << Shown(device->GetFriendlyName());
    // Runs before the base step, so the entry and subscriptions exist by then.
    SetCurrentDevice(device);
    return MediaController::OnDeviceAdded(device);
}

int QuellonNetController::OnDeviceRemoved(const qnet::DeviceReference& device) {
    QLOG_INFO << "OnDeviceRemoved: " << Shown(device->GetFriendlyName());
    {
        Common::ScopedLock lock(GetLock());
        // A removed device that never had an entry produces a warning from RemoveRoomDevice.
        RemoveRoomDevice(device->GetUUID());
    }
    return MediaController::OnDeviceRemoved(device);
}

int QuellonNetController::OnEventNotify(const qnet::RemoteService& service,
                                        const qnet::EventVariables& vars) {
    const std::string& uuid = service.GetDevice().GetUUID();
    const std::string& id = service.GetServiceID();
    QLOG_DEBUG << "Got a " << Shown(id) << " event from " << Shown(service.GetDevice().GetFriendlyName())
               << " [" << Shown(uuid) << "]";
    if (id == PRODUCT_SERVICE_ID) {
        std::string productName, room, maker;
        extract_var(vars, "ProductName", productName, true);
        extract_var(vars, "ProductRoom", room, true);
        extract_var(vars, "ManufacturerName", maker, true);
        // Only a complete event (the first after subscribing) names the maker.
        if (maker == qnet::kProductManufacturerName)
            UpdateRoomDevices(uuid, productName, room, "", qnet::DeviceReference());
        else if (!maker.empty() && IsDeviceInTable(uuid))
            RemoveRoomDevice(uuid);
    } else if (id == QUELLONNETDEVICE_SERVICE_ID) {
        // Only the MAC reaches the table; the other three values are read just for the debug log.
        std::string mac, deviceType, deviceRole, serial;
        extract_var(vars, "MAC", mac, true);
        extract_var(vars, "DeviceType", deviceType, true);
        extract_var(vars, "DeviceRole", deviceRole, true);
        extract_var(vars, "Serial", serial, true);
        UpdateRoomDevices(uuid, "", "", mac, qnet::DeviceReference());
    }
    return MediaController::OnEventNotify(service, vars);
}

void QuellonNetController::SetCurrentDevice(const qnet::DeviceReference& device) {
    Common::ScopedLock lock(GetLock());
    const std::string& name = device->GetFriendlyName();
    bool offersMakerService = false;
    for (const auto& service : device->GetServices()) {
        QLOG_INFO << "Device '" << Shown(name) << "' has service '" << Shown(service->GetServiceID()) << "'";
        if (IsMakerService(service->GetServiceID())) offersMakerService = true;
    }
    // A device without a maker service gets no subscription and no entry.
    if (!offersMakerService) return;

    for (const auto& service : device->GetServices()) {
        // A failed subscription is logged, and the loop goes on to the next service.
        if (GetCtrlPoint()->Subscribe(*service, false) == qnet::kSuccess)
            QLOG_WARN << "Subscribed: " << Shown(service->GetServiceID()) << " of device " << Shown(name);
        else
            QLOG_ERROR << "Problem subscribing to service " << Shown(service->GetServiceID());
    }
    // Passes only the reference, with empty texts, so an entry already filled by events keeps its
    // name, room and MAC.
    UpdateRoomDevices(device->GetUUID(), "", "", "", device);
}

void QuellonNetController::UpdateRoomDevices(const std::string& uuid, const std::string& name,
                                             const std::string& room, const std::string& mac,
                                             const qnet::DeviceReference& device) {
    GetLock().AssertHeld();
    auto found = deviceTable_.find(uuid);
    // A new entry takes the texts exactly as passed, empty ones included.
    if (found == deviceTable_.end()) {
        QLOG_DEBUG << "Adding new device to table [" << Shown(uuid) << "]: (" << Shown(name) << ", "
                   << Shown(mac) << ")";
        deviceTable_.emplace(uuid, RoomDevice(name, room, mac, device));
        return;
    }
    RoomDevice& entry = found->second;
    // An empty argument means "unchanged", so a text once set can be replaced but never cleared
    // here.
    if (!name.empty()) entry.deviceName = name;
    if (!room.empty()) entry.deviceRoom = room;
    if (!mac.empty()) entry.deviceMAC = mac;
    if (device) entry.device = device;
    QLOG_DEBUG << "Updated existing device in table [" << Shown(uuid)
               << "]: (name: " << Shown(entry.deviceName) << ", MAC: " << Shown(entry.deviceMAC) << ")";
}

void QuellonNetController::RemoveRoomDevice(const std::string& uuid) {
    GetLock().AssertHeld();
    auto found = deviceTable_.find(uuid);
    if (found == deviceTable_.end()) {
        QLOG_WARN << "Cannot remove, unable to find device with UUID '" << Shown(uuid) << "' in device table";
        return;
    }
    QLOG_DEBUG << "Removing device '" << Shown(found->second.deviceName) << "' [" << Shown(uuid)
               << "] from device table.";
    deviceTable_.erase(found);
}

bool QuellonNetController::IsDeviceInTable(const std::string& uuid) const {
    GetLock().AssertHeld();
    return deviceTable_.count(uuid) != 0;
}

bool QuellonNetController::IsValidDevice(const RoomDevice& entry) const {
    GetLock().AssertHeld();
    // Example: while room_ is empty, an entry with a name and MAC but no ProductRoom counts as
    // valid.
    return !entry.deviceName.empty() && !entry.deviceMAC.empty() && entry.deviceRoom == room_;
}

void QuellonNetController::GetRoomDevices(RoomDeviceMap& out) const {
    Common::ScopedLock lock(GetLock());
    // The caller gets a copy it can walk without the lock.
    out = deviceTable_;
}

void QuellonNetController::SetRoom(const std::string& room) {
    Common::ScopedLock lock(GetLock());
    room_ = room;
}

std::string QuellonNetController::GetRoom() const {
    Common::ScopedLock lock(GetLock());
    return room_;
}
