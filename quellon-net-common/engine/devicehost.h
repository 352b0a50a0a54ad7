// A root device that this process hosts: its description, its services and
// its answers to control requests. A subclass creates the services in
// SetupServices and may answer actions in OnAction.
//
// Life of a device in an engine (UpnpEngine):
//  1. The engine starts the device on the thread that starts the engine:
//     the services of an earlier start are dropped, SetupServices runs, and
//     the description and the service descriptions are written into the
//     engine's private folder. A failing SetupServices leaves the device
//     unpublished.
//  2. On the engine thread, for each network context, a GUPnP root device is
//     made from that description and announced; incoming actions reach
//     OnAction there.
//  3. When the engine stops or the device is removed, each root device says
//     byebye and is released on the engine thread.
//
// Every configured text entering the description (friendly name, UUID,
// model texts) is XML-escaped. A device built with an empty UUID gets a new
// random one ("8-4-4-4-12" lower-case hexadecimal digits).
#pragma once

#include <libgupnp/gupnp.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quellon-net-common/engine/contextuser.h"
#include "quellon-net-common/engine/service.h"

namespace qnet {

class EngineThread;

// Description fields besides type, friendly name and UUID.
struct DeviceDescription {
    std::string manufacturer;     // starts as kDefaultManufacturer
    std::string manufacturerURL;  // starts as kMakerWebAddress
    std::string modelDescription;
    std::string modelName;
    std::string modelURL;
    DeviceDescription();
};

// One control request that reached a hosted device.
class Action {
public:
    Action(std::string name, std::string serviceType)
        : name_(std::move(name)), serviceType_(std::move(serviceType)) {}
    const std::string& GetName() const { return name_; }
    const std::string& GetServiceType() const { return serviceType_; }
    // The UPnP error that the answer carries.
    void SetError(unsigned int code, const std::string& description);
    bool HasError() const { return errorCode_ != 0; }
    unsigned int GetErrorCode() const { return errorCode_; }
    const std::string& GetErrorDescription() const { return errorDescription_; }

private:
    std::string name_;
    std::string serviceType_;
    unsigned int errorCode_ = 0;
    std::string errorDescription_;
};

// A new random device UUID, "8-4-4-4-12" lower-case hexadecimal digits.
std::string NewDeviceUuid();

class DeviceHost : public ContextUser {
public:
    DeviceHost(std::string deviceType, std::string friendlyName, std::string uuid);
    ~DeviceHost() override;
    DeviceHost(const DeviceHost&) = delete;
    DeviceHost& operator=(const DeviceHost&) = delete;

    const std::string& GetType() const { return type_; }
    const std::string& GetFriendlyName() const { return friendlyName_; }
    const std::string& GetUUID() const { return uuid_; }

    // How long an announcement of the device stays valid for a control point
    // that hears no newer one (the SSDP max-age); the device re-announces
    // itself well within it. 1800 s unless set; a change applies from the
    // next start of the device.
    void SetLeaseTime(std::chrono::seconds leaseTime);
    std::chrono::seconds GetLeaseTime() const;

    // The first service of that type, or null.
    std::shared_ptr<Service> FindServiceByType(const std::string& type) const;
    std::vector<std::shared_ptr<Service>> GetServices() const;

    // The device description as published; `urlPrefix` is the path below
    // which the service URLs lie ("/device0").
    std::string GetDescriptionXML(const std::string& urlPrefix) const;

    // Used by the engine (steps 1 and 3 above). Start returns SetupServices'
    // result, or kFailure when the files cannot be written.
    int Start(const std::shared_ptr<EngineThread>& engine, const std::string& folder,
              const std::string& subfolder);
    void Stop();

    // ContextUser: engine thread.
    void OnContextAvailable(GUPnPContext* context) override;
    void OnContextUnavailable(GUPnPContext* context) override;

protected:
    // Creates, fills and adds the services; 0 on success.
    virtual int SetupServices() = 0;
    // Answers one action on the engine thread. This default refuses it with
    // UPnP error 401 "Invalid Action" and returns kFailure. Only actions that
    // the service description names get here; GUPnP refuses the others with
    // the same error.
    virtual int OnAction(Action& action);
    // kFailure when the service has no description or its ID is taken.
    int AddService(std::shared_ptr<Service> service);

    DeviceDescription description_;  // set by the subclass's constructor

private:
    // What one context holds of this device.
    struct ServiceRoute {
        DeviceHost* host;
        std::shared_ptr<Service> service;
        GUPnPService* instance;
    };
    struct Publication {
        GUPnPRootDevice* root = nullptr;
        std::vector<std::unique_ptr<ServiceRoute>> routes;
    };

    static void OnActionInvoked(GUPnPService* instance, GUPnPServiceAction* action, gpointer route) noexcept;
    void Withdraw(Publication& publication);

    const std::string type_;
    const std::string friendlyName_;
    const std::string uuid_;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Service>> services_;  // guarded by mutex_
    std::string folder_;                              // guarded by mutex_; empty while stopped
    std::string descriptionPath_;                     // guarded by mutex_; relative to folder_
    std::chrono::seconds leaseTime_{1800};            // guarded by mutex_

    std::map<GUPnPContext*, Publication> publications_;  // engine thread only
};

}  // namespace qnet
