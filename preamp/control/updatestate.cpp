/*
 * Keeps all of the update state in one UpdateInfo value behind getters and setters, and each of
 * those first calls AssertHeld on the settings lock it references, so callers must take that lock
 * before any call. Holding it across several calls makes them one consistent step. Copy returns
 * the whole struct by value, so a reader can release the lock before using the fields. A few
 * setters change two fields together: AddUsbDevice also makes the new record current, and
 * StartInstallation also clears the ready flag.
 */
#include "preamp/control/updatestate.h"

#include "common/timehelper.h"

namespace amp {

// Only a reference is stored, so the settings lock must outlive this object; the constructor
// itself makes no held check.
UpdateState::UpdateState(const TimedPThreadMutex& settingsLock) : lock_(settingsLock) {}

UpdateInfo UpdateState::Copy() const {
    lock_.AssertHeld("UpdateState::Copy");
    return info_;
}

std::list<usbInfo> UpdateState::UsbDevices() const {
    lock_.AssertHeld("UpdateState::UsbDevices");
    return info_.usb_devices;
}

void UpdateState::AddUsbDevice(const usbInfo& record) {
    lock_.AssertHeld("UpdateState::AddUsbDevice");
    info_.usb_devices.push_back(record);
    info_.current_usb_device = record;
}

void UpdateState::KeepOnlyUsbDevices(const std::vector<usbInfo>& stillPresent) {
    lock_.AssertHeld("UpdateState::KeepOnlyUsbDevices");
    // Replaces the whole list with stillPresent in its order, and an empty vector clears it;
    // current_usb_device is left as it was.
    info_.usb_devices.assign(stillPresent.begin(), stillPresent.end());
}

usbInfo UpdateState::CurrentUsbDevice() const {
    lock_.AssertHeld("UpdateState::CurrentUsbDevice");
    return info_.current_usb_device;
}

void UpdateState::SetCurrentUsbDevice(const usbInfo& record) {
    lock_.AssertHeld("UpdateState::SetCurrentUsbDevice");
    info_.current_usb_device = record;
}

void UpdateState::SetUsbVersion(const std::string& version) {
    lock_.AssertHeld("UpdateState::SetUsbVersion");
    // assign(1, ...) always leaves exactly one entry, so an earlier {"1.2"} becomes {""} when the
    // probe found no version.
    info_.usb_versions.assign(1, version);
}

bool UpdateState::UpdateReady() const {
    lock_.AssertHeld("UpdateState::UpdateReady");
    return info_.update_ready;
}

void UpdateState::SetUpdateReady(bool ready) {
    lock_.AssertHeld("UpdateState::SetUpdateReady");
    info_.update_ready = ready;
}

bool UpdateState::InternetUpdateAvailable() const {
    lock_.AssertHeld("UpdateState::InternetUpdateAvailable");
    return info_.internet_update_available;
}

void UpdateState::SetInternetUpdateAvailable(bool available) {
    lock_.AssertHeld("UpdateState::SetInternetUpdateAvailable");
    info_.internet_update_available = available;
}

std::string UpdateState::InternetUpdateVersion() const {
    lock_.AssertHeld("UpdateState::InternetUpdateVersion");
    return info_.internet_update_version;
}

void UpdateState::SetInternetUpdateVersion(const std::string& version) {
    lock_.AssertHeld("UpdateState::SetInternetUpdateVersion");
    info_.internet_update_version = version;
}

void UpdateState::SetChangelog(std::vector<std::string> lines) {
    lock_.AssertHeld("UpdateState::SetChangelog");
    info_.changelog = std::move(lines);
}

void UpdateState::StartInstallation() {
    lock_.AssertHeld("UpdateState::StartInstallation");
    info_.update_in_progress = true;
    // Clearing ready here means the state never shows an update waiting for a yes while one is
    // being installed.
    info_.update_ready = false;
}

void UpdateState::EndInstallation() {
    lock_.AssertHeld("UpdateState::EndInstallation");
    info_.update_in_progress = false;
}

bool UpdateState::InProgress() const {
    lock_.AssertHeld("UpdateState::InProgress");
    return info_.update_in_progress;
}

int UpdateState::Percent() const {
    lock_.AssertHeld("UpdateState::Percent");
    return info_.update_percent;
}

std::string UpdateState::Status() const {
    lock_.AssertHeld("UpdateState::Status");
    return info_.update_status;
}

void UpdateState::SetProgress(const std::string& status, int percent) {
    lock_.AssertHeld("UpdateState::SetProgress");
    info_.update_status = status;
    // Both values are stored as given; the percent is not clamped to any range.
    info_.update_percent = percent;
}

}  // namespace amp
