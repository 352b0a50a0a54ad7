// USB sticks: the insertion scan and the removal pass started by SIGUSR1 and
// SIGUSR2, and the record of one stick kept in the settings model.
#pragma once

#include <boost/smart_ptr/detail/spinlock.hpp>

#include <string>

struct udev_device;

namespace amp {

// One USB storage device as the settings model records it.
struct usbInfo {
    usbInfo(std::string label, std::string path);

    std::string label;                 // filesystem label, "NO LABEL" when it has none
    std::string path;                  // device node, e.g. /dev/sda1; identifies the device
    bool configured;                   // run the unmount script once the device is gone
    std::string update_package_name_;  // package file in the stick's top folder, or empty
    bool duplicate;                    // another recorded device had the same label
};

class USBManager {
public:
    USBManager() = delete;

    // Insertion scan: records new sticks and probes each for an update package.
    static void GetConnectedUSBDevices();
    // Removal pass: keeps the records of the devices still present.
    static void USBDeviceRemoved();
    // The filesystem label of a block device that has a device node.
    static std::string GetDeviceLabel(udev_device* device);

    // Makes insertion scans run one at a time.
    static boost::detail::spinlock s_lock;
};

}  // namespace amp
