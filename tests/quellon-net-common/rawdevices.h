// Root devices published from hand-written descriptions, for tests that need
// a device that this unit's device host would never describe: a service
// description at an "empty.xml" address, one that cannot be fetched, or a
// service that reads the arguments of its actions.
//
// Attach it to an engine like a control point (UpnpEngine::AddCtrlPoint): it
// publishes every description file on every context of the engine. The
// folder is served as the engines serve theirs, so a service description
// named by a description exists when its file is written there.
#pragma once

#include <libgupnp/gupnp.h>

#include <functional>
#include <string>
#include <vector>

#include "quellon-net-common/engine/contextuser.h"

namespace qtest {

class RawDevices : public qnet::ContextUser {
public:
    // Answers one action on the engine thread; it must return success or an
    // error on the action.
    using ActionHandler = std::function<void(GUPnPServiceAction* action)>;

    // The handler gets the actions of those names (GUPnP refuses the others).
    RawDevices(std::string folder, std::vector<std::string> descriptionFiles,
               std::vector<std::string> actions = {}, ActionHandler onAction = nullptr);
    // Publishes only on the contexts of this address; before it is attached.
    void PublishOnlyOn(std::string hostIp) { onlyOn_ = std::move(hostIp); }

    void OnContextAvailable(GUPnPContext* context) override;
    void OnContextUnavailable(GUPnPContext* context) override;

private:
    static void OnActionInvoked(GUPnPService* service, GUPnPServiceAction* action, gpointer self);

    const std::string folder_;
    const std::vector<std::string> files_;
    const std::vector<std::string> actions_;
    const ActionHandler onAction_;
    std::string onlyOn_;  // empty: every context
    // Engine thread only.
    std::vector<GUPnPRootDevice*> roots_;
    std::vector<GUPnPServiceInfo*> services_;
};

// Pieces of a device description. A service ID not given is made from the
// service description's path; a friendly name not given is the UDN.
std::string RawService(const std::string& type, const std::string& scpdPath, const std::string& id = "");
std::string RawDevice(const std::string& udn, const std::string& services, const std::string& embedded = "",
                      const std::string& friendlyName = "");
std::string RawRoot(const std::string& device);

}  // namespace qtest
