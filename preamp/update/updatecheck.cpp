#include "preamp/update/updatecheck.h"

#include <atomic>
#include <chrono>
#include <string>

#include "common/logger/log.h"
#include "common/logger/logsources.h"
#include "common/simpleconfig.h"
#include "common/textsplit.h"
#include "common/threadfailure.h"
#include "common/toolrunner.h"
#include "common/updatepackage.h"
#include "preamp/control/preampsetting.h"

// The check was part of the settings model; its lines keep that name.
QLOG_SOURCE(qx::logger::sources::kPreampSetting);

namespace amp {

namespace {

const char* const kUpdateServerKey = "update_server";
const char* const kDefaultUpdateServer = "http://updates.quellon.com";
std::atomic<std::chrono::seconds::rep> fetchDeadlineSec{kFetchDeadline.count()};

// Fetches `url` to a text. wget retries on its own, so the runner's deadline
// is what bounds the wait for a slow or silent server.
Common::ToolResult Fetch(const std::string& url) {
    const std::chrono::seconds::rep deadlineSec = fetchDeadlineSec;
    Common::ToolOptions options;
    options.deadline = std::chrono::seconds(deadlineSec);
    Common::ToolResult r =
        Common::ToolRunner::Run({"wget", "-qO-", "-T", std::to_string(deadlineSec), url}, options);
    if (r.timedOut) QLOG_ERROR << "Update server did not answer within " << deadlineSec << " s: " << url;
    return r;
}

}  // namespace

void SetFetchDeadline(std::chrono::seconds deadline) { fetchDeadlineSec = deadline.count(); }

std::string GetUpdateServer(const Common::SimpleConfig& config) {
    std::string address = config.Get(kUpdateServerKey, kDefaultUpdateServer);
    while (!address.empty() && address.back() == '/') address.pop_back();
    return address;
}

namespace {

bool DoCheckForUpdates(PreampSetting& settings) {
    settings.AssertHeld("CheckForUpdates");
    UpdateState& updates = settings.Updates();
    const std::string base = GetUpdateServer(PreampSetting::MainConfig());
    Common::ToolResult index = Fetch(base + "/amp/");
    if (!index.started) {
        QLOG_ERROR << "Unable to open pipe to read update version!";
        return false;
    }
    // A cut-off index may name a package only in part.
    std::string latest = index.timedOut ? std::string() : Common::LatestPackageVersion(index.output);
    std::string current = Common::InstalledVersion();

    QLOG_INFO << "Current software version: " << current;
    QLOG_INFO << "Latest software version: " << latest;
    updates.SetInternetUpdateVersion(latest);

    if (!Common::IsNewerVersion(latest, current)) {
        QLOG_INFO << "Software is up to date.";
        return false;
    }
    QLOG_INFO << "Current software is out of date, will prompt user for update download.";
    updates.SetInternetUpdateAvailable(true);

    Common::ToolResult log = Fetch(base + "/amp/CHANGELOG");
    if (!log.started)
        QLOG_ERROR << "Unable to open pipe to read CHANGELOG!";
    else if (!log.timedOut)  // a cut-off change log would replace a whole one
        updates.SetChangelog(Common::SplitAt(log.output, '\n'));
    updates.SetUpdateReady(true);
    return true;
}

}  // namespace

bool CheckForUpdates(PreampSetting& settings) {
    try {
        return DoCheckForUpdates(settings);
    } catch (...) {
        Common::ReportThreadFailure("CheckForUpdates");
    }
    return false;
}

}  // namespace amp
