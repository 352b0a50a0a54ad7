// Bounds on what a context's HTTP server takes from any host (description
// reads, actions, subscriptions, event messages to the control points), so
// that no host can make the unit's memory or descriptors grow without end:
//  - a request body over kMaxRequestBody: the connection is closed at once,
//    before the rest is read;
//  - a new subscription beyond kMaxSubscriptionsPerHost of its host: refused
//    with 503. Beyond kMaxSubscriptions in all, the oldest subscription
//    yields its place to the new one, as long as fewer than kMaxSubscriptions
//    places were given back and their subscriptions have not expired yet;
//    else the new one is refused with 503. A subscription counts from its
//    acceptance until it is cancelled, refused on renewal, expires, or its
//    events cannot be delivered (a service watched by WatchEventDelivery).
//    A cancellation (UNSUBSCRIBE) that comes while an event message of its
//    subscription is on its way is answered once that message is done, and
//    the subscription holds its place until then: the service would keep a
//    subscription cancelled before its first event until the service ends.
//    A subscription whose place was given back is refused on renewal (412),
//    so that its subscriber can subscribe anew;
//  - a request not read and answered within the request time limit of its
//    connection (silent, slow, or never reading its answer): the connection
//    is closed. The limit is guard::kRequestTimeLimit unless the guard is
//    made with another;
//  - a connection kept alive after an answer whose next request does not
//    start within the request time limit: it is closed, without a log line (an
//    idle client is no fault).
// Each refusal is logged, once per cause and then at most once per
// guard::kLogInterval with the number refused since.
//
// Engine thread only: attach and detach on it, and release the guard there.
#pragma once

#include <libgupnp/gupnp.h>
#include <libsoup/soup.h>

#include <chrono>
#include <memory>

#include "quellon-net-common/engine/guardtools.h"

namespace qnet {

class ServerGuard {
public:
    // Actions and event messages that real peers send stay far below this.
    static constexpr goffset kMaxRequestBody = 64 * 1024;
    static constexpr unsigned kMaxSubscriptionsPerHost = 16;
    static constexpr unsigned kMaxSubscriptions = 128;

    explicit ServerGuard(std::chrono::seconds requestTimeLimit);
    ServerGuard(const ServerGuard&) = delete;
    ServerGuard& operator=(const ServerGuard&) = delete;

    // Guards the server from now on, until it is detached.
    void Attach(SoupServer* server);
    void Detach(SoupServer* server);

    // The places of the service's subscriptions whose events cannot be
    // delivered are given back, when the server is guarded.
    static void WatchEventDelivery(SoupServer* server, GUPnPService* service);

    // The counts, shared with the requests in flight (which outlive the guard
    // at worst as far as the library's objects do).
    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace qnet
