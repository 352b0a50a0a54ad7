/*
 * Installs a preamp software update, either downloaded from the update server or copied from a USB
 * stick, and reboots afterwards. InstallSoftwareUpdate, run with the settings model held, starts
 * download_thread for an Internet update; that thread downloads the package and then starts
 * update_thread and progress_thread, which a USB update starts directly. Install decrypts the
 * package with gpg, checks gpg's status lines and the archive, unpacks it and runs the update
 * script, then hands over to restart_system. Progress passes between threads through a one-line
 * "text|percent" file, which progress_thread copies into the settings model each second. Tests can
 * replace the one-second pause and observe the end of progress_thread.
 */
#include "preamp/update/softwareupdate.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/logger/log.h"
#include "common/logger/logsources.h"
#include "common/scopedlock.h"
#include "common/textsplit.h"
#include "common/thread.h"
#include "common/threadfailure.h"
#include "common/toolrunner.h"
#include "common/unitpath.h"
#include "common/updatepackage.h"
#include "preamp/control/preampsetting.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/core/managedinstance.h"
#include "preamp/update/download.h"
#include "preamp/update/updatearchive.h"
#include "preamp/update/updatecheck.h"

QLOG_SOURCE(qx::logger::sources::kSoftwareUpdate);

namespace {

// kStaging receives packages and their unpacked contents; kStick is where a USB package is read
// from. Both are mapped through UnitPath before use.
const std::string kStaging = "/writeable/update_staging/";
const std::string kStick = "/tmp/update_staging/";
// Holds one line "text|percent", for example "Unpacking update materials....|03".
const char* const kProgressFile = "/tmp/update-progress";

// Set by tests that would otherwise wait the pauses out.
std::atomic<UpdatePause> pauseOfTests{nullptr};
// When set, called once progress_thread has left its loop, even after a failure.
std::atomic<ProgressThreadEnd> progressEndOfTests{nullptr};

void PauseOneSecond() {
    constexpr std::chrono::milliseconds kSecond(1000);
    if (UpdatePause pause = pauseOfTests.load())
        pause(kSecond);
    else
        std::this_thread::sleep_for(kSecond);
}

// The manager is reached through Instance(), which makes one on first use.
amp::AmpSubsystemManager* Manager() { return amp::AmpSubsystemManager::Instance(); }

// The null pointer only selects the type. Every use in this file sits inside a
// ManagedInstanceLock<PreampSetting> scope.
PreampSetting& Settings() { return *amp::ManagedInstance(static_cast<PreampSetting*>(nullptr)); }

// Removes the first occurrence only and returns the text unchanged when the part is absent:
// "pkg.tar.gpg" with ".gpg" gives "pkg.tar", and "pkg.tar" with ".tar" gives "pkg".
std::string WithoutFirst(const std::string& text, const std::string& part) {
    size_t at = text.find(part);
    if (at == std::string::npos) return text;
    return text.substr(0, at) + text.substr(at + part.size());
}

// Replaces the progress file with one line; false when the command failed.
// The line is built from fixed texts and numbers only.
bool WriteProgress(const std::string& line) {
    const std::string file = Common::ShellQuotedUnitPath(kProgressFile);
    // A reader never meets a half-written line of ours: write aside, then rename.
    const std::string temp = file + ".$$";
    // Written to a temporary file beside the target, then moved over it with mv -f, so the
    // one-second reader sees either the old line or the new one.
    return Common::ToolRunner::RunShell("echo " + Common::ShellQuote(line) + " > " + temp + " && mv -f " +
                                        temp + " " + file)
        .Succeeded();
}

void WriteProgressOrLog(const std::string& line) {
    if (!WriteProgress(line)) QLOG_ERROR << "ERROR calling system for update-progress!";
}

// The "*" stays outside the quoted path so that the shell expands it and empties the directory;
// mkdir -p then recreates the directory if it is gone. Each failure is only logged.
void ClearStaging() {
    const std::string staging = Common::ShellQuotedUnitPath(kStaging);
    if (!Common::ToolRunner::RunShell("rm -rf " + staging + "*").Succeeded())
        QLOG_ERROR << "Error clearing out /writeable/update_staging/ directory!";
    if (!Common::ToolRunner::RunShell("mkdir -p " + staging).Succeeded())
        QLOG_ERROR << "Error creating /writeable/update_staging/ directory!";
}

// The download's progress, as libcurl reports it, to the updater's publisher.
void ReportDownloadProgress(double total, double now) { curl_progress_func(nullptr, total, now, 0, 0); }

// explicit_bzero overwrites the characters in a way the compiler may not remove, before clear
// drops the length.
void WipeSecret(std::string& secret) {
    if (!secret.empty()) explicit_bzero(&secret[0], secret.size());
    secret.clear();
}

// The "INVALID" fallback still goes to gpg as a passphrase, so an unreadable passphrase ends as a
// failed decryption rather than a missing input.
std::string ReadPassphrase() {
    Common::ToolResult r = Common::ToolRunner::Run({"pswd"});
    if (!r.started) {
        QLOG_ERROR << "Unable to open pipe to read encryption passphrase!";
        return "INVALID";
    }
    return std::move(r.output);
}

// gpg's exit status alone does not show that the package was encrypted with
// the passphrase: a plain literal packet "decrypts" with status 0 whatever
// the passphrase. Its status lines must show a passphrase decryption that
// passed the integrity check.
bool DecryptionVerified(const std::string& statusLines) {
    // Keeps only the first word after each "[GNUPG:] " prefix, so "[GNUPG:] NEED_PASSPHRASE_SYM 9
    // 3 2" records NEED_PASSPHRASE_SYM.
    std::set<std::string> seen;
    std::istringstream in(statusLines);
    std::string line;
    const std::string tag = "[GNUPG:] ";
    while (std::getline(in, line)) {
        if (line.compare(0, tag.size(), tag) != 0) continue;
        std::string keyword = line.substr(tag.size());
        seen.insert(keyword.substr(0, keyword.find(' ')));
    }
    // A failure keyword refuses the package even when all four required keywords are also present.
    for (const char* bad : {"DECRYPTION_FAILED", "BADMDC"})
        if (seen.count(bad)) return false;
    for (const char* needed : {"NEED_PASSPHRASE_SYM", "BEGIN_DECRYPTION", "DECRYPTION_OKAY", "GOODMDC"})
        if (!seen.count(needed)) return false;
    return true;
}

// Runs in the background after a failed installation: the logs go to the
// maker's storage while the install thread ends.
void UploadLogs(const std::string& serial) {
    // The logs are synced to disk before the upload script starts. A started script counts as
    // failed only if it has already exited with a nonzero status.
    try {
        Common::ToolResult r = Common::ToolRunner::Run({"sync"});
        if (r.Succeeded())
            r = Common::ToolRunner::Start(
                {"python", "upload_dir_to_s3.py", serial, "/tmp", "amp-logs", "amp"});
        if (!r.started || (r.exited && r.status != 0)) QLOG_ERROR << "ERROR calling s3 command!";
    } catch (...) {
        Common::ReportThreadFailure("upload_logs");
    }
}

// Decryption or unpacking failed: no restart; the logs are uploaded.
void FailInstallation(const std::string& serial) {
    {
        // The lock covers only the state change; logging and starting the upload thread happen
        // after it is released.
        amp::ManagedInstanceLock<PreampSetting> lock;
        Settings().Updates().EndInstallation();
    }
    QLOG_WARN << "S3-cmd: "
              << "sync && python upload_dir_to_s3.py " << Common::OneLine(serial) << " /tmp amp-logs amp &";
    // serial is copied into the lambda because the detached thread outlives this call.
    Common::StartThread(Common::stack::kWorker, [serial] { UploadLogs(serial); }).detach();
}

// Used only to show the gpg command in the log.
std::string JoinArgs(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
    return text;
}

// Any refusal before the update script runs goes through FailInstallation and returns without a
// reboot; once the script has run, a reboot is always scheduled, after 10 seconds on success and
// 30 on failure.
void Install(bool from_usb, bool forced) {
    QLOG_INFO << "Unpacking update materials...";
    std::string package;
    if (from_usb) {
        {
            amp::ManagedInstanceLock<PreampSetting> lock;
            package = Settings().Updates().CurrentUsbDevice().update_package_name_;
        }
        QLOG_INFO << "Copying " << kStick << Common::OneLine(package) << " to " << kStaging;
        ClearStaging();
        std::error_code error;
        // The name is checked before it forms any path. A failed copy is only logged, and the run
        // goes on to decryption.
        if (!Common::UpdatePackageNameUsable(package) ||
            !std::filesystem::copy_file(Common::UnitPath(kStick + package),
                                        Common::UnitPath(kStaging + package),
                                        std::filesystem::copy_options::overwrite_existing, error))
            QLOG_ERROR << "Error copying update package to writeable partition!";
    } else {
        amp::ManagedInstanceLock<PreampSetting> lock;
        // For an Internet update the package name is rebuilt from the version text, as
        // download_thread did when it named the file.
        std::string version = Settings().GetInternetUpdateVersion();
        if (Common::UpdateVersionUsable(version))
            package = Common::UpdatePackageName(version);
        else
            QLOG_ERROR << "Update version text refused: \"" << Common::OneLine(version) << "\"";
    }
    // An empty name (refused version or refused USB name) makes usable false, which skips the
    // passphrase and gpg and ends in FailInstallation.
    const bool usable = Common::UpdatePackageNameUsable(package);
    if (!usable && from_usb)
        QLOG_ERROR << "Update package name refused: \"" << Common::OneLine(package) << "\"";
    const std::string archive = WithoutFirst(package, ".gpg");

    // The passphrase is read only when decryption will actually run.
    std::string passphrase = usable ? ReadPassphrase() : std::string();
    const std::string serial = Common::SerialNumber();

    bool decrypted = false;
    if (usable) {
        // The passphrase arrives on file descriptor 0 from gpgOptions.input, and gpg's status
        // lines go to descriptor 1, so they land in r.output for DecryptionVerified.
        const std::vector<std::string> options{"--passphrase-fd", "0", "--batch", "--no-use-agent",
                                               "--status-fd",     "1", "-d"};
        // shown carries the unmapped paths for the log line; args carries the UnitPath forms that
        // gpg actually receives.
        std::vector<std::string> shown{"gpg", "-o", kStaging + archive};
        std::vector<std::string> args{"gpg", "-o", Common::UnitPath(kStaging + archive)};
        shown.insert(shown.end(), options.begin(), options.end());
        args.insert(args.end(), options.begin(), options.end());
        shown.push_back(kStaging + package);
        args.push_back(Common::UnitPath(kStaging + package));
        QLOG_INFO << "gpg command: " << JoinArgs(shown);
        if (Common::ToolRunner::Run({"sync"}).Succeeded()) {
            Common::ToolOptions gpgOptions;
            gpgOptions.input = passphrase;
            Common::ToolResult r = Common::ToolRunner::Run(args, gpgOptions);
            // The options hold their own copy of the passphrase, so that copy is wiped as well as
            // the local one below.
            WipeSecret(*gpgOptions.input);
            decrypted = r.Succeeded() && DecryptionVerified(r.output);
            if (r.Succeeded() && !decrypted)
                QLOG_ERROR << "gpg reported no passphrase decryption with integrity check; package refused.";
        }
        // Nothing unverified stays behind for a later unpack.
        if (!decrypted) std::remove(Common::UnitPath(kStaging + archive).c_str());
    }
    WipeSecret(passphrase);
    if (!decrypted) {
        QLOG_ERROR << "Unable to decrypt update materials, cannot continue.";
        FailInstallation(serial);
        return;
    }

    std::string problem;
    // The archive is checked before tar runs; its problem text is logged, flattened to one line.
    bool unpacked = amp::CheckUpdateArchive(Common::UnitPath(kStaging + archive), problem);
    if (!unpacked)
        QLOG_ERROR << "Update archive refused: " << Common::OneLine(problem);
    else
        unpacked = Common::ToolRunner::Run({"tar", "-x", "-C", Common::UnitPath(kStaging), "-f",
                                            Common::UnitPath(kStaging + archive)})
                       .Succeeded();
    if (!unpacked) {
        QLOG_ERROR << "Unable to unpack update materials, cannot continue.";
        FailInstallation(serial);
        return;
    }

    QLOG_INFO << "Beginning update procedure...";
    // The archive unpacks into a folder named after it without ".tar", and the update script runs
    // from there.
    const std::string folder = WithoutFirst(archive, ".tar");
    std::vector<std::string> script{"python", "update-manager.py", "cp"};
    if (forced) script.push_back("--forced");
    Common::ToolOptions scriptOptions;
    scriptOptions.workingDirectory = Common::UnitPath(kStaging + folder);
    if (Common::ToolRunner::Run(script, scriptOptions).Succeeded()) {
        QLOG_INFO << "Update completed successfully!";
        Common::StartThread(Common::stack::kWorker, [] { restart_system(10u, true); }).detach();
    } else {
        QLOG_ERROR << "Update command did NOT complete successfully!!";
        // The "|00" suffix gives the progress reader a percent of 0 along with the text.
        WriteProgressOrLog("preamp update FAILED. The system will reboot in 30 seconds.|00");
        Common::StartThread(Common::stack::kWorker, [] { restart_system(30u, false); }).detach();
    }
}

}  // namespace

