#include "preamp/upnp/errorbook.h"

#include <strings.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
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

// One amplifier's lines at their longest fit the byte bound many times over:
// the bound lets others go, never the amplifier that grows.
constexpr size_t kLongestLine = ConnectedAmplifier::kMaxUuidBytes + ConnectedAmplifier::kMaxProductNameBytes +
                                ConnectedAmplifier::kMaxSerialBytes + ConnectedAmplifier::kMaxKeyBytes + 5 +
                                11 + 20 + 1;  // commas, a count of int, the time text, the line end
static_assert(AmplifierErrorBook::kMaxKeys * ConnectedAmplifier::kMaxEntries * kLongestLine * 4 <=
              AmplifierErrorBook::kMaxBookBytes);

std::string Printable(const std::string& text) { return ShownPeerText(text); }

// The source an amplifier's place counts against: its host, or while none is
// known the amplifier itself (no host name holds a line end).
std::string SourceOf(const std::string& uuid, const std::string& host) {
    return host.empty() ? "\n" + uuid : host;
}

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

boost::posix_time::ptime AmplifierErrorBook::LocalTime() { return ErrorClockNow(); }

void AmplifierErrorBook::OnEvent(const std::string& serviceId, const std::string& uuid,
                                 const qnet::EventVariables& vars, const std::string& host) {
    auto is = [&](const std::string& id) { return strcasecmp(serviceId.c_str(), id.c_str()) == 0; };
    if (is(QUELLONNETAMPLIFIER_SERVICE_ID))
        OnAmplifierEvent(uuid, vars, host);
    else if (is(QUELLONNETDEVICE_SERVICE_ID))
        OnDeviceEvent(uuid, vars, host);
    else if (is(PRODUCT_SERVICE_ID))
        OnProductEvent(uuid, vars, host);
}

void AmplifierErrorBook::OnAmplifierEvent(const std::string& uuid, const qnet::EventVariables& vars,
                                          const std::string& host) {
    // Each flag's first "1" in the event, and whether it was recorded.
    std::map<std::string, bool> named;
    bool recorded = false;
    for (const auto& [name, value] : vars) {
        if (value == "1") {
            const auto [flag, first] = named.emplace(name, false);
            if (first) {
                flag->second = RecordOccurrence(uuid, name, host);
                recorded = recorded || flag->second;
            } else if (flag->second) {
                // Named again in the same event: the same occurrence.
                SetMostRecentError(places_.at(uuid).amplifier->GetDisplayName(), name);
            }
        } else if (value == "0") {
            RemoveMostRecentError(uuid, name);
        }
    }
    if (recorded) SaveErrors();
}

void AmplifierErrorBook::OnDeviceEvent(const std::string& uuid, const qnet::EventVariables& vars,
                                       const std::string& host) {
    std::string serial;
    extract_var(vars, "Serial", serial, true);
    QLOG_INFO << "Serial: " << Printable(serial);
    if (serial == "0") {
        if (AmplifierExists(uuid)) RemoveConnectedAmplifier(uuid);
    } else if (!serial.empty()) {
        AddAmpSerial(uuid, serial, host);
    }
}

void AmplifierErrorBook::OnProductEvent(const std::string& uuid, const qnet::EventVariables& vars,
                                        const std::string& host) {
    std::string name, maker;
    extract_var(vars, "ProductName", name, true);
    extract_var(vars, "ManufacturerName", maker, true);
    if (!name.empty() && maker == qnet::kProductManufacturerName) AddAmpProductName(uuid, name, host);
}

AmplifierErrorBook::Place* AmplifierErrorBook::Known(const std::string& uuid, const std::string& host,
                                                     bool seenNow) {
    auto found = places_.find(uuid);
    if (found == places_.end()) {
        if (uuid.size() > ConnectedAmplifier::kMaxUuidBytes) {
            if (FirstTime("uuid"))
                QLOG_WARN << "Error book refuses a device UUID of " << uuid.size() << " bytes (at most "
                          << ConnectedAmplifier::kMaxUuidBytes << "; said once)";
            return nullptr;
        }
        if (places_.size() - Booked() >= kMaxUnbooked) {
            MakeRoom(GivingWay(false, false, SourceOf(uuid, host), uuid),
                     std::to_string(kMaxUnbooked) + " devices without errors", uuid);
        }
        Place fresh;
        fresh.amplifier = std::make_shared<ConnectedAmplifier>(uuid);
        found = places_.emplace(uuid, std::move(fresh)).first;
    }
    if (!host.empty()) found->second.host = host;
    if (seenNow) found->second.seen.event = ++events_;
    return &found->second;
}

bool AmplifierErrorBook::Seen::operator<(const Seen& other) const {
    if (event != other.event) return event < other.event;
    // An amplifier without a readable entry ranks oldest.
    if (newest.is_not_a_date_time()) return !other.newest.is_not_a_date_time();
    return !other.newest.is_not_a_date_time() && newest < other.newest;
}

