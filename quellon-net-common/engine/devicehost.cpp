/*
 * Hosts one root device. Start runs the subclass's SetupServices, writes description.xml and one
 * scpd.xml per service under folder/subfolder, and only then records the folder.
 * OnContextAvailable then builds a GUPnP root device from those files for each context, routes its
 * actions to OnAction and announces it. mutex_ guards the services, folder and lease time, which
 * several threads use; publications_ is used only on the engine thread. Service URLs depend on
 * position: service i gets "<prefix>/service<i>", both in the description and in the path Start
 * writes its scpd.xml to.
 */
#include "quellon-net-common/engine/devicehost.h"

#include <filesystem>
#include <fstream>

#include "common/logger/log.h"
#include "quellon-net-common/engine/callbackguard.h"
#include "quellon-net-common/engine/enginethread.h"
#include "quellon-net-common/engine/glibtext.h"
#include "quellon-net-common/engine/httpguard.h"
#include "quellon-net-common/engine/maker.h"
#include "quellon-net-common/engine/resultcodes.h"

QLOG_SOURCE("devicehost.cpp");

namespace qnet {

namespace {

// Configured texts may hold anything: invalid UTF-8 is replaced, markup escaped.
std::string XmlText(const std::string& text) {
    // The text is made valid UTF-8 before it is escaped, because the escape expects UTF-8. For
    // example, "R&D <1>" becomes "R&amp;D &lt;1&gt;".
    return TakeText(g_markup_escape_text(ValidUtf8(text).c_str(), -1));
}

void AppendElement(std::string& xml, const char* name, const std::string& text) {
    xml += std::string("<") + name + ">" + XmlText(text) + "</" + name + ">\n";
}

bool WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::error_code error;
    // A directory error is kept rather than returned early; the write is still tried, and the
    // result is false if either step failed. trunc replaces a file left by an earlier start.
    std::filesystem::create_directories(path.parent_path(), error);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    return !error && file.good();
}

// For example, prefix "/device0" and index 2 give "/device0/service2".
std::string ServicePath(const std::string& urlPrefix, size_t index) {
    return urlPrefix + "/service" + std::to_string(index);
}

}  // namespace

DeviceDescription::DeviceDescription()
    : manufacturer(kDefaultManufacturer), manufacturerURL(kMakerWebAddress) {}

void Action::SetError(unsigned int code, const std::string& description) {
    errorCode_ = code;
    errorDescription_ = description;
}

std::string NewDeviceUuid() {
    gchar* uuid = g_uuid_string_random();
    std::string result(uuid);
    g_free(uuid);
    return result;
}

DeviceHost::DeviceHost(std::string deviceType, std::string friendlyName, std::string uuid)
    : type_(std::move(deviceType)),
      friendlyName_(std::move(friendlyName)),
      uuid_(uuid.empty() ? NewDeviceUuid() : std::move(uuid)) {}

DeviceHost::~DeviceHost() = default;

// Read only when a context is published, so a new value reaches contexts published after it.
void DeviceHost::SetLeaseTime(std::chrono::seconds leaseTime) {
    std::lock_guard<std::mutex> guard(mutex_);
    leaseTime_ = leaseTime;
}

std::chrono::seconds DeviceHost::GetLeaseTime() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return leaseTime_;
}

std::shared_ptr<Service> DeviceHost::FindServiceByType(const std::string& type) const {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& service : services_)
        if (service->GetServiceType() == type) return service;
    return nullptr;
}

std::vector<std::shared_ptr<Service>> DeviceHost::GetServices() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return services_;
}

int DeviceHost::AddService(std::shared_ptr<Service> service) {
    // Rejects a null service or an empty SCPD before taking the lock, then rejects a taken ID. IDs
    // must be unique because OnContextAvailable matches GUPnP's service objects to services by ID.
    if (!service || service->GetSCPDXML().empty()) return kFailure;
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& added : services_)
        if (added->GetServiceID() == service->GetServiceID()) return kFailure;
    services_.push_back(std::move(service));
    return kSuccess;
}

int DeviceHost::OnAction(Action& action) {
    action.SetError(401, "Invalid Action");
    return kFailure;
}

