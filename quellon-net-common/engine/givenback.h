// The subscriptions whose places the server guard (serverguard.h) gave back
// and that the service still keeps, until they expire or the service lets
// go of them: by SID, with why each was given back, counted for the bounds on
// them by the host that subscribed, and those whose events could not be
// delivered also by their callback (host and port), with where the guard's
// own requests reach their service. The server's subscriptions
// (serversubscriptions.h) add them and end them; the changes that a
// cancellation brings are the held cancellations' (heldcancellations.h).
//
// Engine thread only.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "quellon-net-common/engine/servicerequests.h"

namespace qnet {

class GivenBackSubscriptions {
public:
    using Clock = std::chrono::steady_clock;

    enum class Why {
        kYielded,         // to a newcomer: its renewals are refused
        kUndeliverable,   // its events could not be delivered: it keeps its SID and is renewed as any
        kLetExpire,       // undeliverable and cancelled: the service is never told, and lets it expire
        kCancelled,       // answered by the guard: the service is told once its event messages are done
        kTellingService,  // the guard's cancellation for the service is on its way: cancelled, or ended
    };

    // Keeps `sid` until `expiry`; nothing when it is kept already.
    void Add(const std::string& sid, const std::string& host, const std::string& callback,
             Clock::time_point expiry, Why why, ServiceAddress service);
    // Why `sid` was given back; null when it was not.
    const Why* Find(const std::string& sid) const;
    // Nothing when `sid` is not kept, or the service is being told already.
    void Set(const std::string& sid, Why why);
    void Renewed(const std::string& sid, Clock::time_point expiry);
    // The service let go of `sid`.
    void Forget(const std::string& sid);
    void Expire(Clock::time_point now);
    // The SID of the oldest entry, the service not being told of it, of the
    // host that holds the most; empty when there is none.
    std::string OldestOfTheMost() const;
    // Where the guard's requests reach the service of `sid`, and the host
    // that subscribed; null when it is not kept.
    const ServiceAddress* ServiceOf(const std::string& sid) const;
    const std::string* HostOf(const std::string& sid) const;

    // All that the service keeps, those it is being told of included.
    size_t Count() const { return entries_.size(); }
    size_t Telling() const { return telling_; }
    // Whether the events of `sid` failed.
    bool Failed(const std::string& sid) const;
    // The host's, of any kind.
    unsigned From(const std::string& host) const;
    // The host's whose events did not fail (yielded or cancelled).
    unsigned OthersFrom(const std::string& host) const;
    // Those to the callback whose events could not be delivered.
    unsigned FailedTo(const std::string& callback) const;

private:
    struct Entry {
        std::string host;      // that subscribed
        std::string callback;  // host and port of its first callback
        Clock::time_point expiry;
        Clock::time_point since;  // given back
        Why why;
        bool failed;  // its events could not be delivered: why never becomes one of the others
        ServiceAddress service;
    };
    std::map<std::string, Entry> entries_;        // by SID
    std::map<std::string, unsigned> from_;        // by host
    std::map<std::string, unsigned> othersFrom_;  // by host, those not failed
    std::map<std::string, unsigned> failedTo_;    // by callback, those failed
    size_t telling_ = 0;                          // kTellingService
};

}  // namespace qnet
