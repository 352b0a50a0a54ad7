#include "preamp/update/usbmanager.h"

#include <dirent.h>
#include <libudev.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <boost/shared_ptr.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/logger/log.h"
#include "common/scopedlock.h"
#include "common/textsplit.h"
#include "common/threadfailure.h"
#include "common/toolrunner.h"
#include "common/unitpath.h"
#include "common/updatepackage.h"
#include "preamp/control/preampsetting.h"
#include "preamp/core/ampsubsystemmanager.h"

QLOG_SOURCE("usbmanager.cpp");

namespace amp {

boost::detail::spinlock USBManager::s_lock = BOOST_DETAIL_SPINLOCK_INIT;

namespace {

const char* const kStaging = "/tmp/update_staging";
const char* const kChangelog = "/tmp/update_staging/CHANGELOG";
const char* const kMarker = "/tmp/mediatomb_update_in_progress";

std::atomic<std::chrono::milliseconds::rep> toolDeadlineMs{USBManager::kToolDeadline.count()};

// Ends a pass whose stop came: thrown between devices and by a tool that
// the stop killed or kept from starting, caught where the pass began.
struct PassStopped {};

void EndIfStopped(const Common::ToolStop& stop) {
    if (stop.Stopped()) throw PassStopped();
}

// Runs one of the passes' tools within the deadline; `name` says which in
// the line of a tool that had to be killed.
Common::ToolResult RunTool(const std::string& name, const std::vector<std::string>& argv,
                           const Common::ToolStop& stop) {
    Common::ToolOptions options;
    options.deadline = std::chrono::milliseconds(toolDeadlineMs.load());
    options.stop = &stop;
    Common::ToolResult result = Common::ToolRunner::Run(argv, options);
    if (result.leftBehind)
        QLOG_ERROR << name << " did not end " << options.killGrace.count()
                   << " ms after it was killed, left it behind";
    if (result.stopped) throw PassStopped();
    if (result.timedOut)
        QLOG_ERROR << name << " did not end within " << options.deadline.count() << " ms, killed it";
    return result;
}

Common::ToolResult RunTool(const std::vector<std::string>& argv, const Common::ToolStop& stop) {
    return RunTool(argv.at(0), argv, stop);
}

// `name` is the command line with the unit's own paths.
Common::ToolResult RunShellTool(const std::string& name, const std::string& commandLine,
                                const Common::ToolStop& stop) {
    return RunTool(name, {"/bin/sh", "-c", commandLine}, stop);
}

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
using UdevPtr = std::unique_ptr<udev, UdevDeleter>;
using EnumeratePtr = std::unique_ptr<udev_enumerate, UdevDeleter>;
using DevicePtr = std::unique_ptr<udev_device, UdevDeleter>;

// The running settings model, held for the whole pass so that a clean-up
// meanwhile cannot free it under the scan; empty after CleanupSubsystems.
boost::shared_ptr<PreampSetting> RunningSettings(const char* pass) {
    boost::shared_ptr<PreampSetting> settings;
    if (AmpSubsystemManager::instance != nullptr) settings = AmpSubsystemManager::instance->preampSetting;
    if (!settings) QLOG_ERROR << "No settings model to record USB devices in, " << pass << " skipped.";
    return settings;
}

const char* OrNull(const char* text) { return text != nullptr ? text : "(null)"; }

std::string EraseAll(std::string text, char c) {
    text.erase(std::remove(text.begin(), text.end(), c), text.end());
    return text;
}

// The update package in the stick's top folder: among the entries whose name
// holds the package pattern, the highest version; equal versions go to the
// name that sorts last. Symbolic links are not packages: the installer must
// not be led off the stick.
std::string FindPackage(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.empty() || name[0] == '.') continue;
            struct stat st;
            if (lstat((folder + "/" + name).c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
            if (Common::NamesUpdatePackage(name)) names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end(), std::greater<std::string>());
    std::string best;
    float bestVersion = 0;
    for (const std::string& name : names) {
        const float version = Common::PackageVersionValue(name);
        if (best.empty() || version > bestVersion) {
            best = name;
            bestVersion = version;
        }
    }
    return best.empty() ? best : best + "\n";
}

// Mounts the stick read-only at the staging folder and names its package.
// False when the probe cannot run at all.
bool Probe(const std::string& node, std::string& output, const Common::ToolStop& stop) {
    output.clear();
    RunTool({"umount", node}, stop);
    const std::string staging = Common::UnitPath(kStaging);
    boost::system::error_code ec;
    boost::filesystem::create_directories(staging, ec);
    if (ec) return true;
    const Common::ToolResult mounted = RunTool({"mount", "-o", "sync,ro", node, staging}, stop);
    if (!mounted.started) return false;
    if (!mounted.Succeeded()) return true;
    output = FindPackage(staging);
    return true;
}

// Only a plain file of this size at most is read: the scan holds the
// settings lock meanwhile, and a FIFO or a device node would block it for
// ever, a link could show any file of the unit, and a huge file would fill
// the memory.
constexpr off_t kChangelogLimit = 1 << 20;

void ReadChangelog(UpdateState& updates, const Common::ToolStop& stop) {
    struct stat st;
    if (lstat(Common::UnitPath(kChangelog).c_str(), &st) != 0) return;  // the stick has none
    if (!S_ISREG(st.st_mode)) {
        QLOG_ERROR << "CHANGELOG on the USB stick is not a regular file, not reading it.";
        return;
    }
    if (st.st_size > kChangelogLimit) {
        QLOG_ERROR << "CHANGELOG on the USB stick holds " << st.st_size << " bytes, more than "
                   << kChangelogLimit << "; not reading it.";
        return;
    }
    const Common::ToolResult cat = RunShellTool(std::string("cat ") + kChangelog,
                                                "cat " + Common::ShellQuotedUnitPath(kChangelog), stop);
    if (!cat.started) {
        QLOG_ERROR << "Unable to open pipe to read CHANGELOG!";
        return;
    }
    if (!cat.output.empty()) updates.SetChangelog(Common::SplitAt(cat.output, '\n'));
}

// Decides what the probe's output means for the new record.
void PackageCheck(UpdateState& updates, usbInfo& record, const std::string& output,
                  const Common::ToolStop& stop) {
    std::string t = output.substr(0, output.find(';'));
    std::string name = t;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    record.update_package_name_ = name;

    updates.SetUsbVersion(
        Common::WithoutFirstNoCase(Common::WithoutFirstNoCase(t, Common::kUpdatePackagePrefix),
                                                     std::string(Common::kUpdatePackageSuffix) + "\n"));

    bool newer = false;
    if (!t.empty()) {
        const std::string::size_type lf = t.find('\n');
        const std::string f = lf == std::string::npos ? std::string() : t.substr(0, lf + 1);
        QLOG_INFO << "update_filename = " << f;
        const float stickValue = Common::PackageVersionValue(f);
        const float installedValue = static_cast<float>(Common::VersionValue(Common::InstalledVersion()));
        newer = stickValue > installedValue;
        QLOG_INFO << "Upate USB has been detected (v" << static_cast<double>(stickValue) << ")";
        if (newer) {
            QLOG_INFO << "Current software version: " << static_cast<double>(installedValue)
                      << "; Will move on to update prompt.";
            updates.SetUpdateReady(true);
            record.update_package_name_ = EraseAll(f, '\n');
            ReadChangelog(updates, stop);
        } else {
            QLOG_INFO << "Current software version: " << static_cast<double>(installedValue)
                      << "; Software is up to date.";
        }
    }
    if (!newer) {
        QLOG_INFO << "Standard media USB.";
        const std::string staging = Common::ShellQuotedUnitPath(kStaging);
        if (!RunShellTool(std::string("umount ") + kStaging + " && rmdir " + kStaging,
                          "umount " + staging + " && rmdir " + staging, stop)
                 .Succeeded())
            QLOG_ERROR << "ERROR calling system umount";
        updates.SetCurrentUsbDevice(record);
    }
}

// The scan of one enumerated block device: a USB stick with a labelled
// filesystem that is not recorded yet is probed and recorded.
void ScanDevice(udev* context, const char* syspath, PreampSetting& settings, const Common::ToolStop& stop) {
    DevicePtr device(udev_device_new_from_syspath(context, syspath));
    if (!device) return;
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device.get(), "usb", "usb_device");
    if (usb == nullptr) {
        QLOG_INFO << "Unable to find parent usb device.";
        return;
    }
    const char* devnode = udev_device_get_devnode(device.get());
    if (devnode == nullptr) return;
    const std::string node = devnode;

