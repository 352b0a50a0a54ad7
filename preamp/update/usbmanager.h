// USB sticks: the insertion scan and the removal pass started by SIGUSR1 and
// SIGUSR2. They record the sticks in the settings model's update state.
#pragma once

#include <boost/smart_ptr/detail/spinlock.hpp>

#include <chrono>
#include <string>

struct udev_device;

namespace Common {
class ToolStop;
}

namespace amp {

class USBManager {
public:
    USBManager() = delete;

    // Both passes look at `stop` between devices and between tools: once it
    // is stopped, the tool under way is killed and the pass ends there, with
    // one line, leaving what it has not recorded yet for a later pass. A
    // removal pass stopped during an unmount still drops the records of the
    // sticks it found gone. A killed tool that does not end (a call hung in
    // the kernel) is left behind with an error line.

    // Insertion scan: records new sticks and probes each for an update package.
    static void GetConnectedUSBDevices(const Common::ToolStop& stop);
    // Removal pass: keeps the records of the devices still present.
    static void USBDeviceRemoved(const Common::ToolStop& stop);
    // The filesystem label of a block device that has a device node; for a
    // pass, which a stop of blkid ends.
    static std::string GetDeviceLabel(udev_device* device, const Common::ToolStop& stop);

    // Makes insertion scans run one at a time.
    static boost::detail::spinlock s_lock;

    // How long each tool of a scan or removal pass (udevadm, blkid, mount,
    // umount, cat, rm, the unmount script) may run before it is killed: a
    // failing stick can hang mount, blkid or umount, and the release of the
    // subsystems waits for the running scan. A killed tool counts as a
    // failed one, with an error line. A stop of the scans kills it sooner.
    // Tests shorten it.
    static constexpr std::chrono::milliseconds kToolDeadline{30000};
    static void SetToolDeadline(std::chrono::milliseconds deadline);
};

}  // namespace amp
