#include "preamp/upnp/upnphooks.h"

#include <boost/shared_ptr.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/logger/log.h"
#include "common/scopedlock.h"
#include "preamp/control/preampsetting.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/core/emergencyshutdown.h"
#include "preamp/upnp/preampnetcontroller.h"
#include "preamp/upnp/upnpsubsystem.h"

QLOG_SOURCE("upnphooks.cpp");

namespace amp {

namespace {

std::string Room(UpnpSubsystem& upnp) {
    Common::ScopedLock lock(upnp);
    return upnp.GetRoom();
}

void RoomDevices(UpnpSubsystem& upnp, RoomDeviceMap& devices) {
    Common::ScopedLock lock(upnp);
    if (std::shared_ptr<PreampNetController> controller = upnp.GetController())
        controller->GetRoomDevices(devices);
    else
        devices.clear();
}

void Amplifiers(UpnpSubsystem& upnp, AmplifierMap& amplifiers) {
    Common::ScopedLock lock(upnp);
    if (std::shared_ptr<PreampNetController> controller = upnp.GetController())
        controller->GetAmplifiers(amplifiers);
    else
        amplifiers.clear();
}

std::string MostRecentError(UpnpSubsystem& upnp) {
    Common::ScopedLock lock(upnp);
    std::shared_ptr<PreampNetController> controller = upnp.GetController();
    return controller ? controller->GetMostRecentError() : std::string();
}

void ClearMostRecentError(UpnpSubsystem& upnp) {
    Common::ScopedLock lock(upnp);
    if (std::shared_ptr<PreampNetController> controller = upnp.GetController())
        controller->ClearMostRecentError();
}

void WakeUpRoom(UpnpSubsystem& upnp) {
    Common::ScopedLock lock(upnp);
    upnp.WakeUpRoom();
}

const PreampSetting::UpnpHooks kSettingsHooks = {
    &Room, &RoomDevices, &Amplifiers, &MostRecentError, &ClearMostRecentError, &WakeUpRoom};

void StopUpnpBeforeQuitting() { ShutDownManagedUpnp(); }

}  // namespace

void ConnectUpnpHooks() {
    PreampSetting::SetUpnpHooks(&kSettingsHooks);
    SetEmergencyStep(EmergencyStep::kCleanUpUpnp, &StopUpnpBeforeQuitting);
}

void ShutDownManagedUpnp(std::chrono::milliseconds limit) {
    // No manager is made here: without one there is nothing to stop.
    AmpSubsystemManager* manager = AmpSubsystemManager::instance;
    if (manager == nullptr || !manager->upnpSubsystem) return;

    struct Stop {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;  // guarded by mutex
    };
    auto stop = std::make_shared<Stop>();
    try {
        std::thread([stop, upnp = manager->upnpSubsystem] {
            try {
                upnp->Shutdown();
            } catch (...) {
                QLOG_ERROR << "UPnP stop before quitting failed";
            }
            std::lock_guard<std::mutex> guard(stop->mutex);
            stop->done = true;
            stop->finished.notify_all();
        }).detach();
    } catch (const std::exception& e) {
        QLOG_ERROR << "UPnP not stopped before quitting: no thread for it (" << e.what() << ")";
        return;
    }
    std::unique_lock<std::mutex> wait(stop->mutex);
    if (!stop->finished.wait_for(wait, limit, [&] { return stop->done; }))
        QLOG_ERROR << "UPnP stop did not end within " << limit.count() << " ms, quitting without it";
}

}  // namespace amp
