// Bounds on the HTTP traffic of an engine's network contexts, in both
// directions, so that no host on the network can make the unit's memory,
// descriptors or connections grow without end, or starve the other hosts.
//
// What a context's server takes from any host (description reads, actions,
// subscriptions, event messages to the control points):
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
//    is closed. The limit is kRequestTimeLimit unless the guard is made with
//    another;
//  - a connection kept alive after an answer whose next request does not
//    start within the request time limit: it is closed, without a log line (an
//    idle client is no fault).
// What a context's session sends and fetches (descriptions, service
// descriptions, actions, subscriptions; GUPnP's services send their event
// messages through a session of their own, which it does not expose):
//  - every request on a connection of its own, closed after the answer;
//  - only plain bodies: no Accept-Encoding goes out (the session has no
//    content decoder), and an answer with a Content-Encoding other than
//    identity is refused (the connection is closed and the request fails);
//  - an answer body over kMaxAnswerBody: the connection is closed and the
//    request fails;
//  - a request fails once the request time limit has passed since its
//    connection was made, and when it cannot connect within
//    kConnectTimeLimit;
//  - a description fetch (GET) whose answer has not started kSilenceLimit
//    after its connection was made fails while other requests wait for a
//    connection,
//    and its server gets none for the rest of kBudgetWindow: the session has
//    few connections (ten, two per server), and silent servers that keep
//    them for the whole time limit delay a good peer by minutes;
//  - each server (host and port: a host may serve several devices) may hold
//    the session's connections without giving a complete answer for
//    kHostTimeBudget within kBudgetWindow. Once it has spent that, its
//    requests fail as soon as they connect until the window ends, so that a
//    silent server gives the session's few connections back to the others at
//    once. Requests that were answered cost nothing: a server that answers is
//    never cut, however many devices it serves.
// Each refusal is logged, once per cause and then at most once per
// kLogInterval with the number refused since (RefusalLog).
//
// Engine thread only: attach and detach on it, and release the guard there.
#pragma once

#include <libgupnp/gupnp.h>
#include <libsoup/soup.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quellon-net-common/engine/refusallog.h"

namespace qnet {

class HttpGuard {
public:
    // Actions and event messages that real peers send stay far below these;
    // descriptions and service descriptions too (a few to some tens of KiB).
    static constexpr goffset kMaxRequestBody = 64 * 1024;
    static constexpr goffset kMaxAnswerBody = 256 * 1024;
    static constexpr unsigned kMaxSubscriptionsPerHost = 16;
    static constexpr unsigned kMaxSubscriptions = 128;
    static constexpr std::chrono::seconds kRequestTimeLimit{10};
    static constexpr std::chrono::seconds kConnectTimeLimit{15};
    static constexpr std::chrono::seconds kSilenceLimit{1};
    static constexpr std::chrono::seconds kHostTimeBudget{10};
    static constexpr std::chrono::seconds kBudgetWindow{60};
    static constexpr std::chrono::seconds kLogInterval{60};

    explicit HttpGuard(std::chrono::seconds requestTimeLimit = kRequestTimeLimit);
    // Detaches from every context still attached.
    ~HttpGuard();
    HttpGuard(const HttpGuard&) = delete;
    HttpGuard& operator=(const HttpGuard&) = delete;

    // Guards the context's server and session from now on; a context is
    // guarded once however often it is attached.
    void Attach(GUPnPContext* context);
    void Detach(GUPnPContext* context);

    // The places of the service's subscriptions whose events cannot be
    // delivered are given back, when the context is guarded.
    static void WatchEventDelivery(GUPnPContext* context, GUPnPService* service);

    // The counts and budgets, shared with the requests in flight (which
    // outlive the guard at worst as far as the library's objects do).
    struct State;

private:
    std::shared_ptr<State> state_;
    std::vector<GUPnPContext*> contexts_;  // one reference each
};

}  // namespace qnet
