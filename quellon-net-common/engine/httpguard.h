// Bounds on the HTTP traffic of an engine's network contexts, in both
// directions, so that no host on the network can make the unit's memory,
// descriptors or connections grow without end, or starve the other hosts:
// what a context's server takes from any host is bounded by its ServerGuard
// (serverguard.h), what its session sends and fetches by its SessionGuard
// (sessionguard.h). A guard's rules are in its header.
//
// Engine thread only: attach and detach on it, and release the guard there.
#pragma once

#include <libgupnp/gupnp.h>

#include <chrono>
#include <vector>

#include "quellon-net-common/engine/guardtools.h"
#include "quellon-net-common/engine/serverguard.h"
#include "quellon-net-common/engine/sessionguard.h"

namespace qnet {

class HttpGuard {
public:
    static constexpr std::chrono::seconds kRequestTimeLimit = guard::kRequestTimeLimit;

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

private:
    ServerGuard server_;
    SessionGuard session_;
    std::vector<GUPnPContext*> contexts_;  // one reference each
};

}  // namespace qnet
