// Room wake-up and standby: the controller's operations on the devices of
// the unit's room (declared in quellonnetcontroller.h).
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "common/logger/log.h"
#include "common/scopedlock.h"
#include "quellon-net-common/engine/resultcodes.h"
#include "quellon-net-common/quellon-net/quellonnetcontroller.h"
#include "quellon-net-common/quellon-net/servicetypes.h"
#include "quellon-net-common/quellon-net/wakeonlan.h"

QLOG_SOURCE("roomwakeup.cpp");

namespace {

const char* const kStandbyAction = "SetStandby";
// The wait for the answers ends once more than this many whole seconds have
// passed: after 4 to 5 s. Counted on the monotonic clock: the wall clock can
// be stepped or fail to read (a 32-bit time_t past 2038), and the wait must
// end all the same.
const std::chrono::seconds kAnswerSeconds{4};
const useconds_t kPollMicroseconds = 5000;

std::string Shown(const std::string& text) { return qx::logger::Logger::convertNonPrintables(text); }

}  // namespace

void QuellonNetController::WakeUpRoom() {
    for (const RoomDevice& entry : RoomDevicesToWake()) WakeUpDevice(entry);
}

std::vector<RoomDevice> QuellonNetController::RoomDevicesToWake() const {
    Common::ScopedLock lock(GetLock());
    QLOG_INFO << "Waking up room: " << Shown(room_);
    std::vector<RoomDevice> valid;
    for (const auto& entry : deviceTable_)
        if (IsValidDevice(entry.second)) valid.push_back(entry.second);
    return valid;
}

void QuellonNetController::WakeUpDevice(const RoomDevice& entry) {
    {
        Common::ScopedLock lock(GetLock());
        if (!IsValidDevice(entry)) return;
    }
    qnet::WakeDevice(entry.deviceName, entry.deviceMAC);
}

void QuellonNetController::TurnOffRoom() {
    // The answers come with the lock held: waiting with it would only ever
    // end by the time-out.
    if (GetLock().IsHeldByThisThread())
        throw std::logic_error("TurnOffRoom must not run with the control point's lock held");
    RoomDeviceMap table;
    GetRoomDevices(table);
    for (const auto& [uuid, entry] : table) TurnOffDevice(uuid, entry);

    using Clock = std::chrono::steady_clock;
    const auto wholeSeconds = [] {
        return std::chrono::floor<std::chrono::seconds>(Clock::now().time_since_epoch());
    };
    const std::chrono::seconds start = wholeSeconds();
    for (;;) {
        {
            Common::ScopedLock lock(GetLock());
            if (pendingReplies_.empty()) break;
            if (wholeSeconds() - start > kAnswerSeconds) {
                QLOG_WARN << "Timed out while waiting for these devices to respond to SetStandby command:";
                for (const std::string& uuid : pendingReplies_) QLOG_WARN << Shown(uuid);
                pendingReplies_.clear();
                break;
            }
        }
        usleep(kPollMicroseconds);
    }
    QLOG_INFO << "All room devices have been turned off";
}

void QuellonNetController::TurnOffDevice(const std::string& uuid, const RoomDevice& entry) {
    {
        Common::ScopedLock lock(GetLock());
        if (!IsValidDevice(entry) || !entry.device) return;
    }
    QLOG_DEBUG << "Turning off device: " << Shown(entry.deviceName);

    Common::ScopedLock lock(GetLock());
    pendingReplies_.insert(uuid);
    qnet::ActionReference action;
    const int created =
        GetCtrlPoint()->CreateAction(entry.device, PRODUCT_SERVICE_TYPE, kStandbyAction, action);
    if (created != qnet::kSuccess) {
        // Stays pending: the wait lists the device when it ends.
        QLOG_ERROR << "TurnOffRoom() could not create action '" << kStandbyAction << "' for device '"
                   << Shown(entry.deviceName) << "': " << created;
        return;
    }
    action->SetArgumentValue("Value", "true");
    QLOG_WARN << "Invoking " << action->GetActionDesc().name;
    // A failure to send comes back as an answer, or the wait's time-out applies.
    GetCtrlPoint()->InvokeAction(action, nullptr);
}

int QuellonNetController::OnActionResponse(int result, const qnet::ActionReference& action, void* userdata) {
    if (strcasecmp(action->GetActionDesc().name.c_str(), kStandbyAction) == 0) {
        Common::ScopedLock lock(GetLock());
        const qnet::RemoteDevice& device = action->GetService().GetDevice();
        QLOG_DEBUG << "Got SetStandby response from " << Shown(device.GetFriendlyName());
        pendingReplies_.erase(device.GetUUID());
    }
    return MediaController::OnActionResponse(result, action, userdata);
}
