// The server's side of subscriptions: the places that a context's server
// guard (serverguard.h, whose header states the rules) holds for its
// subscribers. A new subscription reserves a place by its host and callback
// when its headers come and holds it from its acceptance until it is
// cancelled, refused on renewal, expires, yields to a newcomer, or its events
// cannot be delivered; a place given back is kept, until the service lets go
// of its subscription, among the given-back ones (givenback.h); past those
// the unit keeps, the oldest of the host that holds the most is ended. The
// cancellations held while their event message is on its way are
// heldcancellations.h.
//
// A part of the server guard: its refusals are logged through the guard's
// lines, under the guard's name. Engine thread only.
#pragma once

#include <libsoup/soup.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quellon-net-common/engine/givenback.h"
#include "quellon-net-common/engine/guardtools.h"

namespace qnet {

class ServerSubscriptions {
public:
    using Clock = std::chrono::steady_clock;
    using Why = GivenBackSubscriptions::Why;

    // Tells the service of a given-back subscription that it ends, once its
    // event messages are done.
    using Ender = std::function<void(const std::string& sid, const ServiceAddress& service)>;

    ServerSubscriptions(guard::RefusalLines& lines, Ender end) : lines_(lines), end_(std::move(end)) {}
    ServerSubscriptions(const ServerSubscriptions&) = delete;
    ServerSubscriptions& operator=(const ServerSubscriptions&) = delete;

    // A SUBSCRIBE's headers came: a renewal of a subscription that yielded
    // its place or was cancelled is refused (412); a new subscription gets a
    // place or is refused (503). True when it holds a place; the caller
    // releases it (Release) unless Accepted takes it over.
    bool Subscribing(SoupServerMessage* msg, const std::string& host);
    void Release(const std::string& host);
    // A new subscription's request ended: true when the service accepted it
    // and it holds its host's place from now on. The guard's requests reach
    // its service through `session`.
    bool Accepted(SoupServerMessage* msg, const std::string& host,
                  const std::shared_ptr<const ServiceSession>& session);
    // A renewal's or a cancellation's request for `sid` ended.
    void Finished(SoupServerMessage* msg, const char* method, const std::string& sid);
    // Whether the unit keeps all the given-back subscriptions it may: a new
    // subscription then gets the guard's own callback after its
    // subscriber's (ServiceSession::AddOwnCallback).
    bool Crowded() const;
    // An event message of `sid` reached the guard's own callback: its
    // subscriber's failed. The status to answer it with (412), with which
    // the service ends it.
    guint EventToOwnCallback(const std::string& sid);
    // The service could not deliver events to `callbacks` (GUri*).
    void DeliveryFailed(GList* callbacks);

    // Whether `sid` holds a place.
    bool Holds(const std::string& sid) const { return subscriptions_.count(sid) != 0; }
    // Gives the place of `sid` back, for `why`; false when it holds none.
    bool GiveBack(const std::string& sid, Why why);
    GivenBackSubscriptions& givenBack() { return givenBack_; }

private:
    struct Subscription {
        std::string host;
        Clock::time_point expiry;
        Clock::time_point since;             // accepted
        std::vector<std::string> callbacks;  // as NormalUrl gives them
        std::string callback;                // CallbackKey of callbacks
        ServiceAddress service;
    };
    using Entry = std::map<std::string, Subscription>::iterator;
    enum class Place { kHeld, kHostFull, kHostGaveBack, kCallbackGaveBack, kUnitFull, kUnitGaveBack };

    void Forget(Entry entry);
    void Revoke(Entry entry, Why why);
    void Undeliverable(Entry entry);
    bool Yield(const std::string& to);
    void MakeRoom(const std::string& newest);
    void Expire(Clock::time_point now);
    Place Reserve(const std::string& host, const std::string& callback);
    void RefuseSubscription(const std::string& host, const std::string& callback, Place place);

    guard::RefusalLines& lines_;  // the guard's
    const Ender end_;
    std::map<std::string, Subscription> subscriptions_;  // by SID
    // They count against a bound of their own, since the service keeps each
    // until it expires.
    GivenBackSubscriptions givenBack_;
    std::map<std::string, unsigned> taken_;  // places by host: subscriptions and requests for one
    unsigned takenInAll_ = 0;
};

}  // namespace qnet
