/*
 * Builds a device's services in place, each one pointing back at the device that owns it, and
 * looks up actions and services by exact name or type, returning the first match of a linear scan.
 */
#include "quellon-net-common/engine/remotedevice.h"

namespace qnet {

RemoteService::RemoteService(const RemoteDevice& device, std::string type, std::string id,
                             std::vector<ActionDescription> actions)
    : device_(device), type_(std::move(type)), id_(std::move(id)), actions_(std::move(actions)) {}

const ActionDescription* RemoteService::FindActionDesc(const std::string& name) const {
    // Null when no action matches, so callers check the result before using it.
    for (const ActionDescription& action : actions_)
        if (action.name == name) return &action;
    return nullptr;
}

RemoteDevice::RemoteDevice(std::string uuid, std::string friendlyName, std::string type, std::string host)
    : uuid_(std::move(uuid)),
      friendlyName_(std::move(friendlyName)),
      type_(std::move(type)),
      host_(std::move(host)) {}

RemoteService& RemoteDevice::AddService(std::string type, std::string id,
                                        std::vector<ActionDescription> actions) {
    // Each service sits behind a unique_ptr, so the references that RemoteAction and callers keep
    // to it stay valid when the vector grows.
    services_.push_back(
        std::make_unique<RemoteService>(*this, std::move(type), std::move(id), std::move(actions)));
    return *services_.back();
}

const RemoteService* RemoteDevice::FindServiceByType(const std::string& type) const {
    for (const auto& service : services_)
        if (service->GetServiceType() == type) return service.get();
    return nullptr;
}

}  // namespace qnet
