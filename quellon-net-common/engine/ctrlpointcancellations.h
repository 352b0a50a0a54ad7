// The control point's side: the cancellations (UNSUBSCRIBE requests) that an
// engine's control points have queued and that have not gone out yet. (The
// server's side, a subscriber's cancellation held while its event message is
// on its way, is heldcancellations.h; the server guard's own cancellations
// for the service go through the same sessions and are waited for too.)
//
// GUPnP queues a cancellation on its context's HTTP session and never waits
// for it; releasing the context drops whatever is still queued, and the peer
// then goes on sending events until the subscription's lease runs out. The
// engine watches the session of each of its contexts and, before it releases
// them, waits until every queued cancellation was written out or ended,
// within a limit: a peer that never answers does not hold the release up,
// since a written request counts as sent.
//
// Threads: Watch and the sessions' signals run on the engine thread;
// WaitUntilSent runs on any other thread. Copies share one state, which
// lives as long as any copy, session or request still reports to it.
#pragma once

#include <libsoup/soup.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>

namespace qnet {

class CtrlPointCancellations {
public:
    CtrlPointCancellations();

    // Engine thread: follows the cancellations queued on this session.
    void Watch(SoupSession* session);
    // Waits until no cancellation is outstanding, at most `limit`; returns
    // the number still outstanding then.
    size_t WaitUntilSent(std::chrono::milliseconds limit);

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;     // with mutex: a request was written or ended
        std::set<SoupMessage*> outstanding;  // guarded by mutex; queued, not yet written
        void Done(SoupMessage* message);
    };
    using StateRef = std::shared_ptr<State>;

    static void OnQueued(SoupSession* session, SoupMessage* message, gpointer state) noexcept;
    static void OnUnqueued(SoupSession* session, SoupMessage* message, gpointer state) noexcept;
    static void OnWritten(SoupMessage* message, gpointer state) noexcept;
    // Each handler holds its own reference on the state, dropped with it.
    static gpointer NewRef(const StateRef& state);
    static void DropRef(gpointer ref, GClosure*) noexcept;

    StateRef state_;
};

}  // namespace qnet
