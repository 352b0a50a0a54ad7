#include "preamp/upnp/errorbook.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/logger/log.h"
#include "common/textsplit.h"
#include "common/toolrunner.h"
#include "common/unitpath.h"
#include "quellon-net-common/engine/maker.h"
#include "quellon-net-common/quellon-net/quellonnetcontroller.h"
#include "quellon-net-common/quellon-net/servicetypes.h"

QLOG_SOURCE("errorbook.cpp");

namespace {

const char* const kErrorFile = "/writeable/amplifier_errors.csv";
// The book is written in RAM, then moved onto flash.
const char* const kTemporaryFolder = "/tmp";
const char* const kTemporaryName = "amp_errors.csv";
// The move runs under the control point's lock: a hanging one must not keep
// every event and reader waiting.
const std::chrono::seconds kMoveDeadline{10};
const mode_t kBookMode = 0644;

std::string Printable(const std::string& text) { return qx::logger::Logger::convertNonPrintables(text); }

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Splits at every ","; a "," at the end gives no empty last field, an empty
// line no field at all.
std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields = Common::SplitAt(line, ',');
    if (fields.back().empty()) fields.pop_back();
    return fields;
}

}  // namespace

AmplifierErrorBook::AmplifierErrorBook(Clock clock) : clock_(std::move(clock)) {}

boost::posix_time::ptime AmplifierErrorBook::LocalTime() {
    return ErrorClockNow();
}

void AmplifierErrorBook::OnEvent(const std::string& serviceId, const std::string& uuid,
                                 const qnet::EventVariables& vars) {
    auto is = [&](const std::string& id) { return strcasecmp(serviceId.c_str(), id.c_str()) == 0; };
    if (is(QUELLONNETAMPLIFIER_SERVICE_ID))
        OnAmplifierEvent(uuid, vars);
    else if (is(QUELLONNETDEVICE_SERVICE_ID))
        OnDeviceEvent(uuid, vars);
    else if (is(PRODUCT_SERVICE_ID))
        OnProductEvent(uuid, vars);
}

void AmplifierErrorBook::OnAmplifierEvent(const std::string& uuid, const qnet::EventVariables& vars) {
    for (const auto& [name, value] : vars) {
        if (value == "1")
            AddAmpError(uuid, name);
        else if (value == "0")
            RemoveMostRecentError(uuid, name);
    }
}

void AmplifierErrorBook::OnDeviceEvent(const std::string& uuid, const qnet::EventVariables& vars) {
    std::string serial;
    extract_var(vars, "Serial", serial, true);
    QLOG_INFO << "Serial: " << Printable(serial);
    if (serial == "0") {
        if (AmplifierExists(uuid)) RemoveConnectedAmplifier(uuid);
    } else if (!serial.empty()) {
        AddAmpSerial(uuid, serial);
    }
}

void AmplifierErrorBook::OnProductEvent(const std::string& uuid, const qnet::EventVariables& vars) {
    std::string name, maker;
    extract_var(vars, "ProductName", name, true);
    extract_var(vars, "ManufacturerName", maker, true);
    if (!name.empty() && maker == qnet::kProductManufacturerName) AddAmpProductName(uuid, name);
}

ConnectedAmplifier& AmplifierErrorBook::Amplifier(const std::string& uuid) {
    std::shared_ptr<ConnectedAmplifier>& amplifier = amplifiers_[uuid];
    if (!amplifier) amplifier = std::make_shared<ConnectedAmplifier>(uuid);
    return *amplifier;
}

void AmplifierErrorBook::AddAmpError(const std::string& uuid, const std::string& key) {
    QLOG_INFO << "UUID " << Printable(uuid) << ", " << Printable(key);
    ConnectedAmplifier& amplifier = Amplifier(uuid);
    amplifier.AddError(key, clock_());
    SetMostRecentError(amplifier.GetDisplayName(), key);
    SaveErrors();
}

void AmplifierErrorBook::AddAmpSerial(const std::string& uuid, const std::string& serial) {
    QLOG_INFO << "UUID " << Printable(uuid) << ", Serial: " << Printable(serial);
    Amplifier(uuid).SetSerial(serial);
}

