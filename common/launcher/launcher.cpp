// Supervises the Python application from boot: checks the log link, waits
// for the clock, then runs the application again and again, saving and
// uploading each run's logs, and reboots the unit after RETRY_LIMIT runs.
#include <sys/reboot.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/launcher/amplauncher.h"
#include "common/launcher/memwatcher.h"
#include "common/logger/log.h"
#include "common/move_dir_contents.h"
#include "common/toolrunner.h"
#include "common/unitpath.h"
#include "common/updatepackage.h"

QLOG_SOURCE("launcher.cpp");

namespace fs = boost::filesystem;

// The start-up and the loop are main's steps: their lines name main, also
// where a helper below runs the step.
#define MAIN_LOG(level, colour)                                                                  \
    ::qx::logger::Logger::getLogger()->getStream(qlogSourceFile, "main", __LINE__,                     \
                                                 ::qx::logger::Logger::level,                    \
                                                 ::qx::logger::color::colour)
#define MAIN_INFO MAIN_LOG(eInfo, kInfo)
#define MAIN_WARN MAIN_LOG(eWarning, kWarning)
#define MAIN_ERROR MAIN_LOG(eError, kError)

namespace {

const char* const kLogLink = "/home/root/8416/logout";
const char* const kUploadScript = "/home/root/8416/upload_dir_to_s3.py";
const char* const kOwnLogDir = "/writeable/logout";
// A public host that answers echo requests.
const char* const ping_address = "8.8.8.8";
const int kUnsetClockYear = 2000;
const int kClockTries = 9;
const useconds_t kClockPauseUs = 1000000;

// 0 when the log link names the application's log folder, else the status
// that main returns.
int CheckLogLink() {
    boost::system::error_code ec;
    const fs::path target = fs::read_symlink(Common::UnitPath(kLogLink), ec);
    if (ec) {
        std::cerr << "Unable to read link_target: " << ec.message() << std::endl;
        return -2;
    }
    // Paths stream quoted, with '"' and '&' escaped by '&'.
    std::cout << "link_target = " << target << std::endl;
    if (target != fs::path(AmpLauncher::log_dir + "/") && target != fs::path(AmpLauncher::log_dir)) {
        std::cerr << "link_target does not match expected: " << fs::path(AmpLauncher::log_dir + "/")
                  << std::endl;
        return -1;
    }
    return 0;
}

void WaitForClock() {
    const std::string ping = std::string("ping -c 1 -W 2 ") + ping_address;
    if (system(ping.c_str()) != 0) {
        MAIN_INFO << "We are offline, won't wait for time sync.";
        return;
    }
    int year = kUnsetClockYear;
    for (int tries = 0; tries < kClockTries; ++tries) {
        MAIN_INFO << "Waiting for system time to synchronize with server before starting application...";
        const std::optional<std::tm> local = Common::LocalTime(Common::WallClockNow());
        const int error = errno;
        if (local) {
            year = local->tm_year + 1900;
            MAIN_INFO << "Year reported is " << year;
        } else {
            // A clock that cannot be read has no year: it counts as not set yet.
            year = kUnsetClockYear;
            MAIN_WARN << "System time cannot be read: " << std::strerror(error);
        }
        usleep(kClockPauseUs);
        if (year != kUnsetClockYear) break;
    }
    if (year == kUnsetClockYear)
        MAIN_WARN << "System time never synchronized with server. Do we not have Internet access?";
}

// Saves the logs of the run that has just ended and starts their upload.
void SaveAndUploadLogs(const std::string& serial) {
    const std::string crashes = Common::UnitPath(AmpLauncher::saved_log_dir);
    const std::string folder = amp::NewCrashFolderName(crashes, Common::WallClockNow());

    amp::CopyDirectoryContents(Common::UnitPath(AmpLauncher::log_dir), crashes + "/" + folder);

    if (system("sync") != 0) MAIN_ERROR << "sync ERROR";

    // The script is never handed a folder that is not there.
    boost::system::error_code ec;
    if (!fs::is_directory(crashes + "/" + folder, ec)) {
        MAIN_ERROR << "Logs not saved in " << AmpLauncher::saved_log_dir << "/" << folder
                   << ", nothing to upload";
        return;
    }
    MAIN_WARN << "S3-cmd: " << "python " << kUploadScript << " " << serial << " "
              << AmpLauncher::saved_log_dir << " " << folder << " " << AmpLauncher::type << " &";
    // No shell: the serial number and folder name stay single arguments.
    if (!Common::ToolRunner::Start({"python", Common::UnitPath(kUploadScript), serial,
                                    Common::UnitPath(AmpLauncher::saved_log_dir), folder, AmpLauncher::type})
             .started)
        MAIN_ERROR << "ERROR calling s3 command!";
}

}  // namespace

int main(int argc, char** argv) {
    // --help says what the launcher does and starts nothing.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << "usage: launcher\n\n"
                     "Supervises the unit's application from boot: checks that /tmp/amp-logs is the log\n"
                     "link's target, becomes a daemon, waits for the clock when the network answers,\n"
                     "then runs python /home/root/8416/python_main.py again whenever it ends, saving\n"
                     "each ended run's logs in /writeable/crashes and starting their upload. After "
                  << AmpLauncher::RETRY_LIMIT
                  << "\nruns it reboots the unit. Paths lie under $AMP_ROOT when it is set.\n";
        return 0;
    }
    int linkStatus = CheckLogLink();
    if (linkStatus != 0) return linkStatus;

    qx::logger::Logger::setup("launcher", Common::UnitPath(kOwnLogDir), 100000,
                              qx::logger::Logger::eInfo, qx::logger::Logger::eDebug,
                              qx::logger::Logger::eWarning, false, "No header defined\n");

    // The logger is first created after this, so the detached process owns the log file.
    if (daemon(1, 1) != 0) MAIN_ERROR << "daemon() error!";

    const std::string serial = Common::SerialNumber();
    MAIN_INFO << "Unit serial number is " << serial;

    WaitForClock();

    // No save runs yet: what saves cut short left behind goes.
    amp::RemoveUnfinishedSaves(Common::UnitPath(AmpLauncher::saved_log_dir));

    int retries = 0;
    int last_retries = 0;
    while (true) {
        MAIN_INFO << "Starting a new launcher iteration";
        fflush(nullptr);
        if (retries != last_retries) {
            SaveAndUploadLogs(serial);
            last_retries = retries;
        }
        AmpLauncher launcher;
        launcher.Start();
        MemWatcher watcher(AmpLauncher::mem_limit, AmpLauncher::pid_file);
        watcher.StartRunning();
        launcher.Join();
        ++retries;
        watcher.StopRunning();
        if (retries == AmpLauncher::RETRY_LIMIT) break;
    }

    MAIN_ERROR << "Exceeded RETRY_LIMIT, rebooting the system!";
    fflush(nullptr);
    if (system("sync") != 0) MAIN_ERROR << "sync ERROR!";
    int result = reboot(RB_AUTOBOOT);
    if (result != 0) {
        int err = errno;
        MAIN_ERROR << "Some problem rebooting?? reboot() returned: " << result;
        fflush(nullptr);
        errno = err;
        perror("ERROR");
    }
    return 0;
}
