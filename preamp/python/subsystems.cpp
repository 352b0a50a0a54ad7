#include "preamp/python/subsystems.h"

#include <memory>

#include "common/logger/log.h"
#include "common/logger/logsources.h"
#include "preamp/commands/commandfactory.h"
#include "preamp/control/networkmonitor.h"
#include "preamp/control/preampsetting.h"
#include "preamp/control/pru.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/core/signal_handler.h"
#include "preamp/display/displaymanager.h"
#include "preamp/lua/commandhooks.h"
#include "preamp/lua/upnplock.h"
#include "preamp/update/updatehooks.h"
#include "preamp/upnp/upnphooks.h"
#include "preamp/upnp/upnpsubsystem.h"

// Creation was the manager's own work; its lines keep the manager's name.
QLOG_SOURCE(qx::logger::sources::kAmpSubsystemManager);

namespace amp {

namespace {

// The UPnP subsystem's lock, as the Lua interface and the display's input take it.
class SubsystemUpnpLock final : public UpnpLockHooks {
public:
    void Lock(UpnpSubsystem& upnp) override { upnp.Lock(); }
    void Unlock(UpnpSubsystem& upnp) override { upnp.Unlock(); }
};

SubsystemUpnpLock upnpLock;

// What the display's (dormant) input decoding reaches above the display
// layer: the UPnP subsystem's lock and the command factory, each skipped
// while the manager holds none.
class ApplicationInputHooks final : public DisplayInputHooks {
public:
    explicit ApplicationInputHooks(AmpSubsystemManager& manager) : manager(manager) {}
    void PassUpnpLock() override { ScopedUpnpLock pass("PassUpnpLock"); }
    void QueueCommand(Commands command) override {
        if (manager.commandFactory) manager.commandFactory->MakeAndEnqueueLua(command);
    }

private:
    AmpSubsystemManager& manager;
};

}  // namespace

void CreateSubsystems(AmpSubsystemManager& manager) {
    QLOG_STREAM(qlogSourceFile, qx::logger::Logger::eInfo, qx::logger::color::kReset)
        << "AmpSubsystemManager Creating Subsystems...";
    ConnectUpdateHooks();
    ConnectUpnpHooks();
    ConnectUpnpLock(&upnpLock);
    ConnectLuaCommands();
    // The USB scans and the network monitor's thread (on a wake-up packet)
    // reach the settings model, the configuration and the PRU interface.
    manager.stopWorkers = [&manager] {
        SignalHandler::StopUsbScans();
        if (manager.networkMonitor) manager.networkMonitor->StopRunning();
    };
    // Handlers first, so that a crash in a later step ends in the emergency shutdown.
    manager.signalHandler.reset(new SignalHandler());
    manager.pruInterface.reset(new PruInterface());
    manager.preampSetting.reset(new PreampSetting());
    // The words come from the manager's settings model, whichever settings
    // object changed.
    manager.pruInterface->SetSettingsSource(manager.preampSetting);
    // Hands its UUID and MAC address to the settings model.
    manager.upnpSubsystem.reset(new UpnpSubsystem());
    manager.networkMonitor.reset(new NetworkMonitor());
    manager.networkMonitor->StartRunning();
    manager.displayManager.reset(
        new DisplayManager(AmpSubsystemManager::skinFolder, *manager.skinConfig, *manager.config));
    manager.displayManager->ConnectInputHooks(std::make_unique<ApplicationInputHooks>(manager));
}

}  // namespace amp
