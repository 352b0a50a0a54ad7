#include "preamp/upnp/errorbook.h"

#include <strings.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "common/logger/log.h"
#include "common/logger/logsources.h"
#include "common/textsplit.h"
#include "common/unitpath.h"
#include "quellon-net-common/engine/maker.h"
#include "quellon-net-common/quellon-net/quellonnetcontroller.h"
#include "quellon-net-common/quellon-net/servicetypes.h"

QLOG_SOURCE(qx::logger::sources::kErrorBook);

namespace {

const char* const kErrorFile = "/writeable/amplifier_errors.csv";

std::string Printable(const std::string& text) { return qx::logger::Logger::convertNonPrintables(text); }

// Splits at every ","; a "," at the end gives no empty last field, an empty
// line no field at all.
std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields = Common::SplitAt(line, ',');
    if (fields.back().empty()) fields.pop_back();
    return fields;
}

}  // namespace

AmplifierErrorBook::AmplifierErrorBook(Clock clock, Saver saver)
    : clock_(std::move(clock)), saver_(std::move(saver)) {}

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
    // Each flag's first "1" in the event, and whether it was recorded.
    std::map<std::string, bool> named;
    bool recorded = false;
    for (const auto& [name, value] : vars) {
        if (value == "1") {
            const auto [flag, first] = named.emplace(name, false);
            if (first) {
                flag->second = RecordOccurrence(uuid, name);
                recorded = recorded || flag->second;
            } else if (flag->second) {
                // Named again in the same event: the same occurrence.
                SetMostRecentError(amplifiers_.at(uuid)->GetDisplayName(), name);
            }
        } else if (value == "0") {
            RemoveMostRecentError(uuid, name);
        }
    }
    if (recorded) SaveErrors();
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

ConnectedAmplifier* AmplifierErrorBook::Amplifier(const std::string& uuid, bool seenNow) {
    auto found = amplifiers_.find(uuid);
    if (found == amplifiers_.end()) {
        if (amplifiers_.size() >= kMaxAmplifiers) Yield(uuid);
        found = amplifiers_.emplace(uuid, std::make_shared<ConnectedAmplifier>(uuid)).first;
    }
    if (seenNow) seen_[uuid].event = ++events_;
    return found->second.get();
}

bool AmplifierErrorBook::Seen::operator<(const Seen& other) const {
    if (event != other.event) return event < other.event;
    // An amplifier without a readable entry ranks oldest.
    if (newest.is_not_a_date_time()) return !other.newest.is_not_a_date_time();
    return !other.newest.is_not_a_date_time() && newest < other.newest;
}

void AmplifierErrorBook::Yield(const std::string& newcomer) {
    auto least = amplifiers_.end();
    Seen leastSeen;
    for (auto it = amplifiers_.begin(); it != amplifiers_.end(); ++it) {
        const Seen& seen = seen_[it->first];
        if (least == amplifiers_.end() || seen < leastSeen) {
            least = it;
            leastSeen = seen;
        }
    }
    if (!amplifiersYielded_)
        QLOG_WARN << "Error book holds " << kMaxAmplifiers << " amplifiers: " << Printable(least->first)
                  << ", the least recently seen, makes room for " << Printable(newcomer)
                  << " (and so on, said once)";
    amplifiersYielded_ = true;
    Forget(least->first);
}

void AmplifierErrorBook::Forget(const std::string& uuid) {
    keysRefused_.erase(uuid);
    seen_.erase(uuid);
    amplifiers_.erase(uuid);
}

bool AmplifierErrorBook::AdmitsKey(const ConnectedAmplifier& amplifier, const std::string& uuid,
                                   const std::string& key) {
    if (amplifier.HasKey(key) || amplifier.KeyCount() < kMaxKeys) return true;
    if (keysRefused_.insert(uuid).second)
        QLOG_WARN << "Error book holds " << kMaxKeys << " errors of amplifier " << Printable(uuid) << ": "
                  << Printable(key) << " and any further new errors of it are not kept";
    return false;
}

bool AmplifierErrorBook::RecordOccurrence(const std::string& uuid, const std::string& key) {
    QLOG_INFO << "UUID " << Printable(uuid) << ", " << Printable(key);
    ConnectedAmplifier* amplifier = Amplifier(uuid);
    if (!AdmitsKey(*amplifier, uuid, key)) return false;
    amplifier->AddError(key, clock_());
    SetMostRecentError(amplifier->GetDisplayName(), key);
    return true;
}

void AmplifierErrorBook::AddAmpError(const std::string& uuid, const std::string& key) {
    if (RecordOccurrence(uuid, key)) SaveErrors();
}

void AmplifierErrorBook::AddAmpSerial(const std::string& uuid, const std::string& serial) {
    QLOG_INFO << "UUID " << Printable(uuid) << ", Serial: " << Printable(serial);
    Amplifier(uuid)->SetSerial(serial);
}

void AmplifierErrorBook::AddAmpProductName(const std::string& uuid, const std::string& name) {
    QLOG_INFO << "UUID " << Printable(uuid) << ", name: " << Printable(name);
    Amplifier(uuid)->SetProductName(name);
}

void AmplifierErrorBook::RemoveConnectedAmplifier(const std::string& uuid) {
    if (!AmplifierExists(uuid)) {
        QLOG_INFO << "Can not remove amplifier: " << Printable(uuid) << " does not exist";
        return;
    }
    Forget(uuid);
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
    seen_[uuid].event = ++events_;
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
    saver_(book.str());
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
    // Not seen in this run: an amplifier ranks by its newest entry, below any seen since.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string& uuid = it->front();
        ConnectedAmplifier* amplifier = Amplifier(uuid, false);
        const std::string key = it->size() > 3 ? (*it)[3] : std::string();
        if (!AdmitsKey(*amplifier, uuid, key) || !amplifier->LoadError(*it)) continue;
        boost::posix_time::ptime time;
        ParseErrorTimeText((*it)[5], time);  // as LoadError read it
        boost::posix_time::ptime& newest = seen_[uuid].newest;
        if (newest.is_not_a_date_time() || time > newest) newest = time;
    }
}
