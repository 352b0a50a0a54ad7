#include "preamp/update/updatehooks.h"

#include "preamp/control/preampsetting.h"
#include "preamp/core/signal_handler.h"
#include "preamp/update/softwareupdate.h"
#include "preamp/update/updatecheck.h"
#include "preamp/update/usbmanager.h"

namespace amp {

void ConnectUpdateHooks() {
    SignalHandler::SetUsbScans(&USBManager::GetConnectedUSBDevices, &USBManager::USBDeviceRemoved);
    PreampSetting::SetUpdateHooks({&CheckForUpdates, &InstallSoftwareUpdate});
}

}  // namespace amp