// The caller must hold the settings model; an available Internet update wins over a USB package. A
// USB update always runs with forced set.
void InstallSoftwareUpdate(PreampSetting& settings) {
    settings.AssertHeld("InstallUpdate");
    amp::UpdateState& updates = settings.Updates();
    if (updates.InternetUpdateAvailable()) {
        QLOG_INFO << "Beginning Internet update download.";
        updates.StartInstallation();
        // Only the download starts here; download_thread later starts the install and progress
        // threads itself.
        Common::StartThread(Common::stack::kLibraries, [] { download_thread(false); }).detach();
    } else if (!updates.CurrentUsbDevice().update_package_name_.empty()) {
        updates.StartInstallation();
        QLOG_INFO << "Starting 8416 update now...";
        WriteProgressOrLog("Unpacking update materials....|03");
        Common::StartThread(Common::stack::kWorker, [] { update_thread(true, true); }).detach();
        Common::StartThread(Common::stack::kWorker, [] { progress_thread(); }).detach();
    } else {
        QLOG_INFO << "No update to install..";
    }
}

// A refused version or a failed download still starts the install; with no usable name or no file,
// Install ends in FailInstallation. Returns 1 only when an exception reached the catch.
int download_thread(bool forced) {
    try {
        ClearStaging();
        std::string version, base;
        {
            amp::ManagedInstanceLock<PreampSetting> lock;
            version = Settings().GetInternetUpdateVersion();
            // Both values are read under the settings lock and used after it is released.
            base = amp::GetUpdateServer(PreampSetting::MainConfig());
        }
        if (!Common::UpdateVersionUsable(version)) {
            QLOG_ERROR << "Update version text refused, nothing downloaded: \"" << Common::OneLine(version)
                       << "\"";
        } else {
            const std::string package = Common::UpdatePackageName(version);
            // The package URL is the configured server base followed by "/amp/" and the package
            // file name.
            const std::string url = base + "/amp/" + package;
            QLOG_DEBUG << "Downloading file: " << url;
            WriteProgressOrLog("Downloading update file....|01");
            amp::Download(url, kStaging + package, &ReportDownloadProgress);
        }
        QLOG_INFO << "Starting preamp update installation now...";
        WriteProgressOrLog("Unpacking update materials....|03");
        // forced is captured by value because the thread runs after this function has returned.
        Common::StartThread(Common::stack::kWorker, [forced] { update_thread(false, forced); }).detach();
        Common::StartThread(Common::stack::kWorker, [] { progress_thread(); }).detach();
        return 0;
    } catch (...) {
        Common::ReportThreadFailure("download_thread");
        return 1;
    }
}

