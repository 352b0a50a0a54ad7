/*
 * Ties one ServerGuard and one SessionGuard to every GUPnP context attached, and holds a reference
 * on each context until it is detached or the guard goes. Attach and Detach keep contexts_ free of
 * duplicates, so each context gets one reference and one attach of its server and session.
 */
#include "quellon-net-common/engine/httpguard.h"

#include <algorithm>

#include "quellon-net-common/engine/eventconnections.h"
#include "quellon-net-common/engine/plainbodies.h"

namespace qnet {

HttpGuard::HttpGuard(std::chrono::seconds requestTimeLimit)
    : server_(requestTimeLimit), session_(requestTimeLimit) {
    // KeepBodiesPlain sets up its process-wide hooks only once, however many guards are built.
    KeepBodiesPlain();
    ShareEventConnections();
}

HttpGuard::~HttpGuard() {
    // Walks a copy, because Detach erases from contexts_ while the loop runs.
    for (GUPnPContext* context : std::vector<GUPnPContext*>(contexts_)) Detach(context);
}

void HttpGuard::WatchEventDelivery(GUPnPContext* context, GUPnPService* service) {
    ServerGuard::WatchEventDelivery(gupnp_context_get_server(context), service);
}

void HttpGuard::Attach(GUPnPContext* context) {
    if (std::find(contexts_.begin(), contexts_.end(), context) != contexts_.end()) return;
    contexts_.push_back(GUPNP_CONTEXT(g_object_ref(context)));
    server_.Attach(gupnp_context_get_server(context), gupnp_context_get_session(context));
    session_.Attach(gupnp_context_get_session(context));
}

void HttpGuard::Detach(GUPnPContext* context) {
    auto found = std::find(contexts_.begin(), contexts_.end(), context);
    if (found == contexts_.end()) return;
    server_.Detach(gupnp_context_get_server(context));
    session_.Detach(gupnp_context_get_session(context));
    contexts_.erase(found);
    g_object_unref(context);
}

}  // namespace qnet
