// Something that lives on every network context of an engine (UpnpEngine):
// a hosted device or a control point. GUPnP binds each of its device hosts
// and control points to one context, that is one interface address; the
// engine offers every interface that is up and follows them coming and going.
#pragma once

#include <libgupnp/gupnp.h>

#include <string>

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
    // A device that the same engine hosts (its UUID, without "uuid:"): a
    // control point never reports it, so the unit does not follow itself.
    // Called on the thread that adds the device or the control point, before
    // the device is published. Devices ignore it.
    virtual void IgnoreUUID(const std::string& /*uuid*/) {}
};

}  // namespace qnet