void update_thread(bool from_usb, bool forced) {
    try {
        Install(from_usb, forced);
    } catch (...) {
        Common::ReportThreadFailure("update_thread");
    }
}

// Publishes only on every 1000th call, with one counter shared by all downloads; for example a
// total of 2000000 bytes with 500000 received publishes 25 percent.
int curl_progress_func(void*, double dltotal, double dlnow, double, double) {
    static std::atomic<unsigned long> calls{0};
    if (++calls % 1000 != 0) return 0;
    // libcurl reports a total of 0 until it knows the size.
    const double percent = dltotal > 0 ? dlnow / dltotal * 100 : 0;
    QLOG_INFO << "curl progress " << percent;
    try {
        // A missing settings model is turned into an exception so that it takes the same
        // skip-and-log path as a failed lock.
        PreampSetting* settings = Manager()->preampSetting.get();
        if (settings == nullptr) throw std::runtime_error("no settings model");
        Common::ScopedLock lock(*settings);
        settings->Updates().SetProgress("Downloading update materials....", static_cast<int>(percent));
    } catch (const std::exception& e) {
        // Nothing may pass through libcurl; this report is skipped.
        QLOG_WARN << "Download progress not published: " << e.what();
    }
    return 0;
}

void SetUpdatePause(UpdatePause pause) { pauseOfTests = pause; }

