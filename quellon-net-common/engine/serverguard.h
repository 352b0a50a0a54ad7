// Bounds on what a context's HTTP server takes from any host (description
// reads, actions, subscriptions, event messages to the control points), so
// that no host can make the unit's memory or descriptors grow without end:
//  - a request body over kMaxRequestBody: the connection is closed at once,
//    before the rest is read;
//  - a new subscription beyond kMaxSubscriptionsPerHost of its host: refused
//    with 503. Beyond kMaxSubscriptions in all, the oldest subscription of
//    the host that holds the most yields its place to the new one, when the
//    new one's host holds none or at least two fewer; else the new one is
//    refused with 503. A subscription counts from its acceptance until it is
//    cancelled, refused on renewal, expires, or its events cannot be
//    delivered (a service watched by WatchEventDelivery);
//  - a subscription whose place was given back (yielded, cancelled or its
//    events could not be delivered) is kept by the service until it expires:
//    such subscriptions count, until then, against a bound of their own.
//    Those whose events could not be delivered count against
//    kMaxGivenBackPerCallback of their callback (host and port), so that a
//    subscriber whose callback answers never pays for another's; the others
//    against kMaxGivenBackPerHost of their host. Beyond either, new
//    subscriptions to that callback, or of that host, are refused with 503.
//    All count against kMaxGivenBack, beyond which the new subscriptions of
//    a host that holds any are refused with 503, and a host that holds none
//    still finds a place: its subscription gets a callback of the guard's
//    own after its subscriber's (servicerequests.h). The service tries it
//    once the subscriber's have failed, and the guard answers 412, with
//    which the service ends the subscription at once (it would keep one
//    whose first event failed until it expires, cancelled or not).
//    Each one given back beyond kMaxGivenBack all the same (from a place
//    held before) ends another: the oldest of the host that holds the most,
//    or itself while kMaxEnding are ending. The service is told (an
//    UNSUBSCRIBE of the guard's own, once its event messages are done); one
//    whose events failed counts on until it expires.
//    A subscription whose events could not be delivered keeps its SID: its
//    renewals are answered by the service, which sends it its later events.
//    A cancellation of it is answered by the guard (200), which refuses its
//    renewals from then on (412); the service is not told, since it would
//    keep it all the same (its first event failed), and lets it expire.
//    A cancellation (UNSUBSCRIBE) that comes while an event message of its
//    subscription is on its way is answered at once (200), and the service is
//    told of it (a request of the guard's own, through the context's session)
//    once that message is done, failed or timed out: the service would keep
//    a subscription cancelled before its first event until the service ends.
//    Until then it counts as given back (a callback whose event messages wait
//    for a connection may so reach its bound for a while).
//    A yielded or cancelled subscription is refused on renewal (412), so that
//    its subscriber can subscribe anew;
//  - a request not read and answered within the request time limit of its
//    connection (silent, slow, or never reading its answer): the connection
//    is closed. The limit is guard::kRequestTimeLimit unless the guard is
//    made with another;
//  - a connection kept alive after an answer whose next request does not
//    start within the request time limit: it is closed, without a log line (an
//    idle client is no fault).
// Each refusal is logged, once per cause and then at most once per
// guard::kLogInterval with the number refused since.
// The subscriptions' places are serversubscriptions.h, the held
// cancellations heldcancellations.h: parts of the guard.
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
    // Given-back subscriptions that the service keeps until they expire
    // (about 1.2 KiB each).
    static constexpr unsigned kMaxGivenBackPerHost = 16;
    static constexpr unsigned kMaxGivenBackPerCallback = 16;
    static constexpr unsigned kMaxGivenBack = 1024;
    // Given-back subscriptions ended and not let go of yet by the service,
    // beyond kMaxGivenBack: past them the newest given back ends instead.
    static constexpr unsigned kMaxEnding = 64;

    explicit ServerGuard(std::chrono::seconds requestTimeLimit);
    ServerGuard(const ServerGuard&) = delete;
    ServerGuard& operator=(const ServerGuard&) = delete;

    // Guards the server from now on, until it is detached; the guard's own
    // requests to its services go out through `session`, the context's.
    void Attach(SoupServer* server, SoupSession* session);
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
