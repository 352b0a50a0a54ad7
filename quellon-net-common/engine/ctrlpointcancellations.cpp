/*
 * Tracks the UNSUBSCRIBE requests queued on watched libsoup sessions until each is written or
 * unqueued, so another thread can wait for them. Watch connects the queue and unqueue handlers to
 * a session. OnQueued adds a cancellation to the shared set and hooks its wrote-body signal.
 * OnWritten and OnUnqueued remove it through Done, which wakes WaitUntilSent. Every signal
 * connection holds its own heap-allocated shared_ptr to the state, freed by DropRef when the
 * connection goes.
 */
#include "quellon-net-common/engine/ctrlpointcancellations.h"

#include <cstring>

#include "quellon-net-common/engine/callbackguard.h"

namespace qnet {

namespace {

// Only requests whose HTTP method is UNSUBSCRIBE are tracked; OnQueued ignores every other
// request.
bool IsCancellation(SoupMessage* message) {
    return std::strcmp(soup_message_get_method(message), "UNSUBSCRIBE") == 0;
}

}  // namespace

CtrlPointCancellations::CtrlPointCancellations() : state_(std::make_shared<State>()) {}

void CtrlPointCancellations::State::Done(SoupMessage* message) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Whichever of wrote-body and request-unqueued comes first removes the message. The second
        // one finds nothing, returns here and wakes no waiter.
        if (outstanding.erase(message) == 0) return;
    }
    changed.notify_all();
}

gpointer CtrlPointCancellations::NewRef(const StateRef& state) { return new StateRef(state); }

void CtrlPointCancellations::DropRef(gpointer ref, GClosure*) noexcept { delete static_cast<StateRef*>(ref); }

void CtrlPointCancellations::Watch(SoupSession* session) {
    g_signal_connect_data(session, "request-queued", G_CALLBACK(&CtrlPointCancellations::OnQueued),
                          NewRef(state_), &CtrlPointCancellations::DropRef, GConnectFlags(0));
    g_signal_connect_data(session, "request-unqueued", G_CALLBACK(&CtrlPointCancellations::OnUnqueued),
                          NewRef(state_), &CtrlPointCancellations::DropRef, GConnectFlags(0));
}

void CtrlPointCancellations::OnQueued(SoupSession*, SoupMessage* message, gpointer ref) noexcept {
    if (!IsCancellation(message)) return;
    Guarded("a cancellation queued", [&] {
        const StateRef& state = *static_cast<StateRef*>(ref);
        {
            std::lock_guard<std::mutex> guard(state->mutex);
            state->outstanding.insert(message);
        }
        g_signal_connect_data(message, "wrote-body", G_CALLBACK(&CtrlPointCancellations::OnWritten),
                              NewRef(state), &CtrlPointCancellations::DropRef, GConnectFlags(0));
    });
}

// Runs for every request, not only cancellations; Done ignores a message that was never inserted.
void CtrlPointCancellations::OnUnqueued(SoupSession*, SoupMessage* message, gpointer ref) noexcept {
    Guarded("a request done", [&] { (*static_cast<StateRef*>(ref))->Done(message); });
}

void CtrlPointCancellations::OnWritten(SoupMessage* message, gpointer ref) noexcept {
    Guarded("a cancellation sent", [&] { (*static_cast<StateRef*>(ref))->Done(message); });
}

size_t CtrlPointCancellations::WaitUntilSent(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> wait(state_->mutex);
    // The predicate is checked before waiting, so an empty set returns 0 at once. For example,
    // with a limit of 500 ms and two cancellations that are never written, this returns 2 after
    // about 500 ms.
    state_->changed.wait_for(wait, limit, [this] { return state_->outstanding.empty(); });
    return state_->outstanding.size();
}

}  // namespace qnet