void SetProgressThreadEnd(ProgressThreadEnd end) { progressEndOfTests = end; }

// Each second reads the first line of the progress file; "Unpacking update materials....|03"
// becomes text "Unpacking update materials...." and percent 3.
void progress_thread() {
    try {
        bool inProgress = true;
        while (inProgress) {
            std::string line;
            {
                std::ifstream file(Common::UnitPath(kProgressFile));
                if (file) std::getline(file, line);
            }
            std::vector<std::string> parts = Common::SplitAt(line, '|');
            // A line with fewer than two parts is logged and skipped, and the loop keeps polling.
            if (parts.size() < 2) {
                QLOG_WARN << "Read a bad string from /tmp/update-progress: " << line;
                QLOG_WARN << "Size of string vec is " << parts.size();
            } else {
                amp::ManagedInstanceLock<PreampSetting> lock;
                amp::UpdateState& updates = Settings().Updates();
                // InProgress is read before the new line is published, so the pass that finds the
                // installation over still publishes its line and then ends the loop.
                inProgress = updates.InProgress();
                updates.SetProgress(parts[0], std::atoi(parts[1].c_str()));
            }
            PauseOneSecond();
        }
    } catch (...) {
        Common::ReportThreadFailure("progress_thread");
    }
    if (ProgressThreadEnd end = progressEndOfTests.load()) end();
}

