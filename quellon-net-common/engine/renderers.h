// The renderers that a control point accepts: a device counts as a renderer
// when it offers the OpenHome Product service, in any version, whatever its
// device type. Each renderer is listed once, by UUID, until the control point
// reports it gone. The list subscribes to nothing: no part of the unit asks
// it to follow a renderer's audio/video services.
#pragma once

#include <libgupnp/gupnp.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qnet {

class RendererList {
public:
    // kSuccess when the device is listed now; kFailure when it is no
    // renderer or is listed already.
    int OnDeviceAdded(const std::string& uuid, const std::vector<std::string>& serviceTypes);
    // The device went away; a device that is not listed changes nothing.
    void OnDeviceRemoved(const std::string& uuid);
    bool Contains(const std::string& uuid) const;

private:
    mutable std::mutex mutex_;
    std::set<std::string> renderers_;  // guarded by mutex_
};

// The service types of a described device (not of its embedded devices).
// Engine thread.
std::vector<std::string> ServiceTypesOf(GUPnPDeviceInfo* device);

}  // namespace qnet