void AmplifierErrorBook::AddAmpProductName(const std::string& uuid, const std::string& name) {
    QLOG_INFO << "UUID " << Printable(uuid) << ", name: " << Printable(name);
    Amplifier(uuid).SetProductName(name);
}

void AmplifierErrorBook::RemoveConnectedAmplifier(const std::string& uuid) {
    if (amplifiers_.erase(uuid) == 0)
        QLOG_INFO << "Can not remove amplifier: " << Printable(uuid) << " does not exist";
}

bool AmplifierErrorBook::AmplifierExists(const std::string& uuid) const {
    return amplifiers_.count(uuid) != 0;
}

void AmplifierErrorBook::SetMostRecentError(const std::string& displayName, const std::string& key) {
    mostRecentError_ = displayName + " : " + key;
}

std::string AmplifierErrorBook::GetMostRecentError() const {
    QLOG_DEBUG << "GetMostRecentError, " << Printable(mostRecentError_);
    return mostRecentError_;
}

void AmplifierErrorBook::ClearMostRecentError() {
    QLOG_DEBUG << "ClearMostRecentError";
    mostRecentError_.clear();
}

void AmplifierErrorBook::RemoveMostRecentError(const std::string& uuid, const std::string& key) {
    auto found = amplifiers_.find(uuid);
    if (found == amplifiers_.end()) {
        QLOG_DEBUG << "Cannot remove error, amplifier not connected";
        return;
    }
    if (mostRecentError_ == found->second->GetDisplayName() + " : " + key) ClearMostRecentError();
}

void AmplifierErrorBook::GetAmplifiers(AmplifierMap& out) const {
    out.clear();
    for (const auto& [uuid, amplifier] : amplifiers_)
        out.emplace(uuid, std::make_shared<ConnectedAmplifier>(*amplifier));
}

void AmplifierErrorBook::SaveErrors() const {
    std::ostringstream book;
    for (const auto& entry : amplifiers_) book << *entry.second;

    // A fresh private name (mkstemp creates it exclusively): a link planted
    // in the shared /tmp cannot redirect the write.
    std::string temporary = Common::UnitPath(kTemporaryFolder) + "/" + kTemporaryName + ".XXXXXX";
    int fd = ::mkstemp(&temporary[0]);
    if (fd < 0) {
        QLOG_ERROR << "Unable to create temp error file in " << kTemporaryFolder << ": "
                   << std::strerror(errno);
        QLOG_ERROR << "Error moving temp error file!";
        return;
    }
    // mkstemp makes the file private; the book stays readable as before.
    bool written = ::fchmod(fd, kBookMode) == 0 && WriteAll(fd, book.str());
    int error = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        // A part of the book must not replace the whole one on flash.
        QLOG_ERROR << "Unable to write temp error file: " << std::strerror(error);
        QLOG_ERROR << "Error moving temp error file!";
        ::unlink(temporary.c_str());
        return;
    }

    Common::ToolOptions options;
    options.deadline = kMoveDeadline;
    options.mergeStderr = true;
    Common::ToolResult moved =
        Common::ToolRunner::Run({"mv", temporary, Common::UnitPath(kErrorFile)}, options);
    if (!moved.Succeeded()) {
        QLOG_ERROR << "Error moving temp error file!";
        if (moved.timedOut) QLOG_ERROR << "mv did not end within " << kMoveDeadline.count() << " s";
        std::string said = moved.output;
        while (!said.empty() && said.back() == '\n') said.pop_back();
        if (!said.empty()) QLOG_ERROR << "mv: " << Printable(said);
        ::unlink(temporary.c_str());
    }
}

void AmplifierErrorBook::LoadErrors() {
    std::ifstream file(Common::UnitPath(kErrorFile));
    if (!file.is_open()) return;
    std::vector<std::vector<std::string>> lines;
    std::string line;
    while (std::getline(file, line)) {
        std::vector<std::string> fields = SplitFields(line);
        if (!fields.empty()) lines.push_back(std::move(fields));
    }
    // Oldest first, so that every history ends up newest first, as written.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) Amplifier(it->front()).LoadError(*it);
}
