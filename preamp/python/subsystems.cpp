#include "preamp/python/subsystems.h"

#include "common/logger/log.h"
#include "preamp/control/networkmonitor.h"
#include "preamp/control/preampsetting.h"
#include "preamp/control/pru.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/core/signal_handler.h"
#include "preamp/update/updatehooks.h"
#include "preamp/upnp/upnphooks.h"
#include "preamp/upnp/upnpsubsystem.h"

// Creation was the manager's own work; its lines keep the manager's name.
QLOG_SOURCE("ampsubsystemmanager.cpp");

namespace amp {

void CreateSubsystems(AmpSubsystemManager& manager) {
    QLOG_STREAM(qlogSourceFile, qx::logger::Logger::eInfo, qx::logger::color::kReset)
        << "AmpSubsystemManager Creating Subsystems...";
    ConnectUpdateHooks();
    ConnectUpnpHooks();
    manager.stopWorkers = [&manager] {
        if (manager.networkMonitor) manager.networkMonitor->StopRunning();
    };
    // Handlers first, so that a crash in a later step ends in the emergency shutdown.
    manager.signalHandler.reset(new SignalHandler());
    manager.pruInterface.reset(new PruInterface());
    manager.preampSetting.reset(new PreampSetting());
    // Hands its UUID and MAC address to the settings model.
    manager.upnpSubsystem.reset(new UpnpSubsystem());
    manager.networkMonitor.reset(new NetworkMonitor());
    manager.networkMonitor->StartRunning();
}

}  // namespace amp
