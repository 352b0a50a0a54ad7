// Runs under umockdev-wrapper: libudev sees the test bed's sysfs, not the
// host's. Fake blkid, udevadm, mount and umount on PATH answer from the
// fixture of each stick; nothing is mounted on the host.
#include "preamp/update/usbmanager.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/scopedlock.h"
#include "common/timehelper.h"
#include "common/toolrunner.h"
#include "preamp/control/preampsetting.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/core/managedinstance.h"
#include "preamp/core/signal_handler.h"
#include "preamp/update/updatehooks.h"
#include "sim/powerregistersim.h"
#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"

namespace {

using namespace std::chrono_literals;

// A sysfs/udev test bed of USB sticks: each stick is a USB device with a
// whole-disk block device and, optionally, one partition.
class StickBed {
public:
    StickBed() : bed_(umockdev_testbed_new()) {}
    ~StickBed() { g_object_unref(bed_); }

    // Adds a stick whose disk is /dev/<disk> with `partitions` partitions
    // /dev/<disk>1, 2, ...; returns the syspath to remove.
    std::string AddStick(const std::string& usbName, const std::string& disk, int partitions) {
        gchar* usb = umockdev_testbed_add_device(bed_, "usb", usbName.c_str(), nullptr, "idVendor", "0781",
                                                 "idProduct", "5567", "manufacturer", "Quellon Test",
                                                 "product", "Stick", nullptr, "DEVTYPE", "usb_device", nullptr);
        EXPECT_NE(usb, nullptr) << "not running under umockdev-wrapper?";
        const std::string diskNode = "/dev/" + disk;
        gchar* diskPath = umockdev_testbed_add_device(bed_, "block", disk.c_str(), usb, "size", "1000", nullptr,
                                                      "DEVTYPE", "disk", "DEVNAME", diskNode.c_str(), nullptr);
        for (int i = 1; i <= partitions; ++i) {
            const std::string part = disk + std::to_string(i);
            const std::string partNode = "/dev/" + part;
            g_free(umockdev_testbed_add_device(bed_, "block", part.c_str(), diskPath, "size", "900", nullptr,
                                               "DEVTYPE", "partition", "DEVNAME", partNode.c_str(), nullptr));
        }
        g_free(diskPath);
        std::string result = usb != nullptr ? usb : "";
        g_free(usb);
        return result;
    }

    // A block device of the host's own (no USB parent).
    void AddInternalDisk(const std::string& disk) {
        const std::string node = "/dev/" + disk;
        g_free(umockdev_testbed_add_device(bed_, "block", disk.c_str(), nullptr, "size", "1000", nullptr, "DEVTYPE",
                                           "disk", "DEVNAME", node.c_str(), nullptr));
    }

    void Remove(const std::string& syspath) { umockdev_testbed_remove_device(bed_, syspath.c_str()); }

private:
    UMockdevTestbed* bed_;
};

class UsbTest : public ::testing::Test {
protected:
    UsbTest()
        : env_("AMP_ROOT", (root_ / "unit").c_str()),
          path_(root_ / "bin"),
          staging_(root_ / "unit/tmp/update_staging") {
        qtest::MakeDirs(root_ / "unit/tmp");
        qtest::MakeDirs(root_ / "bin");
        qtest::MakeDirs(root_ / "sticks");
        qtest::MakeDirs(root_ / "cwd");
        qtest::MakeDirs(root_ / "unit/dev");
        qtest::WriteFile(root_ / "unit/version", "0.81\n");
        MakeFakes();
        oldCwd_ = get_current_dir_name();
        EXPECT_EQ(chdir((root_ / "cwd").c_str()), 0);
        power_ = std::make_unique<qsim::SimulatedPowerRegister>(root_ / "unit");
        power_->Start();
        settings_.reset(new PreampSetting());
        amp::AmpSubsystemManager::Instance()->preampSetting = settings_;
        amp::ConnectUpdateHooks();  // SIGUSR1 and SIGUSR2 start the scans
    }

    ~UsbTest() override {
        amp::AmpSubsystemManager::Instance()->preampSetting.reset();
        EXPECT_EQ(chdir(oldCwd_), 0);
        free(oldCwd_);
    }