    std::cout << "  VID/PID: " << OrNull(udev_device_get_sysattr_value(usb, "idVendor")) << " "
              << OrNull(udev_device_get_sysattr_value(usb, "idProduct")) << "\n"
              << "  " << OrNull(udev_device_get_sysattr_value(usb, "manufacturer")) << "\n"
              << "  " << OrNull(udev_device_get_sysattr_value(usb, "product")) << "\n"
              << "  serial: " << OrNull(udev_device_get_sysattr_value(usb, "serial")) << "\n"
              << "  devtype: " << OrNull(udev_device_get_devtype(device.get())) << "\n";

    bool hasFilesystem = false;
    const Common::ToolResult info = RunTool({"udevadm", "info", "-q", "all", "--name=" + node}, stop);
    if (info.started) {
        for (const std::string& line : Common::SplitAt(info.output, '\n')) {
            if (line.find("ID_FS_USAGE") == std::string::npos) continue;
            hasFilesystem = true;
            std::cout << line << "\n";
        }
    }
    std::cout.flush();
    if (!hasFilesystem) {
        QLOG_INFO << "Device " << node << " does not have a filesystem, skipping.";
        return;
    }

    const std::string label = USBManager::GetDeviceLabel(device.get(), stop);
    if (label.empty()) {
        QLOG_INFO << "Device " << node << " has no label skipping.";
        return;
    }

