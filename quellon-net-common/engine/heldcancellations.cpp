/*
 * Holds back a subscriber's UNSUBSCRIBE while event messages of its subscription are still being
 * sent, and tracks the state of subscriptions that were given back. Cancel pauses the message in a
 * HeldCancellation and queues its EventsDone in waiting_ under the SID. EventDone counts down
 * sending_ and, at zero, runs everything queued for that SID. When kCancellationWaitMs runs out
 * first, the subscriber is answered 200 here, and the service gets its own UNSUBSCRIBE once the
 * events are done. A given-back subscription moves from kUndeliverable to kLetExpire, and from
 * kCancelled through kTellingService until it is forgotten.
 */
#include "quellon-net-common/engine/heldcancellations.h"

#include <utility>
#include <vector>

#include "quellon-net-common/engine/callbackguard.h"
#include "quellon-net-common/engine/enginesources.h"
#include "quellon-net-common/engine/serversubscriptions.h"

namespace qnet {

namespace {

using Why = GivenBackSubscriptions::Why;

// Its subscriber cancelled `sid`: one whose events could not be delivered is
// let expire.
void SubscriberCancelled(GivenBackSubscriptions& givenBack, const std::string& sid) {
    // Only kUndeliverable changes; any other state, or a SID not given back, is left as it is.
    const Why* why = givenBack.Find(sid);
    if (why != nullptr && *why == Why::kUndeliverable) givenBack.Set(sid, Why::kLetExpire);
}

}  // namespace

// A cancellation (UNSUBSCRIBE) held back while an event message of its
// subscription is on its way.
class HeldCancellation {
public:
    HeldCancellation(std::weak_ptr<ServerSubscriptions> subscriptions, SoupServerMessage* msg,
                     CancellationRequest& request, std::string sid, ServiceAddress service)
        : subscriptions_(std::move(subscriptions)),
          msg_(SOUP_SERVER_MESSAGE(g_object_ref(msg))),
          request_(request),
          sid_(std::move(sid)),
          service_(std::move(service)) {
        // While paused, no answer goes out until it is unpaused; the reference taken above keeps
        // msg_ alive for that long.
        soup_server_message_pause(msg_);
        timer_ = AttachSource(g_timeout_source_new(HeldCancellations::kCancellationWaitMs), &OnWaited, this);
    }
    ~HeldCancellation() {
        StopSource(timer_);
        g_object_unref(msg_);
    }
    HeldCancellation(const HeldCancellation&) = delete;
    HeldCancellation& operator=(const HeldCancellation&) = delete;

    // If still held, the message goes on to the service as usual. If the timer already answered,
    // the service is told now, but only while the subscription is still kCancelled.
    void EventsDone() {
        StopSource(timer_);
        if (phase_ == Phase::kHeld) {
            phase_ = Phase::kOver;
            soup_server_message_unpause(msg_);  // on to the service
            return;
        }
        if (phase_ != Phase::kAnswered) return;
        phase_ = Phase::kOver;
        std::shared_ptr<ServerSubscriptions> subscriptions = subscriptions_.lock();
        if (!subscriptions) return;
        GivenBackSubscriptions& givenBack = subscriptions->givenBack();
        const Why* why = givenBack.Find(sid_);
        if (why == nullptr || *why != Why::kCancelled) return;
        givenBack.Set(sid_, Why::kTellingService);
        service_.Send("UNSUBSCRIBE", sid_);
    }
    // Its connection ended while it was held.
    void Ended() {
        // Any later EventsDone then finds kOver and does nothing; the waiting_ entry keeps this
        // object alive until EventDone runs it.
        if (phase_ != Phase::kHeld) return;
        phase_ = Phase::kOver;
        StopSource(timer_);
    }

private:
    enum class Phase { kHeld, kAnswered, kOver };