AmplifierErrorBook::Places::iterator AmplifierErrorBook::GivingWay(bool booked, bool byBytes,
                                                                   const std::string& source,
                                                                   const std::string& newcomer) {
    // What each source holds of the bound, besides the newcomer.
    std::map<std::string, size_t> held;
    for (const auto& [uuid, place] : places_) {
        if (uuid == newcomer || place.amplifier->HasHistory() != booked) continue;
        held[SourceOf(uuid, place.host)] += byBytes ? place.amplifier->BookBytes() : 1;
    }
    const auto own = held.find(source);
    const size_t ownHeld = own != held.end() ? own->second : 0;
    size_t most = 0;
    for (const auto& [from, count] : held)
        if (from != source) most = std::max(most, count);
    // Taking from the source holding the most must leave the newcomer's
    // holding fewer than it did: else the newcomer's own source gives way.
    const bool fromOwn = ownHeld != 0 && (byBytes ? ownHeld >= most : ownHeld + 2 > most);
    auto least = places_.end();
    for (auto it = places_.begin(); it != places_.end(); ++it) {
        if (it->first == newcomer || it->second.amplifier->HasHistory() != booked) continue;
        const std::string from = SourceOf(it->first, it->second.host);
        if (fromOwn ? from != source : (from == source || held[from] != most)) continue;
        if (least == places_.end() || it->second.seen < least->second.seen) least = it;
    }
    return least;
}

void AmplifierErrorBook::Change(Places::iterator place,
                                const std::function<void(ConnectedAmplifier&)>& change) {
    Place& held = place->second;
    if (held.saving) {
        held.amplifier = std::make_shared<ConnectedAmplifier>(*held.amplifier);
        held.saving = false;
    }
    const bool booked = held.amplifier->HasHistory();
    bookBytes_ -= held.amplifier->BookBytes();
    change(*held.amplifier);
    bookBytes_ += held.amplifier->BookBytes();

    const std::string& uuid = place->first;
    const std::string source = SourceOf(uuid, held.host);
    if (!booked && held.amplifier->HasHistory() && Booked() > kMaxAmplifiers)
        MakeRoom(GivingWay(true, false, source, uuid),
                 std::to_string(kMaxAmplifiers) + " amplifiers with errors", uuid);
    while (bookBytes_ > kMaxBookBytes &&
           MakeRoom(GivingWay(true, true, source, uuid), std::to_string(kMaxBookBytes) + " bytes", uuid)) {
    }
}

size_t AmplifierErrorBook::Booked() const {
    return std::count_if(places_.begin(), places_.end(),
                         [](const auto& place) { return place.second.amplifier->HasHistory(); });
}

bool AmplifierErrorBook::MakeRoom(Places::iterator least, const std::string& full,
                                  const std::string& newcomer) {
    if (least == places_.end()) return false;
    if (FirstTime(full))
        QLOG_WARN << "Error book holds " << full << ": " << Printable(least->first)
                  << ", the least recently seen, makes room for " << Printable(newcomer)
                  << " (and so on, said once)";
    Forget(least);
    return true;
}

void AmplifierErrorBook::Forget(Places::iterator place) {
    bookBytes_ -= place->second.amplifier->BookBytes();
    places_.erase(place);
}

bool AmplifierErrorBook::FirstTime(const std::string& topic) { return said_.insert(topic).second; }

void AmplifierErrorBook::NoteCut(const std::string& uuid, const std::string& what, const std::string& text,
                                 size_t bound) {
    if (text.size() > bound && FirstTime(what))
        QLOG_WARN << "Error book cuts a " << what << " of " << text.size() << " bytes from "
                  << Printable(uuid) << " to " << bound << " (said once)";
}

bool AmplifierErrorBook::AdmitsKey(Place& place, const std::string& uuid, const std::string& key) {
    if (key.size() > ConnectedAmplifier::kMaxKeyBytes) {
        if (FirstTime("key"))
            QLOG_WARN << "Error book refuses an error key of " << key.size() << " bytes from "
                      << Printable(uuid) << " (at most " << ConnectedAmplifier::kMaxKeyBytes
                      << "; said once)";
        return false;
    }
    const ConnectedAmplifier& amplifier = *place.amplifier;
    if (amplifier.HasKey(key) || amplifier.KeyCount() < kMaxKeys) return true;
    if (!place.keysRefused)
        QLOG_WARN << "Error book holds " << kMaxKeys << " errors of amplifier " << Printable(uuid) << ": "
                  << Printable(key) << " and any further new errors of it are not kept";
    place.keysRefused = true;
    return false;
}

