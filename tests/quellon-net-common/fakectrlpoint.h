// A control point without a network, for tests of its listeners: the test
// plays the network. Callbacks go out exactly as the real control point sends
// them (through CtrlPoint's delivery: every listener, with the lock held);
// subscriptions and sent actions are recorded, and answered as the test says.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quellon-net-common/engine/ctrlpoint.h"

namespace qtest {

class FakeCtrlPoint : public qnet::CtrlPoint {
public:
    struct SubscribeCall {
        std::string uuid;
        std::string serviceId;
        bool cancel;
        bool lockHeld;  // whether the caller held the control point's lock
    };

    // Records the call; kFailure for the services named in failingServices.
    int Subscribe(const qnet::RemoteService& service, bool cancel) override;
    // Records the action; the test answers it with NotifyActionResponse.
    int InvokeAction(const qnet::ActionReference& action, void* userdata) override;

    using CtrlPoint::NotifyActionResponse;
    using CtrlPoint::NotifyDeviceAdded;
    using CtrlPoint::NotifyDeviceRemoved;
    using CtrlPoint::NotifyEvent;
    // An event of the device's service with that ID (exact).
    int NotifyEvent(const qnet::DeviceReference& device, const std::string& serviceId,
                    const qnet::EventVariables& vars);

    std::set<std::string> failingServices;  // service IDs
    std::vector<SubscribeCall> subscribes;
    std::vector<std::pair<qnet::ActionReference, void*>> invoked;
};

struct ServiceSpec {
    std::string type;
    std::string id;
    std::vector<qnet::ActionDescription> actions = {};
};

// A described device with these services, in this order.
qnet::DeviceReference MakeDevice(const std::string& uuid, const std::string& name,
                                 const std::vector<ServiceSpec>& services);

}  // namespace qtest