    static gboolean OnWaited(gpointer data) noexcept {
        return Guarded("a held cancellation", G_SOURCE_REMOVE, [&]() -> gboolean {
            static_cast<HeldCancellation*>(data)->Answer();
            return G_SOURCE_REMOVE;
        });
    }
    void Answer() {
        StopSource(timer_);
        if (phase_ != Phase::kHeld) return;
        // From here on, Ended reports the request as answered, and a later EventsDone tells the
        // service itself.
        phase_ = Phase::kAnswered;
        if (std::shared_ptr<ServerSubscriptions> subscriptions = subscriptions_.lock()) {
            if (!subscriptions->GiveBack(sid_, Why::kCancelled))
                SubscriberCancelled(subscriptions->givenBack(), sid_);  // its events failed while it was held
        }
        request_.answered = true;
        soup_server_message_set_status(msg_, SOUP_STATUS_OK, nullptr);
        soup_server_message_unpause(msg_);
    }

    std::weak_ptr<ServerSubscriptions> subscriptions_;
    SoupServerMessage* msg_;        // a reference
    CancellationRequest& request_;  // lives as long as msg_, which carries it
    const std::string sid_;
    const ServiceAddress service_;  // told once the event messages are done
    GSource* timer_ = nullptr;      // a reference, while held
    Phase phase_ = Phase::kHeld;
};

void HeldCancellations::Cancel(SoupServerMessage* msg, CancellationRequest& request,
                               const std::shared_ptr<const ServiceSession>& session, const std::string& sid,
                               const std::shared_ptr<ServerSubscriptions>& subscriptions) {
    GivenBackSubscriptions& givenBack = subscriptions->givenBack();
    if (const Why* why = givenBack.Find(sid)) {
        // A SID already given back is answered 200 here and never reaches the service. In
        // kTellingService the request is left untouched.
        if (*why == Why::kUndeliverable || *why == Why::kLetExpire || *why == Why::kCancelled) {
            SubscriberCancelled(givenBack, sid);
            soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
            request.answered = true;
        }
        return;
    }
    // With nothing in flight, an unknown SID or no service address, the request is left untouched
    // and is not held.
    if (!subscriptions->Holds(sid) || !Sending(sid)) return;
    ServiceAddress service = ServiceAddress::Of(msg, session);
    if (service.url.empty()) return;
    // The callback in waiting_ owns the only strong reference, so the held message lives until
    // EventDone runs it; request.held stays weak.
    auto held = std::make_shared<HeldCancellation>(subscriptions, msg, request, sid, std::move(service));
    request.held = held;
    waiting_.emplace(sid, [held] { held->EventsDone(); });
}

bool HeldCancellations::Ended(CancellationRequest& request) {
    // True once the timer has answered the subscriber itself.
    if (auto held = request.held.lock()) held->Ended();
    return request.answered;
}

void HeldCancellations::Finished(ServerSubscriptions& subscriptions, const std::string& sid, guint status) {
    GivenBackSubscriptions& givenBack = subscriptions.givenBack();
    // Any other outcome goes through SubscriberCancelled, so a subscription whose events failed is
    // let expire.
    const Why* why = givenBack.Find(sid);
    // The service lets go of one whose events failed only at its next event
    // or when it expires.
    if (why != nullptr && *why == Why::kTellingService && status == SOUP_STATUS_OK && !givenBack.Failed(sid))
        givenBack.Forget(sid);  // the service let go of it
    else
        SubscriberCancelled(givenBack, sid);  // held, and its events failed meanwhile
}

void HeldCancellations::TellService(const std::string& sid, const ServiceAddress& service) {
    auto tell = [sid, service] { service.Send("UNSUBSCRIBE", sid); };
    // With events in flight, the UNSUBSCRIBE waits for the last EventDone; otherwise it is sent at
    // once.
    if (Sending(sid))
        waiting_.emplace(sid, std::move(tell));
    else
        tell();
}

void HeldCancellations::EventDone(const std::string& sid) {
    auto queued = sending_.find(sid);
    // Example: with two events in flight the count is 2. The first call leaves 1 and returns; the
    // second reaches 0 and releases the waiters. A SID not in sending_ is ignored.
    if (queued == sending_.end() || --queued->second != 0) return;
    sending_.erase(queued);
    auto range = waiting_.equal_range(sid);
    // The callbacks are moved out and their range erased before any of them runs, so nothing a
    // callback adds to waiting_ is erased along with this range.
    std::vector<std::function<void()>> go;
    for (auto entry = range.first; entry != range.second; ++entry) go.push_back(std::move(entry->second));
    waiting_.erase(range.first, range.second);
    for (const auto& cancel : go) cancel();
}

}  // namespace qnet
