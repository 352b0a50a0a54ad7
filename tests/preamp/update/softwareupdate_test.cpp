// The updater end to end: both roads to a reboot, the failure roads with their
// log upload, the progress file and its publication, the restart countdown.
#include "preamp/update/softwareupdate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <set>

#include "preamp/control/preampsetting.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/core/managedinstance.h"
#include "tests/preamp/update/updaterig.h"
#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"

namespace {

using qtest::UpdateRig;
using Sealing = UpdateRig::Sealing;
using namespace std::chrono_literals;

// The update script for roads that should succeed: it exits with status 0. Failure roads built by
// StickWith pack it too, so only decryption, naming or unpacking decides their outcome.
const std::string kOkScript = "import sys\nsys.exit(0)\n";

// True when `expected` appear in this order among `texts` (others may lie between).
::testing::AssertionResult InOrder(const std::vector<std::string>& texts,
                                   const std::vector<std::string>& expected) {
    // One cursor moves forward only, so each expected text must be found after the previous match.
    // With texts {a, b, c}, expected {a, c} succeeds; expected {c, a} finds c at 2, moves the
    // cursor to 3, and then runs off the end looking for a.
    size_t at = 0;
    for (const std::string& want : expected) {
        while (at < texts.size() && texts[at] != want) ++at;
        if (at == texts.size()) return ::testing::AssertionFailure() << "missing or out of order: " << want;
        // Step past the match, so an expected text listed twice needs two occurrences in the log.
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// One text per line; used to search across all log lines at once and to print the whole log in
// failure messages.
std::string Joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const std::string& t : texts) all += t + "\n";
    return all;
}

// The exact argument vector the fake gpg must record. The passphrase travels on descriptor 0,
// never in the arguments; both paths lie in staging and carry the version, e.g. "1.3" gives
// 8416-update-1.3.tar as output and 8416-update-1.3.tar.gpg as input.
std::vector<std::string> GpgArgs(const UpdateRig& u, const std::string& version) {
    return {"-o",
            u.staging + "8416-update-" + version + ".tar",
            "--passphrase-fd",
            "0",
            "--batch",
            "--no-use-agent",
            "--status-fd",
            "1",
            "-d",
            u.staging + "8416-update-" + version + ".tar.gpg"};
}

// Counts from `from` down to 1, e.g. ("8416 update FAILED.", 2, "0") gives the 2-second line and
// then the 1-second line, each ending "|0\n". With from 0 the unsigned loop condition fails at
// once and the vector stays empty.
std::vector<std::string> CountdownLines(const std::string& message, unsigned from,
                                        const std::string& percent) {
    std::vector<std::string> lines;
    for (unsigned n = from; n >= 1; --n)
        lines.push_back(message + " The system will reboot in " + std::to_string(n) + " seconds.|" + percent +
                        "\n");
    return lines;
}

// Makes a stick carrying the package `name` the settings model's current USB device; the change
// happens under the settings lock, like every other settings access here.
void PutOnStick(PreampSetting& s, const std::string& name) {
    amp::usbInfo stick("STICK", "/dev/sda1");
    stick.update_package_name_ = name;
    s.Lock();
    s.Updates().SetCurrentUsbDevice(stick);
    s.Unlock();
}

using Published = std::set<std::pair<std::string, int>>;

// A road's limit: its steps before the countdown, then each second counted
// down, each of which publishes, writes the progress file and may sync; a
// loaded emulated machine takes seconds for one.
std::chrono::seconds RoadLimit(int countdownSeconds) {
    // Thirty seconds for the steps before the countdown plus ten per counted second, all scaled by
    // the suite's time scale: a 10 s countdown gives 130 s, a 30 s countdown 330 s.
    return std::chrono::seconds((30 + 10 * countdownSeconds) * qtest::kTimeScale);
}

// Records what the settings model publishes until the restart's reboot and
// the countdown's `last` line is published, and a moved second more: a second
// reboot would show by then. Only a fault outlasts `limit` (the road to the
// reboot), or the patience after it.
Published PublishedUntilReboot(UpdateRig& u, PreampSetting& s, std::chrono::seconds limit,
                               const std::pair<std::string, int>& last) {
    Published seen;
    // Before the reboot shows, `end` is the road's whole limit.
    auto end = std::chrono::steady_clock::now() + limit;
    // Starts equal to `end`, so the loop cannot break before the reboot has been seen.
    auto settled = end;
    bool rebooted = false;
    while (std::chrono::steady_clock::now() < end) {
        s.Lock();
        seen.insert({s.GetUpdateStatus(), s.GetUpdatePercent()});
        s.Unlock();
        // Only the first sight of reboot.runs moves the deadlines; later iterations leave them
        // alone.
        if (!rebooted && qtest::Exists(u.rig.root / "reboot.runs")) {
            rebooted = true;
            const auto now = std::chrono::steady_clock::now();
            // The limit is replaced, not extended: from the reboot on, only the fault patience
            // remains.
            end = now + qtest::kFaultPatience;
            settled = now + UpdateRig::kMovedSecond + 300ms;
        }
        // All three must hold: the reboot ran, the final countdown pair was published, and the
        // moved second plus 300 ms has passed.
        if (rebooted && seen.count(last) && std::chrono::steady_clock::now() >= settled) break;
        std::this_thread::sleep_for(10ms);
    }
    return seen;
}

// One road to a reboot: how the update waits, what the road alone does, and
// what it alone shows. Both roads decrypt, unpack, run the script and count
// ten seconds down.
struct RoadCase {
    // Used as the instance name's suffix and by PrintTo.
    const char* name;
    std::string version;
    // Puts the package where the road finds it; the settings model with the update waiting.
    std::function<PreampSetting&(UpdateRig&)> prepare;
    std::vector<std::string> requests;  // of the update server
    // Log texts in this order.
    std::function<std::vector<std::string>(const UpdateRig&)> logOrder;
    bool forced;  // the script runs with "--forced"
    // What only this road shows.
    std::function<void(UpdateRig&, const qtest::LogCapture&, const Published&)> ownChecks;
};

// Two roads; the test below runs once for each.
const RoadCase kRoads[] = {
    {"InternetDownloadsAndWinsOverAStick",
     "1.3",
     [](UpdateRig& u) -> PreampSetting& {
         // Built outside staging and served by the fake update server at the path the updater
         // requests.
         const std::string pkg = u.rig.root / "work/server-package";
         u.MakePackage(pkg, "1.3", kOkScript, Sealing::kPassphrase, 640 << 10);
         u.server.Set("/amp/8416-update-1.3.tar.gpg", {200, qtest::ReadFile(pkg), true});
         PreampSetting& s = u.MakeWithInternetUpdate("1.3");
         PutOnStick(s, "8416-update-2.0.tar.gpg");  // the Internet road wins over a stick
         // Only this road samples the progress file, so only its own checks compare ProgressLines.
         u.StartSampling();
         return s;
     },
     {"/amp/8416-update-1.3.tar.gpg"},
     [](const UpdateRig& u) -> std::vector<std::string> {
         // The gpg command is logged with its arguments but without the passphrase.
         return {"Beginning Internet update download.",
                 "Downloading file: " + u.server.Url() + "/amp/8416-update-1.3.tar.gpg",
                 "Beginning curl download.",
                 "Finished curl download.",
                 "Starting preamp update installation now...",
                 "Unpacking update materials...",
                 "gpg command: gpg -o /writeable/update_staging/8416-update-1.3.tar "
                 "--passphrase-fd 0 --batch --no-use-agent --status-fd 1 -d "
                 "/writeable/update_staging/8416-update-1.3.tar.gpg",
                 "Beginning update procedure...",
                 "Update completed successfully!",
                 "Rebooting in 10 seconds",
                 "Rebooting in 1 seconds"};
     },
     false,
     [](UpdateRig& u, const qtest::LogCapture& log, const Published& published) {
         // That line belongs to the USB road only.
         EXPECT_FALSE(log.Contains("Starting 8416 update now..."));
         // Each second logged exactly once: a doubled countdown would show here.
         for (unsigned n = 10; n >= 1; --n)
             EXPECT_EQ(log.Count("Rebooting in " + std::to_string(n) + " seconds"), 1u);
         EXPECT_TRUE(Joined(log.Texts()).find("curl progress ") != std::string::npos);
         // The download at 01, the unpacking at 03, then the ten countdown lines at 100.
         std::vector<std::string> lines{"Downloading update file....|01\n",
                                        "Unpacking update materials....|03\n"};
         for (const std::string& l : CountdownLines("8416 update complete!", 10, "100")) lines.push_back(l);
         EXPECT_EQ(u.ProgressLines(), lines);
         // The set orders pairs by text, then percent, so the last match has the highest percent
         // published for the status. The flag thus checks that this highest value lies in 0..100.
         bool downloading = false;
         for (const auto& p : published)
             if (p.first == "Downloading update materials....")
                 downloading = p.second >= 0 && p.second <= 100;
         EXPECT_TRUE(downloading);
         EXPECT_TRUE(published.count({"Unpacking update materials....", 3}));
         EXPECT_TRUE(std::filesystem::is_empty(u.staging));  // emptied when the countdown began
     }},
    {"UsbCopiesFromTheStickAndRunsTheScriptForced",
     "2.0",
     [](UpdateRig& u) -> PreampSetting& {
         // The package's script reports its own progress through the file.
         u.MakePackage(
             u.rig.Path("/tmp/update_staging/8416-update-2.0.tar.gpg"), "2.0",
             "import os, sys, time\n"
             "open(os.environ['AMP_ROOT'] + '/tmp/update-progress', 'w').write('Installing firmware|42\\n')\n"
             "time.sleep(1.0)\n");  // ten of the progress thread's moved seconds
         // The package is already in the stick's folder. The ready flag, not an Internet version,
         // makes the update wait.
         PreampSetting& s = u.rig.Make();
         PutOnStick(s, "8416-update-2.0.tar.gpg");
         s.Lock();
         s.Updates().SetUpdateReady(true);
         s.Unlock();
         return s;
     },
     {},
     [](const UpdateRig&) -> std::vector<std::string> {
         // No download lines: this road copies the package from the stick instead.
         return {"Starting 8416 update now...", "Unpacking update materials...",
                 "Copying /tmp/update_staging/8416-update-2.0.tar.gpg to /writeable/update_staging/",
                 "Beginning update procedure...", "Update completed successfully!"};
     },
     true,
     [](UpdateRig&, const qtest::LogCapture&, const Published& published) {
         // The script's own line reached the settings model through the progress file and its
         // thread.
         EXPECT_TRUE(published.count({"Installing firmware", 42}));
     }},
};

// Lets gtest print a case by its name instead of the struct's bytes.
void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class UpdateRoad : public ::testing::TestWithParam<RoadCase> {};

TEST_P(UpdateRoad, DecryptsUnpacksRunsTheScriptAndReboots) {
    const RoadCase& c = GetParam();
    const std::string package = "8416-update-" + c.version;
    qtest::LogCapture log;
    // The console output is searched below for the success line and for the passphrase.
    testing::internal::CaptureStdout();
    {
        UpdateRig u;
        PreampSetting& s = c.prepare(u);

        // The in-progress flag is set and the ready flag cleared as soon as InstallUpdate returns,
        // before the road's threads finish.
        s.Lock();
        s.InstallUpdate();
        EXPECT_TRUE(s.GetUpdateInProgress());
        EXPECT_FALSE(s.Updates().UpdateReady());
        s.Unlock();
        const std::pair<std::string, int> last{"8416 update complete! The system will reboot in 1 seconds.",
                                               100};
        // Waits the whole 10-second countdown and the moved second after the reboot.
        const Published published = PublishedUntilReboot(u, s, RoadLimit(10), last);

        // One line means the reboot tool ran once.
        EXPECT_EQ(qtest::ReadFile(u.rig.root / "reboot.runs"), "reboot\n");
        EXPECT_EQ(u.server.Requests(), c.requests);
        EXPECT_TRUE(InOrder(log.Texts(), c.logOrder(u)));
        // Exactly one decryption, with exactly these arguments.
        EXPECT_EQ(u.Runs("gpg"), std::vector<std::vector<std::string>>{GpgArgs(u, c.version)});
        EXPECT_EQ(u.Runs("tar"), (std::vector<std::vector<std::string>>{
                                     {"-x", "-C", u.staging, "-f", u.staging + package + ".tar"}}));
        // The recorded run starts with the unpacked folder staging + package, then the script's
        // name and "cp"; only the USB road adds "--forced".
        std::vector<std::string> script{u.staging + package, "update-manager.py", "cp"};
        if (c.forced) script.push_back("--forced");
        EXPECT_EQ(u.Runs("python"), std::vector<std::vector<std::string>>{script});
        EXPECT_TRUE(published.count(last));
        c.ownChecks(u, log, published);

        // Done while the rig still exists; after that, every file the rig saw written is searched
        // for the passphrase.
        u.LetProgressThreadEnd(s);
        EXPECT_EQ(u.EverythingWritten().find(UpdateRig::kPassphrase), std::string::npos);
    }
    const std::string console = testing::internal::GetCapturedStdout();
    if (HasFailure()) std::cerr << console;  // failure messages went to the captured output too
    EXPECT_NE(console.find("Update completed successfully!"), std::string::npos);
    EXPECT_EQ(console.find(UpdateRig::kPassphrase), std::string::npos);
    EXPECT_EQ(Joined(log.Texts()).find(UpdateRig::kPassphrase), std::string::npos);
}

// Instances are named after the cases, e.g.
// SoftwareUpdate/UpdateRoad.DecryptsUnpacksRunsTheScriptAndReboots/InternetDownloadsAndWinsOverAStick.
INSTANTIATE_TEST_SUITE_P(SoftwareUpdate, UpdateRoad, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<RoadCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Failure roads: no restart, update_in_progress cleared, logs uploaded.

struct FailureCase {
    const char* name;
    std::function<PreampSetting&(UpdateRig&)> setUp;
    std::vector<std::string> lines;  // logged in this order
    // Whether the fake gpg must have run. It is false where the road refuses a name or version
    // before anything is decrypted.
    bool gpgRuns;
    // Only SerialWithShellText overrides it.
    std::string serial = UpdateRig::kSerial;  // as the upload gets it
};

// The sealing alone varies: a wrong passphrase, no encryption or the right one.
PreampSetting& StickWith(UpdateRig& u, Sealing sealing) {
    u.MakePackage(u.rig.Path("/tmp/update_staging/8416-update-2.0.tar.gpg"), "2.0", kOkScript, sealing);
    PreampSetting& s = u.rig.Make();
    PutOnStick(s, "8416-update-2.0.tar.gpg");
    return s;
}

// The last expected line of most failure roads; the check for a leftover decrypted archive keys on
// it.
const char* const kDecryptFailed = "Unable to decrypt update materials, cannot continue.";
const char* const kUnpackFailed = "Unable to unpack update materials, cannot continue.";

// Each case ends without a reboot and with the logs uploaded.
const FailureCase kFailures[] = {
    {"WrongPassphrase",
     [](UpdateRig& u) -> PreampSetting& { return StickWith(u, Sealing::kOtherPassphrase); },
     {kDecryptFailed},
     true},
    // gpg "decrypts" a plain literal packet with status 0 whatever the passphrase.
    {"UnencryptedPackage",
     [](UpdateRig& u) -> PreampSetting& { return StickWith(u, Sealing::kUnencrypted); },
     {"gpg reported no passphrase decryption with integrity check; package refused.", kDecryptFailed},
     true},
    // Even an error page that holds a good package is not the package.
    {"ErrorPage",
     [](UpdateRig& u) -> PreampSetting& {
         // A correct package, served with status 404: the updater must refuse the body for its
         // status alone.
         u.MakePackage(u.rig.root / "work/pkg", "1.3", kOkScript);
         u.server.Set("/amp/8416-update-1.3.tar.gpg", {404, qtest::ReadFile(u.rig.root / "work/pkg"), false});
         return u.MakeWithInternetUpdate("1.3");
     },
     {"Beginning curl download.", "Update server answered with HTTP status 404; no package downloaded.",
      "Finished curl download.", kDecryptFailed},
     true},
    {"VersionTextWithSlash",
     [](UpdateRig& u) -> PreampSetting& { return u.MakeWithInternetUpdate("9/../../x"); },
     {"Update version text refused, nothing downloaded: \"9/../../x\"",
      "Starting preamp update installation now...", "Update version text refused: \"9/../../x\"",
      kDecryptFailed},
     false},
    {"StickPackageNameLeavesTheFolder",
     [](UpdateRig& u) -> PreampSetting& {
         PreampSetting& s = u.rig.Make();
         // The ".." parts would climb from the stick's folder out to the writeable configuration.
         PutOnStick(s, "8416-update-x/../../../../writeable/config.tar.gpg");
         return s;
     },
     {"Error copying update package to writeable partition!",
      "Update package name refused: \"8416-update-x/../../../../writeable/config.tar.gpg\"", kDecryptFailed},
     false},
    {"ArchiveMemberOutsideTheFolder",
     [](UpdateRig& u) -> PreampSetting& {
         // A USTAR archive with one proper member and one member named "../escaped", written by
         // Python's tarfile module.
         const std::string tarFile = u.rig.root / "work/evil.tar";
         qtest::ChildResult r =
             qtest::RunProgram({"/usr/bin/python3", "-c",
                                "import io, tarfile, sys\n"
                                "t = tarfile.open(sys.argv[1], 'w', format=tarfile.USTAR_FORMAT)\n"
                                "for name in ('8416-update-2.0/update-manager.py', '../escaped'):\n"
                                "    i = tarfile.TarInfo(name); d = b'import sys\\n'; i.size = len(d); "
                                "t.addfile(i, io.BytesIO(d))\n"
                                "t.close()\n",
                                tarFile});
         // A nonzero status means the archive was not built and the case proves nothing.
         EXPECT_EQ(r.status, 0) << r.output;
         // Sealed with the right passphrase, so decryption succeeds and the unpack step must
         // refuse the archive.
         u.Seal(tarFile, u.rig.Path("/tmp/update_staging/8416-update-2.0.tar.gpg"), Sealing::kPassphrase);
         PreampSetting& s = u.rig.Make();
         PutOnStick(s, "8416-update-2.0.tar.gpg");
         return s;
     },
     {"Update archive refused: member name with \"..\": ../escaped", kUnpackFailed},
     true},
    // gpg ends without reading the passphrase: the write fails, SIGPIPE must not end the process.
    {"GpgEndsBeforeReadingThePassphrase",
     [](UpdateRig& u) -> PreampSetting& {
         // The passphrase source prints 4,000,000 bytes, far more than a Linux pipe buffers, so
         // the write cannot finish unread.
         qtest::MakeFakeTool(u.rig.bin, "pswd", "head -c 4000000 /dev/zero | tr '\\0' x");
         // Records its run, closes its standard input and exits with 2, so the passphrase write
         // fails.
         qtest::MakeFakeTool(u.rig.bin, "gpg",
                             "echo run >> '" + (u.rig.root / "gpg.runs") + "'\nexec 0<&-\nexit 2");
         return StickWith(u, Sealing::kPassphrase);
     },
     {kDecryptFailed},
     true},
    // The serial number comes from the host name: it reaches the upload as one argument, never a shell.
    {"SerialWithShellText",
     [](UpdateRig& u) -> PreampSetting& {
         // The upload must receive the text after the prefix, shell characters included, as one
         // argument; running it through a shell would create "pwned" or "pwned2".
         qtest::WriteFile(u.rig.Path("/etc/hostname"), "quellon-8416-A1 $(touch pwned); touch pwned2\n");
         return StickWith(u, Sealing::kOtherPassphrase);
     },
     {kDecryptFailed},
     true,
     "A1 $(touch pwned); touch pwned2"},
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class UpdateFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UpdateFailure, EndsWithoutRestartAndUploadsTheLogs) {
    const FailureCase& c = GetParam();
    qtest::LogCapture log;
    UpdateRig u;
    PreampSetting& s = c.setUp(u);
    s.Lock();
    s.InstallUpdate();
    s.Unlock();
    // The upload is the last recorded step of a failure road, so its record marks the road's end.
    ASSERT_TRUE(u.WaitForFile(u.rig.root / "python.runs", qtest::kFaultPatience)) << Joined(log.Texts());

    std::vector<std::string> lines = c.lines;
    // Every failure road ends by logging the upload command with the serial.
    lines.push_back("S3-cmd: sync && python upload_dir_to_s3.py " + c.serial + " /tmp amp-logs amp &");
    EXPECT_TRUE(InOrder(log.Texts(), lines)) << Joined(log.Texts());
    // One python run only, the upload; the serial is one argument however many spaces it holds.
    EXPECT_EQ(u.Runs("python"), (std::vector<std::vector<std::string>>{
                                    {std::filesystem::current_path().string(), "upload_dir_to_s3.py",
                                     c.serial, "/tmp", "amp-logs", "amp"}}));
    EXPECT_FALSE(qtest::Exists("pwned"));
    EXPECT_FALSE(qtest::Exists("pwned2"));
    // Only the error page's road asks the server, once.
    EXPECT_EQ(u.server.Requests().size(), std::string(c.name) == "ErrorPage" ? 1u : 0u);
    // The upload is preceded by a sync.
    EXPECT_FALSE(qtest::ReadFile(u.rig.root / "sync.runs").empty());
    EXPECT_EQ(!u.Runs("gpg").empty(), c.gpgRuns);
    s.Lock();
    EXPECT_FALSE(s.GetUpdateInProgress());
    s.Unlock();
    // No decrypted archive of a refused package stays behind.
    if (c.lines.back() == std::string(kDecryptFailed)) {
        EXPECT_FALSE(qtest::Exists(u.staging + "8416-update-2.0.tar"));
    }
    // The archive member "../escaped" must not land beside staging.
    EXPECT_FALSE(qtest::Exists(u.rig.Path("/writeable/escaped")));

    // After the progress thread has ended, a late reboot or a late update step would show in the
    // checks below.
    u.LetProgressThreadEnd(s);
    EXPECT_FALSE(qtest::Exists(u.rig.root / "reboot.runs"));
    EXPECT_FALSE(log.Contains("Beginning update procedure..."));
    EXPECT_FALSE(log.Contains("Rebooting in 10 seconds"));
    EXPECT_EQ(Joined(log.Texts()).find(UpdateRig::kPassphrase), std::string::npos);
    EXPECT_EQ(u.EverythingWritten().find(UpdateRig::kPassphrase), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Roads, UpdateFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(SoftwareUpdate, FailingScriptCountsDownThirtySecondsAndReboots) {
    qtest::LogCapture log;
    UpdateRig u;
    u.MakePackage(u.rig.Path("/tmp/update_staging/8416-update-2.0.tar.gpg"), "2.0",
                  "import sys\nsys.exit(3)\n");
    PreampSetting& s = u.rig.Make();
    PutOnStick(s, "8416-update-2.0.tar.gpg");
    u.StartSampling();
    s.Lock();
    s.InstallUpdate();
    s.Unlock();
    // On this road, percent 0 comes with every countdown line.
    const std::pair<std::string, int> last{"8416 update FAILED. The system will reboot in 1 seconds.", 0};
    auto published = PublishedUntilReboot(u, s, RoadLimit(30), last);

    EXPECT_EQ(qtest::ReadFile(u.rig.root / "reboot.runs"), "reboot\n");
    EXPECT_TRUE(InOrder(log.Texts(), {"Beginning update procedure...", "Update command did NOT complete successfully!!",
                                      "Rebooting in 30 seconds", "Rebooting in 1 seconds"}));
    // The failure line stands only until the countdown's clean-up has synced:
    // the sampler may miss it, the clean-up's sync never does.
    const std::string failed = "preamp update FAILED. The system will reboot in 30 seconds.|00\n";
    // The failure line differs from the countdown's first line: "preamp" instead of "8416", and
    // "|00" instead of "|0".
    EXPECT_EQ(u.ProgressAtSync(), "Unpacking update materials....|03\n" + failed +
                                      "8416 update FAILED. The system will reboot in 1 seconds.|0\n");
    std::vector<std::string> sampled = u.ProgressLines();
    // Removed because the sampler may or may not have caught the failure line.
    sampled.erase(std::remove(sampled.begin(), sampled.end(), failed), sampled.end());
    std::vector<std::string> lines{"Unpacking update materials....|03\n"};
    for (const std::string& l : CountdownLines("8416 update FAILED.", 30, "0")) lines.push_back(l);
    EXPECT_EQ(sampled, lines);
    EXPECT_TRUE(published.count(last));
    // The script ran; the logs are not uploaded on this road.
    EXPECT_EQ(u.Runs("python").size(), 1u);
    // The upload's decryption failure line never appears on this road.
    EXPECT_FALSE(log.Contains("Unable to decrypt update materials, cannot continue."));
    u.LetProgressThreadEnd(s);
}

TEST(SoftwareUpdate, NothingToInstallChangesNothing) {
    qtest::LogCapture log;
    UpdateRig u;
    PreampSetting& s = u.rig.Make();
    // Ready is set, but no stick and no Internet version name a package.
    s.Lock();
    s.Updates().SetUpdateReady(true);
    s.InstallUpdate();
    EXPECT_FALSE(s.GetUpdateInProgress());
    // The ready flag survives, unlike on the roads that start.
    EXPECT_TRUE(s.Updates().UpdateReady());
    s.Unlock();
    EXPECT_TRUE(log.Contains("No update to install.."));
    // Gives any thread started by mistake time to write the progress file.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(qtest::Exists(u.rig.Path("/tmp/update-progress")));
}

// ---- The progress thread, the restart and libcurl's progress function on their own.

TEST(UpdateProgress, ThreadPublishesGoodLinesRetriesBadOnesAndEndsWhenNoUpdateRuns) {
    qtest::LogCapture log;
    UpdateRig u;
    PreampSetting& s = u.rig.Make();
    const std::string file = u.rig.Path("/tmp/update-progress");
    // Reads the status and percent as one pair, under the settings lock.
    auto published = [&s] {
        s.Lock();
        auto p = std::make_pair(s.GetUpdateStatus(), s.GetUpdatePercent());
        s.Unlock();
        return p;
    };
    // Blocks until the status shows, then returns the pair read again.
    auto waitPublished = [&](const std::string& status) {
        qtest::WaitUntil([&] { return published().first == status; });
        return published();
    };

    s.Lock();
    // The thread keeps running only while an installation is marked as running.
    s.Updates().StartInstallation();
    s.Unlock();
    std::promise<void> ended;
    std::future<void> done = ended.get_future();
    // Detached, with a promise kept when progress_thread returns, so the test can check whether it
    // is still running without joining.
    std::thread([&ended] {
        progress_thread();
        ended.set_value();
    }).detach();

    // No file, then a line without a bar: retried every second.
    ASSERT_TRUE(log.WaitFor("Read a bad string from /tmp/update-progress: ", qtest::kFaultPatience));
    // Its second line follows the first one, not at once.
    EXPECT_TRUE(log.WaitFor("Size of string vec is 1", qtest::kFaultPatience));
    // A line without "|" is rejected and read again a second later.
    qtest::WriteFile(file, "no bar here\n");
    ASSERT_TRUE(log.WaitFor("Read a bad string from /tmp/update-progress: no bar here", qtest::kFaultPatience));

    // "03" is published as 3.
    qtest::WriteFile(file, "Unpacking update materials....|03\n");
    EXPECT_EQ(waitPublished("Unpacking update materials...."),
              std::make_pair(std::string("Unpacking update materials...."), 3));
    // Fields after the second are ignored.
    qtest::WriteFile(file, "Copying|42|ignored\n");
    EXPECT_EQ(waitPublished("Copying"), std::make_pair(std::string("Copying"), 42));
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);  // still running while an update runs

    s.Lock();
    // Ending the installation stops the thread only after it has read the file once more.
    s.Updates().EndInstallation();
    s.Unlock();
    // A percent that is not a number, "x7", is still published, as 0.
    qtest::WriteFile(file, "last|x7\n");
    EXPECT_EQ(waitPublished("last"), std::make_pair(std::string("last"), 0));
    EXPECT_EQ(done.wait_for(qtest::kFaultPatience), std::future_status::ready);
}

// One call of restart_system and what it must leave behind.
struct RestartCase {
    unsigned seconds;
    bool success;
    bool toolsFail;
    std::vector<std::string> progress;  // the file's lines, in order
    std::vector<std::string> errors;
};

TEST(UpdateRestart, CountsDownThenReboots) {
    // 0 seconds: no line, no pause, a reboot. 2 seconds, failed: two lines at 0. 1 second,
    // succeeded, but sync fails: the line at 100, both errors, and no reboot run.
    const RestartCase cases[] = {
        {0, true, false, {}, {}},
        {2,
         false,
         false,
         {"8416 update FAILED. The system will reboot in 2 seconds.|0\n",
          "8416 update FAILED. The system will reboot in 1 seconds.|0\n"},
         {}},
        {1,
         true,
         true,
         {"8416 update complete! The system will reboot in 1 seconds.|100\n"},
         {"Error cleaning update_staging!", "ERROR rebooting"}},
    };
    for (const RestartCase& c : cases) {
        SCOPED_TRACE(c.seconds);
        qtest::LogCapture log;
        UpdateRig u;
        // Only sync is replaced; it fails on every call.
        if (c.toolsFail) qtest::MakeFakeTool(u.rig.bin, "sync", "exit 1");
        // An old package in staging, removed in every case, even when the clean-up's sync fails.
        qtest::WriteFile(u.staging + "8416-update-1.3.tar.gpg", "old package");
        u.StartSampling();
        restart_system(c.seconds, c.success);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(u.Paused(), std::chrono::seconds(c.seconds));  // one second after each line
        EXPECT_EQ(u.ProgressLines(), c.progress);
        EXPECT_EQ(qtest::ReadFile(u.rig.root / "reboot.runs"), c.toolsFail ? "" : "reboot\n");
        EXPECT_EQ(qtest::Exists(u.staging + "8416-update-1.3.tar.gpg"), false);
        // The countdown's log lines appear only when there are seconds to count.
        EXPECT_EQ(log.Count("Rebooting in 1 seconds"), c.seconds > 0 ? 1u : 0u);
        for (const std::string& e : c.errors) EXPECT_TRUE(log.Contains(e)) << e;
    }
}

TEST(UpdateProgress, DownloadProgressIsPublishedOnEveryThousandthReport) {
    qtest::LogCapture log;
    UpdateRig u;
    PreampSetting& s = u.rig.Make();
    auto countLines = [&] {
        size_t n = 0;
        // Counts the lines that begin with "curl progress ".
        for (const std::string& t : log.Texts()) n += t.rfind("curl progress ", 0) == 0;
        return n;
    };
    // The count runs across downloads: line up on a multiple of 1000 first.
    for (int i = 0; i < 1000 && countLines() == 0; ++i) EXPECT_EQ(curl_progress_func(nullptr, 0, 0, 0, 0), 0);
    ASSERT_EQ(countLines(), 1u);
    for (int i = 0; i < 999; ++i) curl_progress_func(nullptr, 400, 100, 0, 0);
    EXPECT_EQ(countLines(), 1u);
    // The thousandth call after that one logs and publishes: 2 of 3 is 66.6667 %, truncated to 66.
    // The return value 0 lets the transfer go on.
    EXPECT_EQ(curl_progress_func(nullptr, 3, 2, 0, 0), 0);
    EXPECT_TRUE(log.Contains("curl progress 66.6667"));
    s.Lock();
    EXPECT_EQ(s.GetUpdateStatus(), "Downloading update materials....");
    EXPECT_EQ(s.GetUpdatePercent(), 66);
    s.Unlock();

    // A total of 0 (size not known yet) publishes 0, not the conversion of NaN.
    for (int i = 0; i < 999; ++i) curl_progress_func(nullptr, 0, 5, 0, 0);
    // The thousandth report has a total of 0, so the published percent is 0.
    curl_progress_func(nullptr, 0, 5, 0, 0);
    s.Lock();
    EXPECT_EQ(s.GetUpdatePercent(), 0);
    s.Unlock();

    // A settings lock that is not granted skips the report; the transfer goes on.
    std::promise<void> locked, release;
    // Holds the settings lock until released, so the next thousandth report cannot publish.
    std::thread holder([&] {
        s.Lock();
        locked.set_value();
        release.get_future().wait();
        s.Unlock();
    });
    locked.get_future().wait();
    for (int i = 0; i < 999; ++i) curl_progress_func(nullptr, 10, 10, 0, 0);
    // Still 0, so the transfer continues; the report is logged as not published.
    EXPECT_EQ(curl_progress_func(nullptr, 10, 10, 0, 0), 0);
    release.set_value();
    holder.join();
    s.Lock();
    // 10 of 10 would have given 100; the percent stays 0 from before.
    EXPECT_EQ(s.GetUpdatePercent(), 0);
    s.Unlock();
    EXPECT_TRUE(Joined(log.Texts()).find("Download progress not published: ") != std::string::npos);
}

TEST(UpdateThreads, AnExceptionEndsOnlyThatThreadAndIsReported) {
    qtest::LogCapture log;
    UpdateRig u;  // no settings model in the manager: the settings lock throws
    qtest::WriteFile(u.rig.Path("/tmp/update-progress"), "good|1\n");
    const std::string what =
        " caught an std::exception exception! Shutting down... (what=\"ManagedInstanceLock: "
        "the subsystem manager holds no PreampSetting\")";
    // The exception ends the thread function, which then returns; download_thread returns 1.
    EXPECT_EQ(download_thread(false), 1);
    update_thread(true, true);
    progress_thread();
    // Each report starts with its own thread's name.
    for (const char* thread : {"download_thread", "update_thread", "progress_thread"})
        EXPECT_TRUE(log.Contains(thread + what)) << thread;
}

}  // namespace