    Common::ScopedLock settingsLock(settings);
    UpdateState& updates = settings.Updates();
    bool known = false;
    bool duplicate = false;
    for (const usbInfo& recorded : updates.UsbDevices()) {
        if (recorded.path == node) {
            known = true;
        } else if (recorded.label == label) {
            QLOG_ERROR << "Label '" << label << "' already in use.";
            duplicate = true;
        }
    }
    if (known) return;

    usbInfo record(label, node);
    record.duplicate = duplicate;
    std::string output;
    if (!Probe(node, output, stop)) {
        QLOG_ERROR << "Unable to open pipe to update check result!";
        return;
    }
    PackageCheck(updates, record, output, stop);
    QLOG_INFO << "Adding new USB device: " << node << "(" << label << ")";
    updates.AddUsbDevice(record);
}

// The block devices udev knows of; false when udev cannot be reached, logged
// as a line of `pass`.
bool EnumerateBlockDevices(UdevPtr& context, EnumeratePtr& enumerate, const char* pass) {
    context.reset(udev_new());
    if (context) enumerate.reset(udev_enumerate_new(context.get()));
    if (!context || !enumerate) {
        qx::logger::Logger::getLogger()->getStream(qlogSourceFile, pass, __LINE__, qx::logger::Logger::eError,
                                                   qx::logger::color::kError)
            << "Can't create udev";
        return false;
    }
    udev_enumerate_add_match_subsystem(enumerate.get(), "block");
    udev_enumerate_scan_devices(enumerate.get());
    return true;
}

void ScanAll(PreampSetting& settings, const Common::ToolStop& stop) {
    QLOG_INFO << "About to scan devices with udev.";
    UdevPtr context;
    EnumeratePtr enumerate;
    if (!EnumerateBlockDevices(context, enumerate, __func__)) return;
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        EndIfStopped(stop);
        ScanDevice(context.get(), udev_list_entry_get_name(entry), settings, stop);
    }
    enumerate.reset();
    context.reset();
    QLOG_INFO << "Done scanning devices.";
}