    // Each fake records its arguments, one per line, then a "--" line.
    void MakeFakes() {
        const std::string bin = root_ / "bin";
        const std::string calls = root_ / "calls";
        const std::string sticks = root_ / "sticks";
        const std::string record = "{ echo \"$(basename \"$0\")\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; "
                                   "echo --; } >> '" + calls + "'\n";
        qtest::MakeFakeTool(bin, "blkid",
                            record + "f='" + sticks + "'/$(basename \"$1\")/label\n"
                                     "[ -f \"$f\" ] && printf '%s: LABEL=\"%s\"\\n' \"$1\" \"$(cat \"$f\")\"\n"
                                     "exit 0");
        qtest::MakeFakeTool(bin, "udevadm",
                            record + "n=${4#--name=}\n"
                                     "[ -d '" + sticks + "'/$(basename \"$n\")/content ] && echo E: ID_FS_USAGE=filesystem\n"
                                     "echo E: DEVNAME=$n\nexit 0");
        // mount copies the stick's files to the mount point; umount of the
        // mount point empties it again, and fails when nothing is mounted.
        // mount copies the stick's files to the mount point, keeping what was
        // mounted there before aside; umount of the mount point brings that
        // back, and fails when nothing is mounted.
        const std::string depth = root_ / "depth";
        const std::string stack = root_ / "stack";
        qtest::MakeFakeTool(bin, "mount",
                            record + "s='" + sticks + "'/$(basename \"$3\")\n"
                                     "[ -f \"$s/mountfails\" ] && exit 32\n"
                                     "d=$(cat '" + depth + "' 2>/dev/null || echo 0)\n"
                                     "mkdir -p '" + stack + "'/$d\n"
                                     "find \"$4\" -mindepth 1 -maxdepth 1 -exec mv {} '" + stack + "'/$d/ \\;\n"
                                     "cp -a \"$s/content/.\" \"$4/\" && echo $((d + 1)) > '" + depth + "'");
        qtest::MakeFakeTool(bin, "umount",
                            record + "case \"$1\" in /dev/*) exit 0;; esac\n"
                                     "d=$(cat '" + depth + "' 2>/dev/null || echo 0)\n"
                                     "[ \"$d\" -gt 0 ] || exit 32\n"
                                     "find \"$1\" -mindepth 1 -delete\n"
                                     "d=$((d - 1))\n"
                                     "find '" + stack + "'/$d -mindepth 1 -maxdepth 1 -exec mv {} \"$1\"/ \\;\n"
                                     "rmdir '" + stack + "'/$d; echo $d > '" + depth + "'");
        qtest::WriteFile(root_ / "cwd/usbunmount.sh",
                         "#!/bin/sh\n" + record + "exit \"$(cat '" + (root_ / "unmountstatus") + "' 2>/dev/null || echo 0)\"\n",
                         true);
    }

    // A stick's fixture: its label (none when empty) and top-level files.
    void MakeStick(const std::string& node, const std::string& label, const std::map<std::string, std::string>& files) {
        const std::string dir = root_ / ("sticks/" + node);
        qtest::MakeDirs(dir + "/content");
        if (!label.empty()) qtest::WriteFile(dir + "/label", label);
        for (const auto& [name, text] : files) qtest::WriteFile(dir + "/content/" + name, text);
    }

    std::string Calls() { return qtest::ReadFile(root_ / "calls"); }

    std::vector<std::vector<std::string>> CallsOf(const std::string& tool) {
        std::vector<std::vector<std::string>> result;
        std::vector<std::string> current;
        std::string text = Calls();
        std::string::size_type from = 0;
        while (from < text.size()) {
            const auto lf = text.find('\n', from);
            const std::string line = text.substr(from, lf - from);
            from = lf + 1;
            if (line == "--") {
                if (!current.empty() && current[0] == tool) result.emplace_back(current.begin() + 1, current.end());
                current.clear();
            } else {
                current.push_back(line);
            }
        }
        return result;
    }

    // The update state, copied and changed under the settings lock.
    amp::UpdateInfo Updates() {
        Common::ScopedLock lock(*settings_);
        return settings_->Updates().Copy();
    }
    void Change(const std::function<void(amp::UpdateState&)>& change) {
        Common::ScopedLock lock(*settings_);
        change(settings_->Updates());
    }
    static std::vector<amp::usbInfo> Devices(const amp::UpdateState& updates) {
        const std::list<amp::usbInfo> devices = updates.UsbDevices();
        return std::vector<amp::usbInfo>(devices.begin(), devices.end());
    }
    std::vector<amp::usbInfo> Devices() {
        Common::ScopedLock lock(*settings_);
        return Devices(settings_->Updates());
    }

