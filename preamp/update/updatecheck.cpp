#include "preamp/update/updatecheck.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/logger/log.h"
#include "common/simpleconfig.h"
#include "common/threadfailure.h"
#include "common/toolrunner.h"
#include "common/unitpath.h"
#include "preamp/control/preampsetting.h"
#include "preamp/core/ampsubsystemmanager.h"

// The check was part of the settings model; its lines keep that name.
QLOG_SOURCE("preampsetting.cpp");

namespace amp {

namespace {

const char* const kVersionFile = "/version";
const char* const kUpdateServerKey = "update_server";
const char* const kDefaultUpdateServer = "http://updates.quellon.com";
const int kWgetTimeoutSec = 5;

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// Whether `line` matches the basic regular expression "8416-update-.*.tar.gpg"
// (its dots match any character).
bool NamesPackage(const std::string& line) {
    static const std::string kStem = "8416-update-";
    size_t stem = line.find(kStem);
    if (stem == std::string::npos) return false;
    // ".*." leaves at least one character before "tar"; one more sits between "tar" and "gpg".
    for (size_t tar = line.find("tar", stem + kStem.size() + 1); tar != std::string::npos;
         tar = line.find("tar", tar + 1)) {
        if (tar + 7 <= line.size() && line.compare(tar + 4, 3, "gpg") == 0) return true;
    }
    return false;
}

// The version named by the last package in the server's index, "" when the
// index names none.
std::string LatestVersion(const std::string& index) {
    std::string kept;
    for (const std::string& line : SplitLines(index)) {
        if (!NamesPackage(line)) continue;
        if (!kept.empty()) kept += '\n';
        kept += line;
    }
    size_t at = kept.rfind("-update-");
    if (at == std::string::npos) return std::string();
    std::string version = kept.substr(at + 8);
    size_t tar = version.find(".tar");
    if (tar != std::string::npos) version.erase(tar);
    std::string clean;
    for (char c : version)
        if (c != '\n' && c != '\r') clean += c;
    return clean;
}

// Fetches `url` to a text. wget retries on its own, so the runner's deadline
// is what bounds the wait for a slow or silent server.
Common::ToolResult Fetch(const std::string& url) {
    Common::ToolOptions options;
    options.deadline = std::chrono::seconds(kWgetTimeoutSec);
    Common::ToolResult r = Common::ToolRunner::Run(
        {"wget", "-qO-", "-T", std::to_string(kWgetTimeoutSec), url}, options);
    if (r.timedOut)
        QLOG_ERROR << "Update server did not answer within " << kWgetTimeoutSec << " s: " << url;
    return r;
}

}  // namespace

std::string GetUpdateServer() {
    Common::SimpleConfig* config = AmpSubsystemManager::Instance()->config.get();
    if (config == nullptr) throw std::runtime_error("PreampSetting: no main configuration");
    std::string address = config->Get(kUpdateServerKey, kDefaultUpdateServer);
    while (!address.empty() && address.back() == '/') address.pop_back();
    return address;
}

namespace {

bool DoCheckForUpdates(PreampSetting& settings) {
    const std::string base = GetUpdateServer();
    Common::ToolResult index = Fetch(base + "/amp/");
    if (!index.started) {
        QLOG_ERROR << "Unable to open pipe to read update version!";
        return false;
    }
    // A cut-off index may name a package only in part.
    std::string latest = index.timedOut ? std::string() : LatestVersion(index.output);

    std::string current;
    std::ifstream versionFile(Common::UnitPath(kVersionFile));
    if (versionFile) std::getline(versionFile, current);

    QLOG_INFO << "Current software version: " << current;
    QLOG_INFO << "Latest software version: " << latest;
    settings.internet_update_version = latest;

    if (!(std::atof(latest.c_str()) > std::atof(current.c_str()))) {
        QLOG_INFO << "Software is up to date.";
        return false;
    }
    QLOG_INFO << "Current software is out of date, will prompt user for update download.";
    settings.internet_update_available = true;

    Common::ToolResult log = Fetch(base + "/amp/CHANGELOG");
    if (!log.started)
        QLOG_ERROR << "Unable to open pipe to read CHANGELOG!";
    else if (!log.timedOut)  // a cut-off change log would replace a whole one
        settings.changelog = SplitLines(log.output);
    settings.update_ready = true;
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
