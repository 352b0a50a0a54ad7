// What a control point knows of a device on the network: its description and
// the descriptions (SCPD) of its services, as plain data.
//
// A control point builds a RemoteDevice once it has read the device's
// description and fetched every service description, and from then on only
// shares it: the device and its services never change, so any thread may
// read them without a lock, and a reference (DeviceReference) may be kept
// and released anywhere. No GUPnP object is held here; the control point
// finds its own objects for a device by the device's UUID.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qnet {

class RemoteDevice;

struct ArgumentDescription {
    std::string name;
    bool input = true;  // false: an output argument
};

struct ActionDescription {
    std::string name;
    std::vector<ArgumentDescription> arguments;  // in the description's order
};

class RemoteService {
public:
    RemoteService(const RemoteDevice& device, std::string type, std::string id,
                  std::vector<ActionDescription> actions);
    RemoteService(const RemoteService&) = delete;
    RemoteService& operator=(const RemoteService&) = delete;

    const std::string& GetServiceType() const { return type_; }
    const std::string& GetServiceID() const { return id_; }
    // The device that offers the service.
    const RemoteDevice& GetDevice() const { return device_; }
    const std::vector<ActionDescription>& GetActions() const { return actions_; }
    // The action of that name (exact), or null.
    const ActionDescription* FindActionDesc(const std::string& name) const;

private:
    const RemoteDevice& device_;
    const std::string type_;
    const std::string id_;
    const std::vector<ActionDescription> actions_;
};

class RemoteDevice {
public:
    // `uuid` without the "uuid:" prefix; `host` the address that serves its
    // description, empty when not known.
    RemoteDevice(std::string uuid, std::string friendlyName, std::string type, std::string host = "");
    RemoteDevice(const RemoteDevice&) = delete;
    RemoteDevice& operator=(const RemoteDevice&) = delete;

    // Builds the device; only before it is shared.
    RemoteService& AddService(std::string type, std::string id, std::vector<ActionDescription> actions);

    const std::string& GetUUID() const { return uuid_; }
    const std::string& GetFriendlyName() const { return friendlyName_; }
    const std::string& GetType() const { return type_; }
    // The address its description was fetched from (the peer of that
    // connection, whatever name its URL gave): what tables shared by source
    // count the device against. Empty when not known.
    const std::string& GetHost() const { return host_; }
    // In the description's order.
    const std::vector<std::unique_ptr<RemoteService>>& GetServices() const { return services_; }
    // The first service of exactly that type, or null.
    const RemoteService* FindServiceByType(const std::string& type) const;

private:
    const std::string uuid_;
    const std::string friendlyName_;
    const std::string type_;
    const std::string host_;
    std::vector<std::unique_ptr<RemoteService>> services_;
};

// A shared, counted reference to a described device; empty when there is none.
using DeviceReference = std::shared_ptr<const RemoteDevice>;

}  // namespace qnet
