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
// The most lines' bytes one amplifier holds.
constexpr size_t kMostAmplifierBytes =
    AmplifierErrorBook::kMaxKeys * ConnectedAmplifier::kMaxEntries * kLongestLine;
static_assert(kMostAmplifierBytes * 4 <= AmplifierErrorBook::kMaxBookBytes);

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
    const bool arriving = !HasHistory(uuid);
    bool recorded = false;
    for (const auto& [name, value] : vars) {
        if (value == "1") {
            const auto [flag, first] = named.emplace(name, false);
            if (first) {
                flag->second = RecordOccurrence(uuid, name, host, arriving);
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
        if (AmplifierExists(uuid)) RemoveConnectedAmplifier(uuid, host);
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
            MakeRoom(UnbookedGivingWay(SourceOf(uuid, host), uuid),
                     std::to_string(kMaxUnbooked) + " devices without errors", uuid);
        }
        Place fresh;
        fresh.amplifier = std::make_shared<ConnectedAmplifier>(uuid);
        found = places_.emplace(uuid, std::move(fresh)).first;
    }
    // A device stays with the first host that published it, and a history
    // with the source it began under: a later host that claims the UUID gets
    // no hold of either.
    Place& place = found->second;
    if (!host.empty() && place.host.empty() && !place.amplifier->HasHistory()) place.host = host;
    // The file keeps no host: the one host that publishes a stored amplifier
    // in this run may remove it, as its own amplifier going away would; while
    // another claims it too, neither may.
    if (!host.empty() && place.stored) {
        if (place.publisher.empty())
            place.publisher = host;
        else if (place.publisher != host)
            place.claimedByOthers = true;
    }
    if (seenNow) place.seen.event = ++events_;
    return &place;
}

bool AmplifierErrorBook::Seen::operator<(const Seen& other) const {
    if (event != other.event) return event < other.event;
    // An amplifier without a readable entry ranks oldest.
    if (newest.is_not_a_date_time()) return !other.newest.is_not_a_date_time();
    return !other.newest.is_not_a_date_time() && newest < other.newest;
}

AmplifierErrorBook::Places::iterator AmplifierErrorBook::UnbookedGivingWay(const std::string& source,
                                                                           const std::string& newcomer) {
    // What each source holds of the devices without a history, besides the newcomer.
    std::map<std::string, size_t> held;
    for (const auto& [uuid, place] : places_)
        if (uuid != newcomer && !place.amplifier->HasHistory()) ++held[SourceOf(uuid, place.host)];
    const size_t ownHeld = held.count(source) != 0 ? held[source] : 0;
    const size_t most = MostHeld(held, source, {});
    // Taking from the source holding the most must leave the newcomer's
    // holding fewer than it did: else the newcomer's own source gives way.
    const bool fromOwn = ownHeld != 0 && ownHeld + 2 > most;
    return LeastRecentlySeen([&](const std::string& uuid, const Place& place) {
        if (uuid == newcomer || place.amplifier->HasHistory()) return false;
        const std::string from = SourceOf(uuid, place.host);
        return fromOwn ? from == source : from != source && held[from] == most;
    });
}

