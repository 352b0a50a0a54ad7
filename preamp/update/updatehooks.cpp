/*
 * Hands two forwarding objects to the layers below: one sends the signal handler's USB insertion
 * and removal scans to USBManager, and the other sends the settings model's update check and
 * install calls to the update layer.
 */
#include "preamp/update/updatehooks.h"

#include "preamp/control/preampsetting.h"
#include "preamp/core/signal_handler.h"
#include "preamp/update/softwareupdate.h"
#include "preamp/update/updatecheck.h"
#include "preamp/update/usbmanager.h"

namespace amp {

namespace {

class StickScans final : public UsbScans {
public:
    void Inserted(const Common::ToolStop& stop) override { USBManager::GetConnectedUSBDevices(stop); }
    void Removed(const Common::ToolStop& stop) override { USBManager::USBDeviceRemoved(stop); }
};

class SettingsUpdateHooks final : public PreampSetting::UpdateHooks {
public:
    bool CheckForUpdates(PreampSetting& settings) override { return amp::CheckForUpdates(settings); }
    void InstallUpdate(PreampSetting& settings) override { InstallSoftwareUpdate(settings); }
};

// Objects of static storage, so the addresses handed over below stay valid until the program
// exits.
StickScans stickScans;
SettingsUpdateHooks settingsHooks;

}  // namespace

void ConnectUpdateHooks() {
    SignalHandler::ConnectUsbScans(&stickScans);
    PreampSetting::ConnectUpdateHooks(&settingsHooks);
}

}  // namespace amp