std::string DeviceHost::GetDescriptionXML(const std::string& urlPrefix) const {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
        "<specVersion><major>1</major><minor>0</minor></specVersion>\n"
        "<device>\n";
    AppendElement(xml, "deviceType", type_);
    AppendElement(xml, "friendlyName", friendlyName_);
    AppendElement(xml, "manufacturer", description_.manufacturer);
    AppendElement(xml, "manufacturerURL", description_.manufacturerURL);
    AppendElement(xml, "modelDescription", description_.modelDescription);
    AppendElement(xml, "modelName", description_.modelName);
    AppendElement(xml, "modelURL", description_.modelURL);
    AppendElement(xml, "UDN", "uuid:" + uuid_);
    xml += "<serviceList>\n";
    // The list is copied under the lock and the XML is built without it. Index i matches the i
    // that Start uses for the scpd.xml path.
    std::vector<std::shared_ptr<Service>> services = GetServices();
    for (size_t i = 0; i < services.size(); ++i) {
        const std::string path = ServicePath(urlPrefix, i);
        xml += "<service>\n";
        AppendElement(xml, "serviceType", services[i]->GetServiceType());
        AppendElement(xml, "serviceId", services[i]->GetServiceID());
        AppendElement(xml, "SCPDURL", path + "/scpd.xml");
        AppendElement(xml, "controlURL", path + "/control");
        AppendElement(xml, "eventSubURL", path + "/event");
        xml += "</service>\n";
    }
    xml += "</serviceList>\n</device>\n</root>\n";
    return xml;
}

int DeviceHost::Start(const std::shared_ptr<EngineThread>& engine, const std::string& folder,
                      const std::string& subfolder) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Clearing the services lets a restart's SetupServices add them again without AddService
        // refusing duplicate IDs. Clearing folder_ keeps a context offered in the meantime from
        // publishing half-written files.
        services_.clear();
        folder_.clear();
    }
    const int result = SetupServices();
    if (result != kSuccess) return result;

    // For example, folder "/var/q" and subfolder "device0" give /var/q/device0/description.xml
    // with URL prefix "/device0", and /var/q/device0/service0/scpd.xml to match SCPDURL
    // "/device0/service0/scpd.xml".
    const std::filesystem::path root = std::filesystem::path(folder) / subfolder;
    bool written = WriteFile(root / "description.xml", GetDescriptionXML("/" + subfolder));
    std::vector<std::shared_ptr<Service>> services = GetServices();
    for (size_t i = 0; i < services.size(); ++i)
        written = written &&
                  WriteFile(root / ("service" + std::to_string(i)) / "scpd.xml", services[i]->GetSCPDXML());
    if (!written) {
        QLOG_ERROR << "UPnP device '" << friendlyName_ << "': cannot write its descriptions into "
                   << root.string();
        return kFailure;
    }

    std::lock_guard<std::mutex> guard(mutex_);
    // Setting folder_ last, after every file is written, is what lets OnContextAvailable publish.
    // descriptionPath_ is relative to folder_, which is how GUPnP receives them.
    folder_ = folder;
    descriptionPath_ = subfolder + "/description.xml";
    for (const auto& service : services_) service->AttachEngine(engine);
    return kSuccess;
}

void DeviceHost::Stop() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Root devices already published stay until OnContextUnavailable withdraws them; clearing
    // folder_ only stops new ones.
    for (const auto& service : services_) service->DetachEngine();
    folder_.clear();
}

