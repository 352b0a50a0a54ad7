// The software update state that the settings model publishes to the user
// interface: the USB sticks and their packages, the versions found, the
// change log and the installation's progress. One owner, UpdateState, holds
// it; the USB scans, the update check and the installer change it through
// its methods only.
#pragma once

#include <list>
#include <string>
#include <utility>
#include <vector>

namespace amp {

class TimedPThreadMutex;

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

// The state as plain values: what Copy() returns.
struct UpdateInfo {
    std::list<usbInfo> usb_devices;      // the sticks present, in order of arrival
    std::vector<std::string> usb_versions;  // the version of the last stick probed
    usbInfo current_usb_device{"", ""};  // the last stick recorded; its package is installed
    std::vector<std::string> changelog;  // of the newest update found
    bool internet_update_available = false;
    std::string internet_update_version;  // the server's newest version, "" before a check
    bool update_ready = false;            // an update waits for the listener's yes
    bool update_in_progress = false;
    int update_percent = 0;
    std::string update_status;
};

// Guarded by the settings lock (PreampSetting::Lock): every method throws
// std::logic_error unless the calling thread holds it.
class UpdateState {
public:
    // `settingsLock` is the settings model's own timed lock.
    explicit UpdateState(const TimedPThreadMutex& settingsLock);
    UpdateState(const UpdateState&) = delete;
    UpdateState& operator=(const UpdateState&) = delete;

    UpdateInfo Copy() const;

    // USB sticks.
    std::list<usbInfo> UsbDevices() const;
    void AddUsbDevice(const usbInfo& record);  // also makes it the current device
    void KeepOnlyUsbDevices(const std::vector<usbInfo>& stillPresent);
    usbInfo CurrentUsbDevice() const;
    void SetCurrentUsbDevice(const usbInfo& record);
    // The version named by the last probed stick's package, "" for none.
    void SetUsbVersion(const std::string& version);

    // Updates found on a stick or on the server.
    bool UpdateReady() const;
    void SetUpdateReady(bool ready);
    bool InternetUpdateAvailable() const;
    void SetInternetUpdateAvailable(bool available);
    std::string InternetUpdateVersion() const;
    void SetInternetUpdateVersion(const std::string& version);
    void SetChangelog(std::vector<std::string> lines);

    // The installation.
    void StartInstallation();  // in progress, no longer waiting for a yes
    void EndInstallation();    // no longer in progress
    bool InProgress() const;
    int Percent() const;
    std::string Status() const;
    void SetProgress(const std::string& status, int percent);

private:
    const TimedPThreadMutex& lock_;
    UpdateInfo info_;  // guarded by lock_
};

}  // namespace amp
