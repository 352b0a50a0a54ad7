// The control point's listener for media devices: it keeps the list of
// renderers (RendererList) among the devices found and has nothing else to
// do. Listeners of the unit derive from it and end each callback with this
// one's step, whose result they return.
//
// It registers with its control point when it is made and leaves it when it
// goes. A derived class whose callbacks use members of its own calls
// StopListening() first in its destructor, so that no callback runs while
// those members go.
#pragma once

#include <memory>

#include "quellon-net-common/engine/ctrlpoint.h"
#include "quellon-net-common/engine/renderers.h"

namespace qnet {

class MediaController : public CtrlPointListener {
public:
    explicit MediaController(std::shared_ptr<CtrlPoint> ctrlPoint);
    ~MediaController() override;
    MediaController(const MediaController&) = delete;
    MediaController& operator=(const MediaController&) = delete;

    // Lists the device when it is a renderer: kSuccess, else kFailure (no
    // renderer, or listed already).
    int OnDeviceAdded(const DeviceReference& device) override;
    // Drops the device from the renderer list; kSuccess.
    int OnDeviceRemoved(const DeviceReference& device) override;
    // Nothing to do: kSuccess.
    int OnActionResponse(int result, const ActionReference& action, void* userdata) override;
    int OnEventNotify(const RemoteService& service, const EventVariables& vars) override;

protected:
    // Leaves the control point: returns once no callback into this listener
    // runs any more. Later calls do nothing.
    void StopListening();
    const std::shared_ptr<CtrlPoint>& GetCtrlPoint() const { return ctrlPoint_; }
    // The control point's lock, which guards the state of the listeners.
    CtrlPointLock& GetLock() const { return ctrlPoint_->GetLock(); }

private:
    const std::shared_ptr<CtrlPoint> ctrlPoint_;
    RendererList renderers_;
};

}  // namespace qnet
