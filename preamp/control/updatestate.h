// The software update state that the settings model publishes to the user
// interface: the USB sticks and their packages, the versions found, the
// change log and the installation's progress.
#pragma once

#include <string>
#include <utility>

namespace amp {

// One USB storage device as the settings model records it.
struct usbInfo {
    usbInfo(std::string label, std::string path)
        : label(std::move(label)), path(std::move(path)), configured(false), duplicate(false) {}

    std::string label;                 // filesystem label, "NO LABEL" when it has none
    std::string path;                  // device node, e.g. /dev/sda1; identifies the device
    bool configured;                   // run the unmount script once the device is gone
    std::string update_package_name_;  // package file in the stick's top folder, or empty
    bool duplicate;                    // another recorded device had the same label
};

}  // namespace amp