AmplifierErrorBook::Places::iterator AmplifierErrorBook::BookedGivingWay(Places::iterator newcomer,
                                                                         bool arriving, bool byBytes,
                                                                         const std::set<std::string>& leaving,
                                                                         bool& opensStored) {
    const std::string source = SourceOf(newcomer->first, newcomer->second.host);
    auto weight = [byBytes](const Place& place) {
        return byBytes ? place.amplifier->BookBytes() : size_t{1};
    };
    auto mayGo = [&](const std::string& uuid, const Place& place) {
        return uuid != newcomer->first && place.amplifier->HasHistory() && leaving.count(uuid) == 0;
    };
    // What each source holds of the bound besides the newcomer, and the
    // sources of stored histories (each its amplifier alone).
    std::map<std::string, size_t> held;
    std::set<std::string> stored;
    for (const auto& [uuid, place] : places_) {
        if (!mayGo(uuid, place)) continue;
        const std::string from = SourceOf(uuid, place.host);
        held[from] += weight(place);
        if (place.stored) stored.insert(from);
    }
    // The places of the newcomer's own source, or of another holding `most` and not skipped.
    auto own = [&](const std::string& uuid, const Place& place) {
        return mayGo(uuid, place) && SourceOf(uuid, place.host) == source;
    };
    auto holdingMost = [&](size_t most, const std::set<std::string>& skipped) {
        return [&, most](const std::string& uuid, const Place& place) {
            const std::string from = SourceOf(uuid, place.host);
            return mayGo(uuid, place) && from != source && skipped.count(from) == 0 && held[from] == most;
        };
    };
    const size_t ownHeld = held.count(source) != 0 ? held[source] : 0;
    // An amplifier that had a history before grows only into its own source's room.
    if (!arriving) return ownHeld != 0 ? LeastRecentlySeen(own) : places_.end();
    if (ownHeld != 0) {
        // A source holding more than the newcomer's does with it gives way; else its own.
        const size_t most = MostHeld(held, source, {});
        if (most <= ownHeld + weight(newcomer->second)) return LeastRecentlySeen(own);
        return LeastRecentlySeen(holdingMost(most, {}));
    }
    // A source holding nothing takes room among this run's histories, from
    // the source holding the most of them.
    const size_t most = MostHeld(held, source, stored);
    if (most != 0) return LeastRecentlySeen(holdingMost(most, stored));
    // A book of stored histories alone opens one place in a run for such
    // newcomers, which they then share.
    if (storedOpened_ || opensStored) return places_.end();
    opensStored = true;
    return LeastRecentlySeen(mayGo);
}

size_t AmplifierErrorBook::MostHeld(const std::map<std::string, size_t>& held, const std::string& source,
                                    const std::set<std::string>& skipped) {
    size_t most = 0;
    for (const auto& [from, count] : held)
        if (from != source && skipped.count(from) == 0) most = std::max(most, count);
    return most;
}

AmplifierErrorBook::Places::iterator AmplifierErrorBook::LeastRecentlySeen(
    const std::function<bool(const std::string& uuid, const Place& place)>& gives) {
    auto least = places_.end();
    for (auto it = places_.begin(); it != places_.end(); ++it)
        if (gives(it->first, it->second) && (least == places_.end() || it->second.seen < least->second.seen))
            least = it;
    return least;
}

bool AmplifierErrorBook::Change(Places::iterator place,
                                const std::function<void(ConnectedAmplifier&)>& change, bool arriving,
                                size_t mostGrowth) {
    Place& held = place->second;
    const bool booked = held.amplifier->HasHistory();
    // A change near a bound may be refused: the amplifier as it was stays at hand.
    const bool nearBound = (!booked && Booked() >= kMaxAmplifiers) || bookBytes_ + mostGrowth > kMaxBookBytes;
    const std::shared_ptr<ConnectedAmplifier> before = held.amplifier;
    const bool wasSaving = held.saving;
    if (held.saving || nearBound) {
        held.amplifier = std::make_shared<ConnectedAmplifier>(*before);
        held.saving = false;
    }
    bookBytes_ -= before->BookBytes();
    change(*held.amplifier);
    bookBytes_ += held.amplifier->BookBytes();
    if (!held.amplifier->HasHistory()) return true;

    // The places to give way, all found before any goes: a refused change lets none go.
    const std::string& uuid = place->first;
    const std::string places = std::to_string(kMaxAmplifiers) + " amplifiers with errors";
    const std::string bytes = std::to_string(kMaxBookBytes) + " bytes";
    std::vector<std::pair<Places::iterator, const std::string*>> plan;
    std::set<std::string> leaving;
    bool opensStored = false;
    size_t bookBytes = bookBytes_;
    const std::string* full = &places;
    auto planned = [&](Places::iterator way) {
        if (way == places_.end()) return false;
        plan.emplace_back(way, full);
        leaving.insert(way->first);
        bookBytes -= way->second.amplifier->BookBytes();
        return true;
    };
    bool fits = booked || Booked() <= kMaxAmplifiers ||
                planned(BookedGivingWay(place, arriving, false, leaving, opensStored));
    if (fits) full = &bytes;
    while (fits && bookBytes > kMaxBookBytes)
        fits = planned(BookedGivingWay(place, arriving, true, leaving, opensStored));
    if (!fits) {
        bookBytes_ -= held.amplifier->BookBytes();
        bookBytes_ += before->BookBytes();
        held.amplifier = before;
        held.saving = wasSaving;
        if (FirstTime("refused " + *full))
            QLOG_WARN << "Error book holds " << *full << ": " << Printable(uuid)
                      << " gets no room, since nothing its host holds or may take gives way"
                      << " (and so on, said once)";
        return false;
    }
    if (opensStored) storedOpened_ = true;
    for (const auto& [way, bound] : plan) MakeRoom(way, *bound, uuid);
    return true;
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
                                          const std::string& host, bool arriving) {
    QLOG_INFO << "UUID " << Printable(uuid) << ", " << Printable(key);
    Place* place = Known(uuid, host);
    if (place == nullptr || !AdmitsKey(*place, uuid, key)) return false;
    const boost::posix_time::ptime now = clock_();
    if (!Change(
            places_.find(uuid), [&](ConnectedAmplifier& amplifier) { amplifier.AddError(key, now); },
            arriving, kLongestLine))
        return false;
    SetMostRecentError(place->amplifier->GetDisplayName(), key);
    return true;
}

