/*
 * Connects the settings model and the emergency shutdown to the manager's UPnP subsystem through
 * two static objects registered by ConnectUpnpHooks. Each settings hook takes the subsystem's lock
 * and then asks the controller, which takes the control point's lock itself, keeping that order.
 * ShutDownManagedUpnp runs the subsystem's Shutdown on a detached thread and waits on a shared
 * flag for at most its limit.
 */
#include "preamp/upnp/upnphooks.h"

#include <boost/shared_ptr.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/logger/log.h"
#include "common/scopedlock.h"
#include "common/thread.h"
#include "preamp/control/preampsetting.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/core/emergencyshutdown.h"
#include "preamp/upnp/preampnetcontroller.h"
#include "preamp/upnp/upnpsubsystem.h"

QLOG_SOURCE("upnphooks.cpp");

namespace amp {

namespace {

// The settings model's questions to the UPnP subsystem, each under its lock.
class SettingsUpnpHooks final : public PreampSetting::UpnpHooks {
public:
    std::string GetRoom(UpnpSubsystem& upnp) override {
        Common::ScopedLock lock(upnp);
        return upnp.GetRoom();
    }

    void GetRoomDevices(UpnpSubsystem& upnp, RoomDeviceMap& devices) override {
        Common::ScopedLock lock(upnp);
        // Without a controller, as after Shutdown, the output is cleared so the caller keeps no
        // stale entries.
        if (std::shared_ptr<PreampNetController> controller = upnp.GetController())
            controller->GetRoomDevices(devices);
        else
            devices.clear();
    }

    void GetAmplifiers(UpnpSubsystem& upnp, AmplifierMap& amplifiers) override {
        Common::ScopedLock lock(upnp);
        if (std::shared_ptr<PreampNetController> controller = upnp.GetController())
            controller->GetAmplifiers(amplifiers);
        else
            amplifiers.clear();
    }

    std::string GetMostRecentError(UpnpSubsystem& upnp) override {
        Common::ScopedLock lock(upnp);
        std::shared_ptr<PreampNetController> controller = upnp.GetController();
        // Without a controller this gives an empty string.
        return controller ? controller->GetMostRecentError() : std::string();
    }

    void ClearMostRecentError(UpnpSubsystem& upnp) override {
        Common::ScopedLock lock(upnp);
        if (std::shared_ptr<PreampNetController> controller = upnp.GetController())
            controller->ClearMostRecentError();
    }

    void WakeUpRoom(UpnpSubsystem& upnp) override {
        Common::ScopedLock lock(upnp);
        upnp.WakeUpRoom();
    }
};

// Static, so the pointers handed over by ConnectUpnpHooks stay valid for the whole process.
SettingsUpnpHooks settingsHooks;

class UpnpCleanUp final : public EmergencyUpnpCleanUp {
public:
    // Uses the default limit, kEmergencyUpnpStopLimit, 3000 ms.
    void CleanUpUpnp() noexcept override { ShutDownManagedUpnp(); }
};

UpnpCleanUp emergencyCleanUp;

}  // namespace

void ConnectUpnpHooks() {
    PreampSetting::ConnectUpnpHooks(&settingsHooks);
    ConnectEmergencyUpnpCleanUp(&emergencyCleanUp);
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
    // Shared by the caller and the thread: after a timeout the caller returns, and the thread
    // still owns the state it later signals.
    auto stop = std::make_shared<Stop>();
    try {
        // The lambda captures stop and its own copy of the subsystem pointer, so it uses nothing
        // from this frame after a timeout.
        Common::StartThread(Common::stack::kLibraries, [stop, upnp = manager->upnpSubsystem] {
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
    // The predicate covers a stop that finished before the wait began. With 3000 ms and a stop
    // that hangs, one line is logged after 3 s and the detached thread is left running.
    if (!stop->finished.wait_for(wait, limit, [&] { return stop->done; }))
        QLOG_ERROR << "UPnP stop did not end within " << limit.count() << " ms, quitting without it";
}

}  // namespace amp
