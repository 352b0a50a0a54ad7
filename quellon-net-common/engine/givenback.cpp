/*
 * Keeps the given-back subscriptions by SID, together with counters kept in step with them: all by
 * host, the unfailed by host, the failed by callback, plus the number being told to the service.
 * Add and Forget are the only places that change the counters, both choosing the map by the
 * entry's fixed `failed` flag. Set changes only the reason, and Renewed only the expiry. Expire
 * forgets entries whose time is up, and OldestOfTheMost picks the entry to give up first.
 */
#include "quellon-net-common/engine/givenback.h"

#include <iterator>

#include "quellon-net-common/engine/guardtools.h"

namespace qnet {

void GivenBackSubscriptions::Add(const std::string& sid, const std::string& host, const std::string& callback,
                                 Clock::time_point expiry, Why why, ServiceAddress service) {
    // `failed` is fixed here from the first reason. Set never changes it, so Forget counts down
    // the same map that Add counted up.
    const bool failed = why == Why::kUndeliverable || why == Why::kLetExpire;
    // emplace does not replace an existing SID, so a duplicate Add changes neither the entry nor
    // any counter.
    if (!entries_.emplace(sid, Entry{host, callback, expiry, Clock::now(), why, failed, std::move(service)})
             .second)
        return;
    ++from_[host];
    if (failed)
        ++failedTo_[callback];
    else
        ++othersFrom_[host];
}

const GivenBackSubscriptions::Why* GivenBackSubscriptions::Find(const std::string& sid) const {
    auto entry = entries_.find(sid);
    return entry != entries_.end() ? &entry->second.why : nullptr;
}

void GivenBackSubscriptions::Set(const std::string& sid, Why why) {
    auto entry = entries_.find(sid);
    // Once an entry is kTellingService it stays so. Because of that, telling_ is raised at most
    // once per entry, and Forget lowers it once.
    if (entry == entries_.end() || entry->second.why == Why::kTellingService) return;
    entry->second.why = why;
    if (why == Why::kTellingService) ++telling_;
}

void GivenBackSubscriptions::Renewed(const std::string& sid, Clock::time_point expiry) {
    auto entry = entries_.find(sid);
    if (entry != entries_.end()) entry->second.expiry = expiry;
}

void GivenBackSubscriptions::Forget(const std::string& sid) {
    auto entry = entries_.find(sid);
    if (entry == entries_.end()) return;
    // CountDown erases a key that reaches zero, so the maps hold only hosts and callbacks that
    // have entries.
    guard::CountDown(from_, entry->second.host);
    if (entry->second.failed)
        guard::CountDown(failedTo_, entry->second.callback);
    else
        guard::CountDown(othersFrom_, entry->second.host);
    if (entry->second.why == Why::kTellingService) --telling_;
    entries_.erase(entry);
}

// An expiry equal to `now` counts as past.
void GivenBackSubscriptions::Expire(Clock::time_point now) {
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        // The next iterator is taken before Forget erases the current entry. Erasing from a
        // std::map invalidates only the erased entry's iterator.
        auto next = std::next(entry);
        if (entry->second.expiry <= now) Forget(entry->first);
        entry = next;
    }
}

// The first pass keeps, for each host, its entry given back longest ago, skipping kTellingService
// entries. The second pass takes the host with the highest From count, which includes entries
// being told. With A holding 3 (oldest since t=5) and B holding 3 (oldest since t=2), B's oldest
// is returned. A host whose only entries are being told takes no part.
std::string GivenBackSubscriptions::OldestOfTheMost() const {
    std::map<std::string, const std::pair<const std::string, Entry>*> oldest;  // by host
    for (const auto& entry : entries_) {
        if (entry.second.why == Why::kTellingService) continue;
        auto& own = oldest[entry.second.host];
        // The stored pointers stay valid because entries_ is not changed during the call.
        if (own == nullptr || entry.second.since < own->second.since) own = &entry;
    }
    // Between hosts that hold as many, the one whose oldest is older.
    const std::pair<const std::string, Entry>* chosen = nullptr;
    for (const auto& [host, entry] : oldest) {
        if (chosen != nullptr) {
            const unsigned count = From(host), most = From(chosen->second.host);
            // On equal counts the chosen entry stays unless the new one is strictly older. With
            // equal `since` as well, the host that comes first in map order wins.
            if (count < most || (count == most && chosen->second.since <= entry->second.since)) continue;
        }
        chosen = entry;
    }
    return chosen != nullptr ? chosen->first : std::string();
}

const ServiceAddress* GivenBackSubscriptions::ServiceOf(const std::string& sid) const {
    auto entry = entries_.find(sid);
    return entry != entries_.end() ? &entry->second.service : nullptr;
}

bool GivenBackSubscriptions::Failed(const std::string& sid) const {
    auto entry = entries_.find(sid);
    return entry != entries_.end() && entry->second.failed;
}

const std::string* GivenBackSubscriptions::HostOf(const std::string& sid) const {
    auto entry = entries_.find(sid);
    return entry != entries_.end() ? &entry->second.host : nullptr;
}

// Zero for a host that holds none.
unsigned GivenBackSubscriptions::From(const std::string& host) const { return guard::CountOf(from_, host); }

unsigned GivenBackSubscriptions::OthersFrom(const std::string& host) const {
    return guard::CountOf(othersFrom_, host);
}

unsigned GivenBackSubscriptions::FailedTo(const std::string& callback) const {
    return guard::CountOf(failedTo_, callback);
}

}  // namespace qnet