    qtest::TempDir root_;
    qtest::ScopedEnv env_;
    qtest::ScopedPathPrepend path_;
    std::string staging_;
    char* oldCwd_ = nullptr;
    StickBed bed_;
    std::unique_ptr<qsim::SimulatedPowerRegister> power_;
    boost::shared_ptr<PreampSetting> settings_;
    Common::ToolStop stop_;  // never stopped: the passes run whole
};

TEST_F(UsbTest, InsertedUpdateStickIsRecordedWithItsPackageVersionAndChangelog) {
    bed_.AddInternalDisk("vda");
    bed_.AddStick("1-1", "sdb", 1);
    MakeStick("sdb1", "MUSIC", {{"8416-update-0.90.tar.gpg", "pkg"}, {"CHANGELOG", "Better sound\nFixes\n"}});
    qtest::LogCapture log;

    amp::USBManager::GetConnectedUSBDevices(stop_);

    const amp::UpdateInfo s = Updates();
    ASSERT_EQ(Devices().size(), 1u);
    EXPECT_EQ(Devices()[0].label, "MUSIC");
    EXPECT_EQ(Devices()[0].path, "/dev/sdb1");
    EXPECT_EQ(Devices()[0].update_package_name_, "8416-update-0.90.tar.gpg");
    EXPECT_FALSE(Devices()[0].duplicate);
    EXPECT_FALSE(Devices()[0].configured);
    EXPECT_EQ(s.current_usb_device.update_package_name_, "8416-update-0.90.tar.gpg");
    EXPECT_EQ(s.current_usb_device.path, "/dev/sdb1");
    EXPECT_EQ(s.usb_versions, (std::vector<std::string>{"0.90"}));
    EXPECT_TRUE(s.update_ready);
    EXPECT_EQ(s.changelog, (std::vector<std::string>{"Better sound", "Fixes", ""}));

    // The stick stays mounted read-only at the staging folder for the installer.
    EXPECT_TRUE(qtest::Exists(staging_ + "/8416-update-0.90.tar.gpg"));
    EXPECT_EQ(CallsOf("mount"), (std::vector<std::vector<std::string>>{{"-o", "sync,ro", "/dev/sdb1", staging_}}));
    EXPECT_EQ(CallsOf("umount"), (std::vector<std::vector<std::string>>{{"/dev/sdb1"}}));
    EXPECT_EQ(CallsOf("blkid"), (std::vector<std::vector<std::string>>{{"/dev/sdb1", "-sLABEL"}}));

    for (const char* line : {"About to scan devices with udev.", "Unable to find parent usb device.",
                             "Device /dev/sdb does not have a filesystem, skipping.",
                             "update_filename = 8416-update-0.90.tar.gpg\n", "Upate USB has been detected (v0.9)",
                             "Current software version: 0.81; Will move on to update prompt.",
                             "Adding new USB device: /dev/sdb1(MUSIC)", "Done scanning devices."})
        EXPECT_TRUE(log.Contains(line)) << line;
}

struct PackageCase {
    const char* name;
    std::vector<std::string> files;
    const char* installed;
    const char* package;  // the record's package name
    const char* version;  // usb_versions[0]
    bool ready;
};

void PrintTo(const PackageCase& c, std::ostream* os) { *os << c.name; }

const PackageCase kPackageCases[] = {
    {"NewestOfSeveral",
     {"8416-update-0.85.tar.gpg", "8416-update-0.90.tar.gpg", "8416-update-0.70.tar.gpg"},
     "0.81",
     "8416-update-0.90.tar.gpg",
     "0.90",
     true},
    {"HighestVersionNotTheLastName",
     {"8416-update-9.0.tar.gpg", "8416-update-10.0.tar.gpg"},
     "9.5",
     "8416-update-10.0.tar.gpg",
     "10.0",
     true},
    {"NamesThatDoNotMatch",
     {"8416-UPDATE-1.0.tar.gpg", "8416-update-1.0.zip", "notes.txt"},
     "0.81",
     "",
     "",
     false},
    {"HiddenFile", {".8416-update-2.0.tar.gpg"}, "0.81", "", "", false},
    {"SameVersionIsUpToDate",
     {"8416-update-0.90.tar.gpg"},
     "0.90",
     "8416-update-0.90.tar.gpg",
     "0.90",
     false},
    {"DiffersOnlyBeyondSinglePrecision",
     {"8416-update-1.00000001.tar.gpg"},
     "1.0",
     "8416-update-1.00000001.tar.gpg",
     "1.00000001",
     false},
    {"MissingVersionFile", {"8416-update-0.1.tar.gpg"}, nullptr, "8416-update-0.1.tar.gpg", "0.1", true},
    {"NewerWithinSinglePrecision",
     {"8416-update-1.0000001.tar.gpg"},
     "1.0",
     "8416-update-1.0000001.tar.gpg",
     "1.0000001",
     true},
    {"SemicolonEndsTheName", {"8416-update-2.0;x.tar.gpg"}, "0.81", "8416-update-2.0", "2.0", false},
};

// One case a test: each is a whole scan with its tools, dear on a loaded machine.
class UsbPackageTest : public UsbTest, public ::testing::WithParamInterface<PackageCase> {};

TEST_P(UsbPackageTest, PackageChoiceAndVersionCheck) {
    const PackageCase& c = GetParam();
    bed_.AddStick("1-1", "sdb", 0);
    std::map<std::string, std::string> files;
    for (const std::string& f : c.files) files[f] = "x";
    MakeStick("sdb", "STICK", files);
    if (c.installed)
        qtest::WriteFile(root_ / "unit/version", std::string(c.installed) + "\n");
    else
        std::remove((root_ / "unit/version").c_str());
    Change([](amp::UpdateState& u) { u.SetUpdateReady(false); });
    qtest::LogCapture log;

    amp::USBManager::GetConnectedUSBDevices(stop_);

    const amp::usbInfo current = Updates().current_usb_device;
    EXPECT_EQ(current.path, "/dev/sdb");
    EXPECT_EQ(current.update_package_name_, c.package);
    EXPECT_EQ(Updates().usb_versions, (std::vector<std::string>{c.version}));
    EXPECT_EQ(Updates().update_ready, c.ready);
    if (c.ready) {
        EXPECT_TRUE(qtest::Exists(staging_ + "/" + c.package));
    } else {
        EXPECT_TRUE(log.Contains("Standard media USB."));
        EXPECT_FALSE(qtest::Exists(staging_)) << "standard media is unmounted and the folder removed";
    }
}

INSTANTIATE_TEST_SUITE_P(EachStick, UsbPackageTest, ::testing::ValuesIn(kPackageCases),
                         [](const ::testing::TestParamInfo<PackageCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(UsbTest, StandardMediaWhenMountFailsAndRescanOfAKnownStickProbesNothing) {
    bed_.AddStick("1-1", "sdb", 0);
    MakeStick("sdb", "", {{"8416-update-5.0.tar.gpg", "x"}});
    qtest::WriteFile(root_ / "sticks/sdb/mountfails", "");
    qtest::LogCapture log;

    amp::USBManager::GetConnectedUSBDevices(stop_);
    ASSERT_EQ(Devices().size(), 1u);
    EXPECT_EQ(Devices()[0].label, "NO LABEL");
    EXPECT_EQ(Devices()[0].update_package_name_, "");
    EXPECT_FALSE(Updates().update_ready);
    EXPECT_TRUE(log.Contains("No label present, using 'NO LABEL' as label."));
    EXPECT_TRUE(log.Contains("Standard media USB."));
    EXPECT_TRUE(log.Contains("ERROR calling system umount"));

    Change([](amp::UpdateState& u) { u.SetCurrentUsbDevice(amp::usbInfo("OTHER", "/dev/other")); });
    amp::USBManager::GetConnectedUSBDevices(stop_);
    EXPECT_EQ(Devices().size(), 1u);
    EXPECT_EQ(CallsOf("mount").size(), 1u);
    EXPECT_EQ(Updates().current_usb_device.path, "/dev/other");
    EXPECT_EQ(log.Occurrences("Adding new USB device: "), 1);
}

TEST_F(UsbTest, SameLabelMarksTheNewStickAsDuplicate) {
    bed_.AddStick("1-1", "sdb", 0);
    bed_.AddStick("1-2", "sdc", 0);
    MakeStick("sdb", "", {});
    MakeStick("sdc", "", {});
    qtest::LogCapture log;

    amp::USBManager::GetConnectedUSBDevices(stop_);

    ASSERT_EQ(Devices().size(), 2u);
    EXPECT_FALSE(Devices()[0].duplicate);
    EXPECT_TRUE(Devices()[1].duplicate);
    EXPECT_EQ(Devices()[1].label, "NO LABEL");
    EXPECT_EQ(log.Occurrences("Label 'NO LABEL' already in use."), 1);

    // A later scan finds both known and reports the clash once for each.
    amp::USBManager::GetConnectedUSBDevices(stop_);
    EXPECT_EQ(log.Occurrences("Label 'NO LABEL' already in use."), 3);
    EXPECT_EQ(Devices().size(), 2u);
}

TEST_F(UsbTest, RemovalDropsTheGoneStickAndRecomputesUpdateReady) {
    const std::string first = bed_.AddStick("1-1", "sdb", 0);
    bed_.AddStick("1-2", "sdc", 0);
    MakeStick("sdb", "UPDATE", {{"8416-update-0.90.tar.gpg", "x"}});
    MakeStick("sdc", "MEDIA", {});
    qtest::LogCapture scanLog;
    amp::USBManager::GetConnectedUSBDevices(stop_);
    ASSERT_EQ(Devices().size(), 2u);
    // The media stick was mounted over the update stick and unmounted again:
    // the update stick stays in place and the folder cannot be removed.
    EXPECT_TRUE(Updates().update_ready);
    EXPECT_TRUE(qtest::Exists(staging_ + "/8416-update-0.90.tar.gpg"));
    EXPECT_TRUE(scanLog.Contains("ERROR calling system umount"));
    EXPECT_EQ(Updates().current_usb_device.path, "/dev/sdc");
    EXPECT_EQ(Updates().current_usb_device.update_package_name_, "");
    qtest::WriteFile(root_ / "unit/tmp/mediatomb_update_in_progress", "");
    Change([](amp::UpdateState& u) { u.SetInternetUpdateAvailable(false); });
    qtest::LogCapture log;

    bed_.Remove(first);
    amp::USBManager::USBDeviceRemoved(stop_);

    ASSERT_EQ(Devices().size(), 1u);
    EXPECT_EQ(Devices()[0].path, "/dev/sdc");
    EXPECT_EQ(Devices()[0].label, "MEDIA");
    EXPECT_FALSE(Updates().update_ready) << "falls back to the internet update flag";
    EXPECT_EQ(Updates().current_usb_device.path, "/dev/sdc") << "the removal pass leaves the current device";
    EXPECT_TRUE(log.Contains("Keeping device: /dev/sdc, MEDIA"));
    EXPECT_TRUE(log.Contains("Removing device: /dev/sdb, UPDATE"));
    EXPECT_TRUE(log.Contains("reassigning deviceList"));
    EXPECT_TRUE(CallsOf("usbunmount.sh").empty()) << "neither stick was configured";
    EXPECT_FALSE(qtest::Exists(root_ / "unit/tmp/mediatomb_update_in_progress"));

    Change([](amp::UpdateState& u) { u.SetInternetUpdateAvailable(true); });
    amp::USBManager::USBDeviceRemoved(stop_);
    EXPECT_TRUE(Updates().update_ready);
}

// A stop during the unmount of a pulled stick kills the script and ends the
// pass, but the records still say what is present: the pulled stick is no
// longer recorded (as mounted, and with its package ready to install), and
// no tool starts after the stop.
TEST_F(UsbTest, AStopDuringAnUnmountStillDropsThePulledStick) {
    const std::string update = bed_.AddStick("1-1", "sdb", 0);
    bed_.AddStick("1-2", "sdc", 0);
    MakeStick("sdb", "UPDATE", {{"8416-update-0.90.tar.gpg", "x"}});
    MakeStick("sdc", "MEDIA", {});
    amp::USBManager::GetConnectedUSBDevices(stop_);
    ASSERT_EQ(Devices().size(), 2u);
    Change([](amp::UpdateState& u) {
        std::vector<amp::usbInfo> devices = Devices(u);
        for (amp::usbInfo& d : devices) d.configured = true;
        u.KeepOnlyUsbDevices(devices);
        u.SetInternetUpdateAvailable(false);
    });
    ASSERT_TRUE(Updates().update_ready);
    const std::string unmounting = root_ / "unmounting";
    qtest::WriteFile(root_ / "cwd/usbunmount.sh", "#!/bin/sh\ntouch '" + unmounting + "'\nexec sleep 3600\n", true);
    qtest::WriteFile(root_ / "unit/tmp/mediatomb_update_in_progress", "");
    qtest::LogCapture log;

    bed_.Remove(update);
    Common::ToolStop stop;
    auto pass = std::async(std::launch::async, [&stop] { amp::USBManager::USBDeviceRemoved(stop); });
    ASSERT_TRUE(qtest::WaitUntil([&] { return qtest::Exists(unmounting); }));
    stop.Stop();
    ASSERT_EQ(pass.wait_for(qtest::kFaultPatience), std::future_status::ready) << "the stop waited for the script";

    ASSERT_EQ(Devices().size(), 1u);
    EXPECT_EQ(Devices()[0].path, "/dev/sdc");
    EXPECT_FALSE(Updates().update_ready) << "the pulled stick's package is gone with it";
    EXPECT_TRUE(log.Contains("The USB scans are stopping, USBDeviceRemoved ended early.")) << log.Text();
    EXPECT_FALSE(log.Contains("ERROR calling unmount script!")) << log.Text();
    EXPECT_TRUE(qtest::Exists(root_ / "unit/tmp/mediatomb_update_in_progress")) << "no tool after the stop";
}

TEST_F(UsbTest, KeptStickThatNamedAPackageKeepsTheUpdateReady) {
    bed_.AddStick("1-1", "sdb", 0);
    const std::string second = bed_.AddStick("1-2", "sdc", 0);
    MakeStick("sdb", "UPDATE", {{"8416-update-0.90.tar.gpg", "x"}});
    MakeStick("sdc", "MEDIA", {});
    amp::USBManager::GetConnectedUSBDevices(stop_);
    Change([](amp::UpdateState& u) { u.SetUpdateReady(false); });

    bed_.Remove(second);
    amp::USBManager::USBDeviceRemoved(stop_);

    EXPECT_TRUE(Updates().update_ready);
    ASSERT_EQ(Devices().size(), 1u);
    EXPECT_EQ(Devices()[0].update_package_name_, "") << "kept records are rebuilt from label and node";
}

TEST_F(UsbTest, HostileLabelStaysPlainText) {
    const std::string label = "$(touch pwned1); touch pwned2 `touch pwned3` 'x' \\ |";
    const std::string syspath = bed_.AddStick("1-1", "sdb", 0);
    MakeStick("sdb", label, {});
    qtest::LogCapture log;

    amp::USBManager::GetConnectedUSBDevices(stop_);
    ASSERT_EQ(Devices().size(), 1u);
    EXPECT_EQ(Devices()[0].label, label);
    EXPECT_TRUE(log.Contains("Adding new USB device: /dev/sdb(" + label + ")"));

    // A configured stick hands its label to the unmount script as one argument.
    Change([](amp::UpdateState& u) {
        std::vector<amp::usbInfo> devices = Devices(u);
        devices.front().configured = true;
        u.KeepOnlyUsbDevices(devices);
    });
    qtest::WriteFile(root_ / "unmountstatus", "3");
    bed_.Remove(syspath);
    amp::USBManager::USBDeviceRemoved(stop_);
    EXPECT_EQ(CallsOf("usbunmount.sh"), (std::vector<std::vector<std::string>>{{"-u", label}}));
    EXPECT_TRUE(log.Contains("ERROR calling unmount script!"));
    EXPECT_TRUE(Devices().empty());

    for (const char* f : {"pwned1", "pwned2", "pwned3"}) {
        EXPECT_FALSE(qtest::Exists(root_ / ("cwd/" + std::string(f))));
        EXPECT_FALSE(qtest::Exists(root_ / ("unit/tmp/" + std::string(f))));
    }
}

TEST_F(UsbTest, LinksOnTheStickAreNotFollowed) {
    qtest::WriteFile(root_ / "secret", "root:hash\n");
    bed_.AddStick("1-1", "sdb", 0);
    MakeStick("sdb", "LINKS", {{"8416-update-0.90.tar.gpg", "x"}});
    const std::string content = root_ / "sticks/sdb/content";
    ASSERT_EQ(symlink((root_ / "secret").c_str(), (content + "/8416-update-9.0.tar.gpg").c_str()), 0);

    amp::USBManager::GetConnectedUSBDevices(stop_);

    EXPECT_EQ(Updates().current_usb_device.update_package_name_, "8416-update-0.90.tar.gpg");
    EXPECT_TRUE(Updates().update_ready);
}

// True when a process has the FIFO at `path` open for reading, where it
// waits for a writer for ever; the writer opened here ends that wait.
bool ReleasedReaderOf(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Only a plain CHANGELOG of reasonable size is read: a FIFO would block the
// scan for ever while it holds the settings lock, a link could show any file
// of the unit, and a huge file would fill the memory. What is skipped is
// logged, the scan goes on and the change log stays as it was.
struct ChangelogCase {
    const char* name;
    // Puts the CHANGELOG at the path; `root` holds a secret file to point at.
    std::function<void(const std::string& changelog, const std::string& root)> make;
    const char* logged;
};

void PrintTo(const ChangelogCase& c, std::ostream* os) { *os << c.name; }

const char* const kNotRegular = "CHANGELOG on the USB stick is not a regular file, not reading it.";

const ChangelogCase kChangelogCases[] = {
    {"Link",
     [](const std::string& c, const std::string& root) {
         ASSERT_EQ(symlink((root + "/secret").c_str(), c.c_str()), 0);
     },
     kNotRegular},
    {"Fifo", [](const std::string& c, const std::string&) { ASSERT_EQ(mkfifo(c.c_str(), 0644), 0); },
     kNotRegular},
    {"Folder", [](const std::string& c, const std::string&) { qtest::MakeDirs(c); }, kNotRegular},
    {"Huge",
     [](const std::string& c, const std::string&) {
         qtest::WriteFile(c, "");
         ASSERT_EQ(truncate(c.c_str(), 2 << 20), 0);
     },
     "CHANGELOG on the USB stick holds 2097152 bytes, more than 1048576; not reading it."},
};

// One case a test: each is a whole scan with its tools, dear on a loaded machine.
class UsbChangelogTest : public UsbTest, public ::testing::WithParamInterface<ChangelogCase> {};

TEST_P(UsbChangelogTest, AChangelogThatIsNoPlainFileIsSkipped) {
    const ChangelogCase& c = GetParam();
    qtest::WriteFile(root_ / "secret", "root:hash\n");
    bed_.AddStick("1-1", "sdb", 0);
    MakeStick("sdb", "STICK_sdb", {{"8416-update-0.90.tar.gpg", "x"}});
    const std::string changelog = root_ / "sticks/sdb/content/CHANGELOG";
    c.make(changelog, root_.path());
    Change([](amp::UpdateState& u) { u.SetChangelog({"kept"}); });
    qtest::LogCapture log;

    auto scan = std::async(std::launch::async, [this] { amp::USBManager::GetConnectedUSBDevices(stop_); });
    // The block itself is seen, not a slow scan: a reader on the FIFO.
    const std::string staged = root_ / "unit/tmp/update_staging/CHANGELOG";
    bool blocked = false;
    ASSERT_TRUE(qtest::WaitUntil([&] {
        blocked = blocked || ReleasedReaderOf(changelog) || ReleasedReaderOf(staged);
        return scan.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    })) << "the scan did not end";
    EXPECT_FALSE(blocked) << "the scan blocked on the change log";
    EXPECT_EQ(Updates().current_usb_device.path, "/dev/sdb");
    EXPECT_TRUE(Updates().update_ready);
    EXPECT_EQ(Updates().changelog, (std::vector<std::string>{"kept"}));
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
}

INSTANTIATE_TEST_SUITE_P(EachKind, UsbChangelogTest, ::testing::ValuesIn(kChangelogCases),
                         [](const ::testing::TestParamInfo<ChangelogCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(UsbTest, UsbSignalsStartTheScansInARunningProcess) {
    const std::string syspath = bed_.AddStick("1-1", "sdb", 0);
    MakeStick("sdb", "SIGNALLED", {{"8416-update-0.90.tar.gpg", "x"}});
    qtest::LogCapture log;
    // The child waits for two scans, each up to the patience: its own limit lies beyond both.
    const int childLimit = static_cast<int>(3 * qtest::kFaultPatience.count());
    qtest::ChildResult r = qtest::RunInChild(
        [&] {
            amp::SignalHandler handler;
            // Each pass holds the settings lock while its tools run, on a
            // loaded emulated machine longer than the lock's wait limit: the
            // devices are read once its last line says it let go.
            raise(SIGUSR1);
            if (!log.WaitFor("Done scanning devices.", qtest::kFaultPatience)) return 1;
            if (Devices().size() != 1) return 2;
            bed_.Remove(syspath);
            raise(SIGUSR2);
            if (!log.WaitFor("reassigning deviceList", qtest::kFaultPatience)) return 3;
            if (!Devices().empty()) return 4;
            return 0;
        },
        childLimit);
    EXPECT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("USB Storage Device Inserted"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("USB Storage Device Removed"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Adding new USB device: /dev/sdb(SIGNALLED)"), std::string::npos) << r.output;
}

// A failing stick can hang any tool of a pass: each tool ends at its
// deadline, as a failed one, the pass goes on, and the stop returns.
struct HangingTool {
    const char* tool;
    int signal;            // the pass: SIGUSR1 inserted, SIGUSR2 removed
    const char* timedOut;  // the line of the killed tool
    const char* then;      // what the pass made of it
};

void PrintTo(const HangingTool& c, std::ostream* os) { *os << c.tool; }

class UsbHangingToolTest : public UsbTest, public ::testing::WithParamInterface<HangingTool> {};

TEST_P(UsbHangingToolTest, TheToolIsKilledAtItsDeadlineAndThePassGoesOn) {
    const HangingTool& c = GetParam();
    // Honest fakes on a loaded machine stay well within it, also under the
    // emulator, where each of their many process starts is slower.
    const std::chrono::milliseconds deadline = 5s * qtest::kTimeScale;
    bed_.AddStick("1-1", "sdb", 0);
    MakeStick("sdb", "MUSIC", {});
    qtest::MakeFakeTool(root_ / "bin", c.tool, "exec sleep 3600");
    qtest::LogCapture log;
    qtest::ChildResult r = qtest::RunInChild(
        [&] {
            amp::SignalHandler handler;
            amp::USBManager::SetToolDeadline(deadline);
            raise(c.signal);
            // The umount case waits for two deadlines: the stick's node, then the staging folder.
            if (!log.WaitFor(c.then, 2 * deadline + qtest::kFaultPatience)) return 1;
            amp::SignalHandler::StopUsbScans();
            return 0;
        },
        static_cast<int>(2 * qtest::kFaultPatience.count()));
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(std::string(c.timedOut) + " did not end within " +
                            std::to_string(deadline.count()) + " ms, killed it"),
              std::string::npos)
        << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    EachTool, UsbHangingToolTest,
    ::testing::Values(HangingTool{"udevadm", SIGUSR1, "udevadm",
                                  "Device /dev/sdb does not have a filesystem, skipping."},
                      HangingTool{"blkid", SIGUSR1, "blkid", "Device /dev/sdb has no label skipping."},
                      HangingTool{"mount", SIGUSR1, "mount", "Standard media USB."},
                      // The stick's node before the probe, the staging folder after it.
                      HangingTool{"umount", SIGUSR1, "umount", "ERROR calling system umount"},
                      HangingTool{"rm", SIGUSR2, "rm -rf /tmp/mediatomb_update_in_progress",
                                  "error removing mediatomb_update_in_progress file!"}),
    [](const ::testing::TestParamInfo<HangingTool>& info) { return std::string(info.param.tool); });

// A stop during a pass ends it at once, however long the tools' deadline:
// the hung tool is killed and no other device or tool starts. A stop that
// waited for the pass took a deadline for every partition of the stick
// (here an hour each), with the settings lock held.
TEST_F(UsbTest, AStopEndsThePassWithoutWaitingForItsTools) {
    bed_.AddStick("1-1", "sdb", 6);
    for (int i = 1; i <= 6; ++i) MakeStick("sdb" + std::to_string(i), "PART" + std::to_string(i), {});
    const std::string mounts = root_ / "mounts";
    qtest::MakeFakeTool(root_ / "bin", "mount", "echo \"$3\" >> '" + mounts + "'\nexec sleep 3600");
    qtest::ChildResult r = qtest::RunInChild(
        [&] {
            amp::SignalHandler handler;
            amp::USBManager::SetToolDeadline(std::chrono::hours(1));
            raise(SIGUSR1);
            if (!qtest::WaitUntil([&] { return qtest::Exists(mounts); })) return 1;
            amp::SignalHandler::StopUsbScans();
            return 0;
        },
        static_cast<int>(2 * qtest::kFaultPatience.count()));
    ASSERT_TRUE(r.exited) << (r.timedOut ? "the stop waited for the pass\n" : "") << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(qtest::ReadFile(mounts), "/dev/sdb1\n");
    EXPECT_NE(r.output.find("The USB scans are stopping, GetConnectedUSBDevices ended early."),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("did not end within"), std::string::npos) << r.output;
}

}  // namespace
