/*
 * Registers the listener with its control point when it is made and removes it when it goes,
 * keeping the renderer list in step with devices added and removed; action answers and events are
 * accepted with no work.
 */
#include "quellon-net-common/engine/mediacontroller.h"

#include "quellon-net-common/engine/resultcodes.h"

namespace qnet {

MediaController::MediaController(std::shared_ptr<CtrlPoint> ctrlPoint) : ctrlPoint_(std::move(ctrlPoint)) {
    ctrlPoint_->AddListener(this);
}

MediaController::~MediaController() { StopListening(); }

void MediaController::StopListening() { ctrlPoint_->RemoveListener(this); }

int MediaController::OnDeviceAdded(const DeviceReference& device) {
    std::vector<std::string> types;
    // The device's service types, in the order of its services, decide whether RendererList takes
    // it as a renderer.
    for (const auto& service : device->GetServices()) types.push_back(service->GetServiceType());
    return renderers_.OnDeviceAdded(device->GetUUID(), types);
}

int MediaController::OnDeviceRemoved(const DeviceReference& device) {
    renderers_.OnDeviceRemoved(device->GetUUID());
    return kSuccess;
}

int MediaController::OnActionResponse(int, const ActionReference&, void*) { return kSuccess; }

int MediaController::OnEventNotify(const RemoteService&, const EventVariables&) { return kSuccess; }

}  // namespace qnet
