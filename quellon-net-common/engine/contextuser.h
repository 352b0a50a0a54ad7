// Something that lives on every network context of an engine (UpnpEngine):
// a hosted device or a control point. GUPnP binds each of its device hosts
// and control points to one context, that is one interface address; the
// engine offers every interface that is up and follows them coming and going.
#pragma once

#include <libgupnp/gupnp.h>

namespace qnet {

class ContextUser {
public:
    virtual ~ContextUser() = default;
    // Engine thread: make what this user needs on the context (a root device,
    // a GUPnP control point). Called for each context that the engine offers
    // while the user is attached, including those up before it was attached.
    virtual void OnContextAvailable(GUPnPContext* context) = 0;
    // Engine thread: release everything made on the context. Called when the
    // context goes away, and for every context when the user is detached or
    // the engine stops.
    virtual void OnContextUnavailable(GUPnPContext* context) = 0;
};

}  // namespace qnet