void AmplifierErrorBook::AddAmpError(const std::string& uuid, const std::string& key,
                                     const std::string& host) {
    if (RecordOccurrence(uuid, key, host, !HasHistory(uuid))) SaveErrors();
}

void AmplifierErrorBook::AddAmpSerial(const std::string& uuid, const std::string& serial,
                                      const std::string& host) {
    QLOG_INFO << "UUID " << Printable(uuid) << ", Serial: " << Printable(serial);
    if (Known(uuid, host) == nullptr) return;
    NoteCut(uuid, "serial", serial, ConnectedAmplifier::kMaxSerialBytes);
    Change(
        places_.find(uuid), [&](ConnectedAmplifier& amplifier) { amplifier.SetSerial(serial); }, false,
        kMostAmplifierBytes);
}

void AmplifierErrorBook::AddAmpProductName(const std::string& uuid, const std::string& name,
                                           const std::string& host) {
    QLOG_INFO << "UUID " << Printable(uuid) << ", name: " << Printable(name);
    if (Known(uuid, host) == nullptr) return;
    NoteCut(uuid, "product name", name, ConnectedAmplifier::kMaxProductNameBytes);
    Change(
        places_.find(uuid), [&](ConnectedAmplifier& amplifier) { amplifier.SetProductName(name); }, false,
        kMostAmplifierBytes);
}

void AmplifierErrorBook::RemoveConnectedAmplifier(const std::string& uuid, const std::string& host) {
    auto found = places_.find(uuid);
    if (found == places_.end()) {
        QLOG_INFO << "Can not remove amplifier: " << Printable(uuid) << " does not exist";
        return;
    }
    const Place& place = found->second;
    // Anyone may claim a UUID: a history goes only at the word of the source
    // it began under; a stored one, whose source the file does not keep, at
    // the word of its first publisher in this run.
    const bool fromOwner =
        place.stored ? !place.claimedByOthers && !place.publisher.empty() && place.publisher == host
                     : place.host == host;
    if (place.amplifier->HasHistory() && !fromOwner) {
        if (FirstTime("removal"))
            QLOG_WARN << "Error book keeps amplifier " << Printable(uuid) << ": its removal came from "
                      << (host.empty() ? "an unknown host" : Printable(host))
                      << (place.stored ? ", not the one host that published it since the book was read"
                                       : ", not the host its history began under")
                      << " (and so on, said once)";
        return;
    }
    Forget(found);
}

bool AmplifierErrorBook::AmplifierExists(const std::string& uuid) const { return places_.count(uuid) != 0; }

bool AmplifierErrorBook::HasHistory(const std::string& uuid) const {
    const auto found = places_.find(uuid);
    return found != places_.end() && found->second.amplifier->HasHistory();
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
    for (auto& [uuid, place] : places_) place.stored = place.amplifier->HasHistory();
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
    Change(
        places_.find(uuid), [&](ConnectedAmplifier& amplifier) { loaded = amplifier.LoadError(fields); },
        !place->amplifier->HasHistory(), kMostAmplifierBytes);
    if (!loaded) return;
    boost::posix_time::ptime time;
    ParseErrorTimeText(fields[5], time);  // as LoadError read it
    boost::posix_time::ptime& newest = place->seen.newest;
    if (newest.is_not_a_date_time() || time > newest) newest = time;
}