// Clears the staging area, then counts down one line per second before rebooting: 10 seconds
// writes "…reboot in 10 seconds.|100" down to "…in 1 seconds.|100". With 0 seconds it writes no
// line and reboots at once.
void restart_system(unsigned int seconds, bool success) {
    try {
        if (!Common::ToolRunner::RunShell("rm -rf " + Common::ShellQuotedUnitPath(kStaging) + "* && sync")
                 .Succeeded())
            QLOG_ERROR << "Error cleaning update_staging!";
        const std::string message = success ? "8416 update complete!" : "8416 update FAILED.";
        const std::string percent = success ? "100" : "0";
        // n counts down to 1 and the loop ends when the test n >= 1 fails, so the unsigned value
        // never has to go below zero.
        for (unsigned int n = seconds; n >= 1; --n) {
            QLOG_INFO << "Rebooting in " << n << " seconds";
            if (!WriteProgress(message + " The system will reboot in " + std::to_string(n) + " seconds.|" +
                               percent))
                QLOG_ERROR << "ERROR during system call.";
            PauseOneSecond();
        }
        if (!Common::ToolRunner::RunShell("sync && reboot").Succeeded()) QLOG_ERROR << "ERROR rebooting";
    } catch (...) {
        Common::ReportThreadFailure("restart_system");
    }
}
