/*
 * Publishes hand-written root device descriptions from a folder on each GUPnP context that becomes
 * available, and sends the named actions of their services to one handler. OnContextAvailable
 * creates a root device per description file, connects the action signals of every service and
 * keeps the roots and services it made. OnContextUnavailable undoes this by disconnecting and
 * releasing everything it kept. RawService, RawDevice and RawRoot build the description XML as
 * strings: service pieces go inside a device, and the device goes inside the root.
 */
#include "tests/quellon-net-common/rawdevices.h"

#include <iostream>

namespace qtest {

RawDevices::RawDevices(std::string folder, std::vector<std::string> descriptionFiles,
                       std::vector<std::string> actions, ActionHandler onAction)
    : folder_(std::move(folder)),
      files_(std::move(descriptionFiles)),
      actions_(std::move(actions)),
      onAction_(std::move(onAction)) {}

void RawDevices::OnContextAvailable(GUPnPContext* context) {
    // An empty onlyOn_ publishes on every context; otherwise a context whose host address differs
    // gets nothing.
    if (!onlyOn_.empty() && onlyOn_ != gssdp_client_get_host_ip(GSSDP_CLIENT(context))) return;
    for (const std::string& file : files_) {
        GError* error = nullptr;
        // A file that fails is logged and skipped, so the other files are still published on this
        // context.
        GUPnPRootDevice* root = gupnp_root_device_new(context, file.c_str(), folder_.c_str(), &error);
        if (root == nullptr) {
            std::cerr << "raw device " << file << " not published: " << error->message << std::endl;
            g_error_free(error);
            continue;
        }
        // The list itself is freed below, but the service objects are kept in services_ and
        // released in OnContextUnavailable.
        GList* services = gupnp_device_info_list_services(GUPNP_DEVICE_INFO(root));
        for (GList* item = services; item != nullptr; item = item->next) {
            // One detailed signal per named action, so only those names reach the handler; with no
            // actions, nothing is connected.
            for (const std::string& action : actions_)
                g_signal_connect(item->data, ("action-invoked::" + action).c_str(),
                                 G_CALLBACK(&RawDevices::OnActionInvoked), this);
            services_.push_back(GUPNP_SERVICE_INFO(item->data));
        }
        g_list_free(services);
        // Handlers are connected before the device is made available.
        gupnp_root_device_set_available(root, TRUE);
        roots_.push_back(root);
    }
}

void RawDevices::OnContextUnavailable(GUPnPContext*) {
    for (GUPnPServiceInfo* service : services_) {
        // Disconnects by this as data, so only this object's handlers go, before the reference is
        // dropped.
        g_signal_handlers_disconnect_by_data(service, this);
        g_object_unref(service);
    }
    services_.clear();
    for (GUPnPRootDevice* root : roots_) g_object_unref(root);
    roots_.clear();
}

// The static trampoline gets the object back from the data pointer given at connect time.
void RawDevices::OnActionInvoked(GUPnPService*, GUPnPServiceAction* action, gpointer self) {
    static_cast<RawDevices*>(self)->onAction_(action);
}

std::string RawService(const std::string& type, const std::string& scpdPath, const std::string& id) {
    // With no id, the ID comes from the path's hash, so one path gives one ID within a run;
    // control and event URLs are the path plus "/control" and "/event".
    const std::string serviceId =
        !id.empty() ? id
                    : "urn:test-example-com:serviceId:" + std::to_string(std::hash<std::string>()(scpdPath));
    return "<service><serviceType>" + type + "</serviceType><serviceId>" + serviceId +
           "</serviceId><SCPDURL>" + scpdPath + "</SCPDURL><controlURL>" + scpdPath +
           "/control</controlURL><eventSubURL>" + scpdPath + "/event</eventSubURL></service>";
}

std::string RawDevice(const std::string& udn, const std::string& services, const std::string& embedded,
                      const std::string& friendlyName) {
    std::string device =
        "<device><deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType><friendlyName>" +
        (friendlyName.empty() ? udn : friendlyName) + "</friendlyName><UDN>" + udn + "</UDN><serviceList>" +
        services + "</serviceList>";
    // Without embedded devices there is no deviceList element at all.
    if (!embedded.empty()) device += "<deviceList>" + embedded + "</deviceList>";
    return device + "</device>";
}

std::string RawRoot(const std::string& device) {
    return "<?xml version=\"1.0\"?><root "
           "xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
           "<minor>0</minor></specVersion>" +
           device + "</root>";
}

}  // namespace qtest
