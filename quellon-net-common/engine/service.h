// One service of a device that this process hosts: its identity, its service
// description (SCPD) text, and the current values of its state variables.
//
// The values live here, as text, and go out as held: the initial event of a
// new subscriber carries every evented variable's current value, and
// SetStateVariable tells every subscriber of an evented variable. Outgoing
// values (events and query answers) are cleaned as the description's texts
// are: bytes that are not UTF-8 go out as U+FFFD, and GUPnP escapes markup.
//
// Threads: any thread may read and set variables (the service's own mutex
// guards the values). While its device is published, each network context
// has one GUPnP service object of this service; those are made, used and
// released on the engine thread only.
#pragma once

#include <libgupnp/gupnp.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qnet {

class EngineThread;

class Service : public std::enable_shared_from_this<Service> {
public:
    Service(std::string type, std::string id, std::string name);
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    const std::string& GetServiceType() const { return type_; }
    const std::string& GetServiceID() const { return id_; }
    const std::string& GetServiceName() const { return name_; }

    // Takes the service description; its actions and state table define what
    // the service accepts. kFailure when the text is not a service
    // description (the service keeps no part of it).
    int SetSCPDXML(const std::string& scpd);
    const std::string& GetSCPDXML() const { return scpd_; }
    // The action names of the description, in its order.
    const std::vector<std::string>& GetActionNames() const { return actionNames_; }

    // kFailure for a variable that the description does not have.
    int SetStateVariable(const std::string& name, const std::string& value);
    int GetStateVariableValue(const std::string& name, std::string& value) const;

    // Engine side, used by the hosting device. While an engine is attached,
    // changes of evented variables are handed to it for every instance.
    void AttachEngine(const std::shared_ptr<EngineThread>& engine);
    void DetachEngine();
    // Engine thread only: the GUPnP objects of this service, one per context.
    void AddInstance(GUPnPService* instance);
    void RemoveInstance(GUPnPService* instance);

private:
    struct StateVariable {
        std::string name;
        bool evented = false;
        std::string value;  // guarded by mutex_
    };

    static void OnQueryVariable(GUPnPService* instance, const char* variable, GValue* value,
                                gpointer self) noexcept;
    void NotifyInstances(const std::string& name, const std::string& value);

    const std::string type_;
    const std::string id_;
    const std::string name_;
    // Set by SetSCPDXML while the device sets its services up, before the
    // service is published; read only afterwards.
    std::string scpd_;
    std::vector<std::string> actionNames_;
    std::vector<StateVariable> variables_;
    std::map<std::string, size_t> variableIndex_;

    mutable std::mutex mutex_;
    std::weak_ptr<EngineThread> engine_;  // guarded by mutex_

    // Engine thread only; one reference each, released by the hosting device
    // before the service goes.
    std::vector<GUPnPService*> instances_;
};

}  // namespace qnet
