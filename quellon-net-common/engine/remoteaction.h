// One action request to a service of a device on the network, and its answer.
//
// Life of an action:
//  1. CtrlPoint::CreateAction makes it for an action that the service's
//     description names; the caller sets its input arguments.
//  2. CtrlPoint::InvokeAction sends it. From then on it belongs to the control
//     point: the caller neither changes nor reads it.
//  3. The answer, or the failure to send it, comes back through the
//     listeners' OnActionResponse, with the control point's lock held: the
//     result code says whether the device answered with success; a device's
//     refusal also carries its UPnP error code and description.
//
// An action keeps its device (and so its service and description) alive.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quellon-net-common/engine/remotedevice.h"

namespace qnet {

class RemoteAction {
public:
    RemoteAction(DeviceReference device, const RemoteService& service, const ActionDescription& description);
    RemoteAction(const RemoteAction&) = delete;
    RemoteAction& operator=(const RemoteAction&) = delete;

    const ActionDescription& GetActionDesc() const { return description_; }
    const RemoteService& GetService() const { return service_; }
    const DeviceReference& GetDevice() const { return device_; }

    // kFailure when the description names no input argument of that name.
    int SetArgumentValue(const std::string& name, const std::string& value);
    // Every input argument in the description's order with its value; one
    // that was never set goes out as an empty text.
    std::vector<std::pair<std::string, std::string>> GetInputArguments() const;

    // The device's refusal: its UPnP error code (0 when the request never got
    // an answer) and description. Set by the control point before it
    // delivers the answer.
    void SetError(int code, std::string description);
    int GetErrorCode() const { return errorCode_; }
    const std::string& GetErrorDescription() const { return errorDescription_; }

private:
    const DeviceReference device_;
    const RemoteService& service_;
    const ActionDescription& description_;
    std::vector<std::string> inputValues_;  // one per argument of the description; outputs stay empty
    int errorCode_ = 0;
    std::string errorDescription_;
};

using ActionReference = std::shared_ptr<RemoteAction>;

}  // namespace qnet
