/*
 * Implements the network-free control point: subscribe and action calls only record their
 * arguments and return a result the test picks. Events are routed by service ID to the base
 * class's delivery, and MakeDevice builds devices with listed services for those events.
 */
#include "tests/quellon-net-common/fakectrlpoint.h"

#include <stdexcept>

#include "quellon-net-common/engine/resultcodes.h"

namespace qtest {

int FakeCtrlPoint::Subscribe(const qnet::RemoteService& service, bool cancel) {
    // Also records whether the caller held the control point's lock, so tests can check the
    // locking discipline of subscribe callers.
    subscribes.push_back(
        {service.GetDevice().GetUUID(), service.GetServiceID(), cancel, GetLock().IsHeldByThisThread()});
    // Only IDs the test put in failingServices are refused; every other subscribe or cancel
    // succeeds.
    return failingServices.count(service.GetServiceID()) != 0 ? qnet::kFailure : qnet::kSuccess;
}

int FakeCtrlPoint::InvokeAction(const qnet::ActionReference& action, void* userdata) {
    invoked.emplace_back(action, userdata);
    return qnet::kSuccess;
}

int FakeCtrlPoint::NotifyEvent(const qnet::DeviceReference& device, const std::string& serviceId,
                               const qnet::EventVariables& vars) {
    // The first service whose ID matches exactly gets the event, through the base NotifyEvent that
    // reaches every listener.
    for (const auto& service : device->GetServices())
        if (service->GetServiceID() == serviceId) return NotifyEvent(*service, vars);
    // A wrong ID is a test mistake, so it throws instead of silently sending nothing.
    throw std::invalid_argument("the device has no service " + serviceId);
}

qnet::DeviceReference MakeDevice(const std::string& uuid, const std::string& name,
                                 const std::vector<ServiceSpec>& services) {
    auto device =
        std::make_shared<qnet::RemoteDevice>(uuid, name, "urn:schemas-upnp-org:device:MediaRenderer:1");
    // Services are added in the order of `services`, so index 0 is the first spec.
    for (const ServiceSpec& service : services) device->AddService(service.type, service.id, service.actions);
    return device;
}

}  // namespace qtest
