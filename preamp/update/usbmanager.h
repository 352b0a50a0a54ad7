// USB sticks: the insertion scan and the removal pass started by SIGUSR1 and
// SIGUSR2. They record the sticks in the settings model's update state.
#pragma once

#include <boost/smart_ptr/detail/spinlock.hpp>

#include <chrono>
#include <string>

struct udev_device;

namespace amp {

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

    // How long each tool of a scan or removal pass (udevadm, blkid, mount,
    // umount, cat, rm, the unmount script) may run before it is killed: a
    // failing stick can hang mount, blkid or umount, and the release of the
    // subsystems waits for the running scan. A killed tool counts as a
    // failed one, with an error line. Tests shorten it.
    static constexpr std::chrono::milliseconds kToolDeadline{30000};
    static void SetToolDeadline(std::chrono::milliseconds deadline);
};

}  // namespace amp
