// The server's side of a cancellation: a subscriber's UNSUBSCRIBE that comes
// while an event message of its subscription is on its way. A GUPnP service
// never lets go of a subscription cancelled before that message is done, so
// the server guard (serverguard.h) holds the cancellation back (paused) for
// kCancellationWaitMs at most. When the message is done by then, the service
// answers it as any; else the guard answers it (200), gives the
// subscription's place back, and tells the service once the message is done,
// failed or timed out, by an UNSUBSCRIBE of its own through the context's
// session. A cancellation of a subscription whose events could not be
// delivered, or of one answered by the guard already, is answered by the
// guard: the service, which would keep the first until it expires all the
// same, lets it expire, and is told of the second.
//
// Every change of a cancellation's state on its way is made here: the
// request's, the hold's, and those of its subscription among the given-back
// ones (GivenBackSubscriptions::Why: kCancelled, kTellingService, kLetExpire).
// The control point's own cancellations are ctrlpointcancellations.h.
//
// A part of the server guard. Engine thread only.
#pragma once

#include <libsoup/soup.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "quellon-net-common/engine/eventmessages.h"
#include "quellon-net-common/engine/servicerequests.h"

namespace qnet {

class HeldCancellation;
class ServerSubscriptions;

// What a request to the server carries for its cancellation.
struct CancellationRequest {
    bool answered = false;                 // by the guard; the service is told later
    std::weak_ptr<HeldCancellation> held;  // while it is held
};

// The held cancellations of one server guard, and the event messages on
// their way by subscription, as the engine thread's sessions send them
// (registered with WatchEventMessages).
class HeldCancellations final : public EventMessageListener {
public:
    static constexpr guint kCancellationWaitMs = 500;

    HeldCancellations() = default;
    HeldCancellations(const HeldCancellations&) = delete;
    HeldCancellations& operator=(const HeldCancellations&) = delete;

    // The headers of an UNSUBSCRIBE of `sid` came: answers it, holds it, or
    // leaves it to the service. `session` is the context's, for the
    // service's cancellation later.
    void Cancel(SoupServerMessage* msg, CancellationRequest& request,
                const std::shared_ptr<const ServiceSession>& session, const std::string& sid,
                const std::shared_ptr<ServerSubscriptions>& subscriptions);
    // A request ended (answered, or its connection closed): a cancellation
    // held ends with it. True when the guard answered it.
    static bool Ended(CancellationRequest& request);
    // An UNSUBSCRIBE of `sid` that the guard did not answer ended with
    // `status`.
    static void Finished(ServerSubscriptions& subscriptions, const std::string& sid, guint status);

    // Tells `service` of the end of the given-back subscription `sid` once
    // its event messages are done.
    void TellService(const std::string& sid, const ServiceAddress& service);

    void EventQueued(const std::string& sid) override { ++sending_[sid]; }
    void EventDone(const std::string& sid) override;

private:
    // Whether an event message of the subscription `sid` is on its way.
    bool Sending(const std::string& sid) const { return sending_.count(sid) != 0; }

    std::map<std::string, unsigned> sending_;                    // by SID: queued and not done
    std::multimap<std::string, std::function<void()>> waiting_;  // by SID: run once none is
};

}  // namespace qnet
