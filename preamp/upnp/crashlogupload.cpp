#include "preamp/upnp/crashlogupload.h"

#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <mutex>

#include "common/clock.h"
#include "common/logger/log.h"
#include "common/thread.h"
#include "common/threadfailure.h"
#include "common/toolrunner.h"
#include "common/unitpath.h"
#include "common/updatepackage.h"

QLOG_SOURCE("crashlogupload.cpp");

namespace fs = boost::filesystem;

namespace amp {

namespace {

const char* const kThreadName = "uploadLogFilesThread";
const char* const kLogFolder = "/tmp/amp-logs";
const char* const kCrashesFolder = "/writeable/crashes";
const char* const kUploadScript = "upload_dir_to_s3.py";
const char* const kUploadKind = "preamp";
// Deadlines only keep a hung tool from keeping its thread for ever; a slow
// upload of large logs still finishes.
const std::chrono::minutes kSyncDeadline{2};
const std::chrono::minutes kUploadDeadline{30};

// Uploads take turns, from the save to the script's end: two saves at once
// cut each other short on a small flash, and one's eviction could remove the
// folder that the other hands to the script.
std::mutex turn;

std::string Printable(const std::string& text) { return qx::logger::Logger::convertNonPrintables(text); }

Common::ToolOptions WithDeadline(std::chrono::milliseconds deadline) {
    Common::ToolOptions options;
    options.deadline = deadline;
    return options;
}

void Upload(const SpaceQuery& space) {
    QLOG_WARN << "Uploading log files to S3!!";
    std::lock_guard<std::mutex> myTurn(turn);
    const std::string serial = Common::SerialNumber();
    const std::string crashes = Common::UnitPath(kCrashesFolder);
    const std::string folder = NewCrashFolderName(crashes, Common::WallClockNow());

    // Whatever the copy managed, the upload is tried, on a folder that is there.
    CopyDirectoryContents(Common::UnitPath(kLogFolder), crashes + "/" + folder, space);

    if (!Common::ToolRunner::Run({"sync"}, WithDeadline(kSyncDeadline)).Succeeded())
        QLOG_ERROR << "sync ERROR";

    boost::system::error_code ec;
    if (!fs::is_directory(crashes + "/" + folder, ec)) {
        QLOG_ERROR << "Logs not saved in " << kCrashesFolder << "/" << folder << ", nothing to upload";
        return;
    }

    QLOG_WARN << "S3-cmd: python " << kUploadScript << " " << Printable(serial) << " " << kCrashesFolder
              << " " << folder << " " << kUploadKind;
    const Common::ToolResult upload = Common::ToolRunner::Run(
        {"python", kUploadScript, serial, crashes, folder, kUploadKind}, WithDeadline(kUploadDeadline));
    if (!upload.Succeeded()) QLOG_ERROR << "ERROR calling s3 command!";
}

}  // namespace

void UploadLogFilesThread() {
    UploadLogFilesThread([](const fs::path& p) { return fs::space(p); });
}

void UploadLogFilesThread(const SpaceQuery& space) {
    try {
        Upload(space);
    } catch (...) {
        Common::ReportThreadFailure(kThreadName);
    }
}

void StartLogFilesUpload() {
    Common::StartThread(Common::stack::kWorker, [] { UploadLogFilesThread(); }).detach();
}

}  // namespace amp