void DeviceHost::OnContextAvailable(GUPnPContext* context) {
    std::string folder, path;
    std::vector<std::shared_ptr<Service>> services;
    std::chrono::seconds leaseTime;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Does nothing while stopped, or when this context already has a publication, so offering
        // the same context twice publishes once. The values are copied so GUPnP runs without
        // mutex_ held.
        if (folder_.empty() || publications_.count(context) != 0) return;
        folder = folder_;
        path = descriptionPath_;
        services = services_;
        leaseTime = leaseTime_;
    }
    GError* error = nullptr;
    GUPnPRootDevice* root = gupnp_root_device_new(context, path.c_str(), folder.c_str(), &error);
    if (root == nullptr) {
        // Nothing is recorded for the context on failure, so a later offer of it tries again.
        QLOG_ERROR << "UPnP device '" << friendlyName_ << "' cannot be published on "
                   << gssdp_client_get_interface(GSSDP_CLIENT(context)) << ": " << error->message;
        g_error_free(error);
        return;
    }
    Publication& publication = publications_[context];
    publication.root = root;
    // GUPnP made one service object per service of the description; each
    // is matched to its service by ID, which the description holds once.
    GList* instances = gupnp_device_info_list_services(GUPNP_DEVICE_INFO(root));
    for (GList* item = instances; item != nullptr; item = item->next) {
        GUPnPServiceInfo* info = GUPNP_SERVICE_INFO(item->data);
        gchar* id = gupnp_service_info_get_id(info);
        for (const auto& service : services) {
            if (id == nullptr || service->GetServiceID() != id) continue;
            // Each route lives on the heap, so its address, which the signal handlers receive,
            // stays valid as routes grows.
            auto route = std::make_unique<ServiceRoute>(ServiceRoute{this, service, GUPNP_SERVICE(info)});
            // GUPnP refuses an action that no handler is connected for by its own name.
            for (const std::string& name : service->GetActionNames())
                g_signal_connect(route->instance, ("action-invoked::" + name).c_str(),
                                 G_CALLBACK(&DeviceHost::OnActionInvoked), route.get());
            service->AddInstance(route->instance);
            HttpGuard::WatchEventDelivery(context, route->instance);
            publication.routes.push_back(std::move(route));
            break;
        }
        g_free(id);
    }
    g_list_free_full(instances, g_object_unref);
    // For example, the default 1800 s becomes a max-age of 1800.
    gssdp_resource_group_set_max_age(gupnp_root_device_get_ssdp_resource_group(root),
                                     static_cast<guint>(leaseTime.count()));
    // Announced only after every action handler is connected.
    gupnp_root_device_set_available(root, TRUE);
}

void DeviceHost::OnContextUnavailable(GUPnPContext* context) {
    auto found = publications_.find(context);
    // An unknown context is ignored, whether it was never published, failed to publish or was
    // already withdrawn.
    if (found == publications_.end()) return;
    Withdraw(found->second);
    publications_.erase(found);
}

void DeviceHost::Withdraw(Publication& publication) {
    for (const auto& route : publication.routes) {
        // Handlers hold the raw route pointer, so they are disconnected before routes.clear()
        // destroys the routes.
        g_signal_handlers_disconnect_by_data(route->instance, route.get());
        route->service->RemoveInstance(route->instance);
    }
    publication.routes.clear();
    // Released while still available: GSSDP sends the byebyes at once when
    // its resource group goes, but drops them once it was made unavailable.
    g_object_unref(publication.root);
    publication.root = nullptr;
}

void DeviceHost::OnActionInvoked(GUPnPService*, GUPnPServiceAction* request, gpointer data) noexcept {
    // GUPnP waits for an answer to every action it hands over.
    const bool answered = Guarded("an action", false, [&] {
        auto* route = static_cast<ServiceRoute*>(data);
        Action action(gupnp_service_action_get_name(request), route->service->GetServiceType());
        int result = kFailure;
        try {
            result = route->host->OnAction(action);
        } catch (const std::exception& e) {
            QLOG_ERROR << "UPnP action '" << action.GetName() << "' failed: " << e.what();
        }
        if (action.HasError())
            gupnp_service_action_return_error(request, action.GetErrorCode(),
                                              action.GetErrorDescription().c_str());
        else if (result != kSuccess)
            gupnp_service_action_return_error(request, GUPNP_CONTROL_ERROR_ACTION_FAILED, "Action Failed");
        else
            gupnp_service_action_return_success(request);
        return true;
    });
    // Reached only when something escaped the body before it returned true; the fallback answer
    // keeps GUPnP from waiting forever.
    if (!answered)
        gupnp_service_action_return_error(request, GUPNP_CONTROL_ERROR_ACTION_FAILED, "Action Failed");
}

}  // namespace qnet