void RemovePass(PreampSetting& settings, const Common::ToolStop& stop) {
    UdevPtr context;
    EnumeratePtr enumerate;
    if (!EnumerateBlockDevices(context, enumerate, __func__)) return;

    std::set<std::string> kept;
    std::vector<usbInfo> stillPresent;
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        EndIfStopped(stop);
        DevicePtr device(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
        if (!device) continue;
        if (udev_device_get_parent_with_subsystem_devtype(device.get(), "usb", "usb_device") == nullptr)
            continue;
        const char* devnode = udev_device_get_devnode(device.get());
        if (devnode == nullptr) continue;
        const std::string node = devnode;
        Common::ScopedLock settingsLock(settings);
        for (const usbInfo& recorded : settings.Updates().UsbDevices()) {
            if (recorded.path != node) continue;
            kept.insert(node);
            QLOG_INFO << "Keeping device: " << recorded.path << ", " << recorded.label;
            usbInfo record(recorded.label, recorded.path);
            record.configured = recorded.configured;
            stillPresent.push_back(record);
        }
    }

    // A stop during an unmount ends the pass only once the records say what
    // is present: the sticks it found gone are gone, unmounted or not.
    bool unmountStopped = false;
    {
        Common::ScopedLock settingsLock(settings);
        UpdateState& updates = settings.Updates();
        bool packageRemains = false;
        for (const usbInfo& recorded : updates.UsbDevices()) {
            if (kept.count(recorded.path) == 0) {
                QLOG_INFO << "Removing device: " << recorded.path << ", " << recorded.label;
                // The label is the stick's own text: one argument, no shell.
                if (recorded.configured && !unmountStopped) {
                    try {
                        if (!RunTool({"./usbunmount.sh", "-u", recorded.label}, stop).Succeeded())
                            QLOG_ERROR << "ERROR calling unmount script!";
                    } catch (const PassStopped&) {
                        unmountStopped = true;  // the stick is gone all the same: its record goes below
                    }
                }
            } else if (!recorded.update_package_name_.empty()) {
                packageRemains = true;
            }
        }
        updates.SetUpdateReady(packageRemains ? true : updates.InternetUpdateAvailable());
        QLOG_INFO << "reassigning deviceList";
        updates.KeepOnlyUsbDevices(stillPresent);
    }
    if (unmountStopped) throw PassStopped();
    enumerate.reset();
    context.reset();

    if (!RunShellTool(std::string("rm -rf ") + kMarker, "rm -rf " + Common::ShellQuotedUnitPath(kMarker),
                      stop)
             .Succeeded())
        QLOG_ERROR << "error removing mediatomb_update_in_progress file!";
}

// Both thread bodies report what escapes them and end only their own thread.
template <typename Work>
void ReportingExceptions(const char* threadName, Work work) {
    try {
        work();
    } catch (const PassStopped&) {
        QLOG_INFO << "The USB scans are stopping, " << threadName << " ended early.";
    } catch (...) {
        Common::ReportThreadFailure(threadName);
    }
}

}  // namespace

std::string USBManager::GetDeviceLabel(udev_device* device, const Common::ToolStop& stop) {
    const char* devnode = udev_device_get_devnode(device);
    const Common::ToolResult blkid = RunTool({"blkid", devnode != nullptr ? devnode : "", "-sLABEL"}, stop);
    if (!blkid.started) {
        QLOG_ERROR << "Unable to open pipe to read device label";
        return "";
    }
    if (blkid.timedOut) return "";  // a stick that hangs it has no label to read
    std::vector<std::string> lines = Common::SplitAt(blkid.output, '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();  // after the last line end
    std::string label;
    for (const std::string& line : lines) {
        const std::string::size_type open = line.find('"');
        if (open == std::string::npos) {
            label += line;
        } else {
            const std::string::size_type close = line.find('"', open + 1);
            label += line.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        }
        label += '\n';
    }
    if (!label.empty()) label.pop_back();
    if (label.empty()) {
        QLOG_INFO << "No label present, using 'NO LABEL' as label.";
        return "NO LABEL";
    }
    return label;
}

void USBManager::SetToolDeadline(std::chrono::milliseconds deadline) { toolDeadlineMs = deadline.count(); }

void USBManager::GetConnectedUSBDevices(const Common::ToolStop& stop) {
    boost::detail::spinlock::scoped_lock scanLock(s_lock);
    ReportingExceptions("GetConnectedUSBDevices", [&stop] {
        boost::shared_ptr<PreampSetting> settings = RunningSettings("scan");
        if (settings) ScanAll(*settings, stop);
    });
}

void USBManager::USBDeviceRemoved(const Common::ToolStop& stop) {
    ReportingExceptions("USBDeviceRemoved", [&stop] {
        boost::shared_ptr<PreampSetting> settings = RunningSettings("removal pass");
        if (settings) RemovePass(*settings, stop);
    });
}

}  // namespace amp
