// Bounds on what a context's HTTP session sends and fetches (descriptions,
// service descriptions, actions, subscriptions; GUPnP's services send their
// event messages through a session of their own, which it does not expose),
// so that no server on the network can make the unit's memory grow without
// end or starve the other servers:
//  - every request on a connection of its own, closed after the answer;
//  - only plain bodies: no Accept-Encoding goes out (the session has no
//    content decoder), and an answer with a Content-Encoding other than
//    identity is refused (the connection is closed and the request fails);
//  - an answer body over kMaxAnswerBody (plainbodies.h, every session of the
//    process): the connection is closed and the request fails;
//  - a request fails once the request time limit has passed since its
//    connection was made, and when it cannot connect within
//    kConnectTimeLimit;
//  - a description fetch (GET) of a server that has not answered within
//    kBudgetWindow, whose answer has not started kSilenceLimit after its
//    connection was made, fails while requests of other servers wait for a
//    connection, and its server gets none for kFirstSilenceBlock, doubled on
//    each further cut up to kBudgetWindow: the session has few connections
//    (ten, two per server), and silent servers that keep them for the whole
//    time limit delay a good peer by minutes, while a peer that is only slow
//    is asked again within seconds.
//    Each such cut doubles the server's wait for the next (up to the request
//    time limit; remembered for kSilenceMemory), so that a slow server is
//    answered in the end, and a server whose answer started within the
//    window is held to the request time limit only. A host's own devices
//    never count as others: a host with many slow devices is never cut for
//    silence. The control point fetches a failed description again
//    (gupnpctrlpoint.h), so no cut loses a device;
//  - each server (host and port: a host may serve several devices) may hold
//    the session's connections without giving a complete answer for
//    kHostTimeBudget within kBudgetWindow. Once it has spent that, its
//    requests fail as soon as they connect until the window ends, so that a
//    silent server gives the session's few connections back to the others at
//    once. Requests that were answered cost nothing: a server that answers is
//    never cut, however many devices it serves.
// Each refusal is logged, once per cause and then at most once per
// guard::kLogInterval with the number refused since.
//
// Engine thread only: attach and detach on it, and release the guard there.
#pragma once

#include <libsoup/soup.h>

#include <chrono>
#include <memory>

#include "quellon-net-common/engine/guardtools.h"

namespace qnet {

class SessionGuard {
public:
    static constexpr std::chrono::seconds kConnectTimeLimit{15};
    static constexpr std::chrono::seconds kSilenceLimit{1};
    static constexpr std::chrono::seconds kFirstSilenceBlock{10};
    static constexpr std::chrono::seconds kHostTimeBudget{10};
    static constexpr std::chrono::seconds kBudgetWindow{60};
    static constexpr std::chrono::seconds kSilenceMemory{600};

    explicit SessionGuard(std::chrono::seconds requestTimeLimit);
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;

    // Guards the session from now on, until it is detached.
    void Attach(SoupSession* session);
    void Detach(SoupSession* session);

    // The counts and budgets, shared with the requests in flight (which
    // outlive the guard at worst as far as the library's objects do).
    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace qnet