bool AmplifierErrorBook::RecordOccurrence(const std::string& uuid, const std::string& key,
                                          const std::string& host) {
    QLOG_INFO << "UUID " << Printable(uuid) << ", " << Printable(key);
    Place* place = Known(uuid, host);
    if (place == nullptr || !AdmitsKey(*place, uuid, key)) return false;
    const boost::posix_time::ptime now = clock_();
    Change(places_.find(uuid), [&](ConnectedAmplifier& amplifier) { amplifier.AddError(key, now); });
    SetMostRecentError(place->amplifier->GetDisplayName(), key);
    return true;
}

void AmplifierErrorBook::AddAmpError(const std::string& uuid, const std::string& key,
                                     const std::string& host) {
    if (RecordOccurrence(uuid, key, host)) SaveErrors();
}

void AmplifierErrorBook::AddAmpSerial(const std::string& uuid, const std::string& serial,
                                      const std::string& host) {
    QLOG_INFO << "UUID " << Printable(uuid) << ", Serial: " << Printable(serial);
    if (Known(uuid, host) == nullptr) return;
    NoteCut(uuid, "serial", serial, ConnectedAmplifier::kMaxSerialBytes);
    Change(places_.find(uuid), [&](ConnectedAmplifier& amplifier) { amplifier.SetSerial(serial); });
}

void AmplifierErrorBook::AddAmpProductName(const std::string& uuid, const std::string& name,
                                           const std::string& host) {
    QLOG_INFO << "UUID " << Printable(uuid) << ", name: " << Printable(name);
    if (Known(uuid, host) == nullptr) return;
    NoteCut(uuid, "product name", name, ConnectedAmplifier::kMaxProductNameBytes);
    Change(places_.find(uuid), [&](ConnectedAmplifier& amplifier) { amplifier.SetProductName(name); });
}

void AmplifierErrorBook::RemoveConnectedAmplifier(const std::string& uuid) {
    auto found = places_.find(uuid);
    if (found == places_.end()) {
        QLOG_INFO << "Can not remove amplifier: " << Printable(uuid) << " does not exist";
        return;
    }
    Forget(found);
}

bool AmplifierErrorBook::AmplifierExists(const std::string& uuid) const { return places_.count(uuid) != 0; }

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
    auto found = places_.find(uuid);
    if (found == places_.end()) {
        QLOG_DEBUG << "Cannot remove error, amplifier not connected";
        return;
    }
    found->second.seen.event = ++events_;
    if (mostRecentError_ == found->second.amplifier->GetDisplayName() + " : " + key) ClearMostRecentError();
}

void AmplifierErrorBook::GetAmplifiers(AmplifierMap& out) const {
    out.clear();
    for (const auto& [uuid, place] : places_)
        out.emplace(uuid, std::make_shared<ConnectedAmplifier>(*place.amplifier));
}

void AmplifierErrorBook::SaveErrors() {
    AmplifierSnapshot lines;
    for (auto& [uuid, place] : places_) {
        if (!place.amplifier->HasLines()) continue;
        lines.push_back(place.amplifier);
        place.saving = true;
    }
    saver_(std::move(lines));
}

void AmplifierErrorBook::LoadErrors() {
    std::ifstream file(Common::UnitPath(kErrorFile), std::ios::binary);
    if (!file.is_open()) return;
    std::string text(kMaxBookBytes + 1, '\0');
    file.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(file.gcount()));
    if (text.size() > kMaxBookBytes) {
        // No book of the unit's is this long: the lines past the bound are not read.
        text.resize(text.rfind('\n', kMaxBookBytes - 1) + 1);
        QLOG_WARN << "Error book file is longer than " << kMaxBookBytes
                  << " bytes: only the lines within them are read";
    }
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields = SplitFields(line);
        if (!fields.empty()) lines.push_back(std::move(fields));
    }
    // Oldest first, so that every history ends up newest first, as written.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) LoadLine(*it);
}

void AmplifierErrorBook::LoadLine(const std::vector<std::string>& fields) {
    const std::string& uuid = fields.front();
    // Not seen in this run: an amplifier ranks by its newest entry, below any seen since.
    Place* place = Known(uuid, "", false);
    if (place == nullptr) return;
    const std::string key = fields.size() > 3 ? fields[3] : std::string();
    if (!AdmitsKey(*place, uuid, key)) return;
    if (fields.size() >= 6) {
        NoteCut(uuid, "product name", fields[1], ConnectedAmplifier::kMaxProductNameBytes);
        NoteCut(uuid, "serial", fields[2], ConnectedAmplifier::kMaxSerialBytes);
    }
    bool loaded = false;
    Change(places_.find(uuid), [&](ConnectedAmplifier& amplifier) { loaded = amplifier.LoadError(fields); });
    if (!loaded) return;
    boost::posix_time::ptime time;
    ParseErrorTimeText(fields[5], time);  // as LoadError read it
    boost::posix_time::ptime& newest = place->seen.newest;
    if (newest.is_not_a_date_time() || time > newest) newest = time;
}
