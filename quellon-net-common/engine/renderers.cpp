/*
 * Keeps the set of renderer UUIDs under a mutex. OnDeviceAdded lists a device only when one of its
 * service types starts with the Product prefix, whatever version follows it. OnDeviceRemoved and
 * Contains drop or look up a UUID, and ServiceTypesOf collects the type strings a caller can pass
 * in.
 */
#include "quellon-net-common/engine/renderers.h"

#include "quellon-net-common/engine/resultcodes.h"

namespace qnet {

namespace {

// The service type without its version, up to and including the last ':'.
constexpr const char* kProductServiceAnyVersion = "urn:av-openhome-org:service:Product:";

bool OffersProductService(const std::vector<std::string>& serviceTypes) {
    // A prefix compare: "urn:av-openhome-org:service:Product:2" matches, while a type shorter than
    // the prefix never does.
    for (const std::string& type : serviceTypes)
        if (type.compare(0, std::char_traits<char>::length(kProductServiceAnyVersion), kProductServiceAnyVersion) == 0)
            return true;
    return false;
}

}  // namespace

int RendererList::OnDeviceAdded(const std::string& uuid, const std::vector<std::string>& serviceTypes) {
    if (!OffersProductService(serviceTypes)) return kFailure;
    std::lock_guard<std::mutex> guard(mutex_);
    // insert(...).second is false for a UUID already listed, so a duplicate add returns kFailure
    // and leaves the set as it was.
    return renderers_.insert(uuid).second ? kSuccess : kFailure;
}

void RendererList::OnDeviceRemoved(const std::string& uuid) {
    std::lock_guard<std::mutex> guard(mutex_);
    renderers_.erase(uuid);
}

bool RendererList::Contains(const std::string& uuid) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return renderers_.count(uuid) != 0;
}

std::vector<std::string> ServiceTypesOf(GUPnPDeviceInfo* device) {
    std::vector<std::string> types;
    GList* services = gupnp_device_info_list_services(device);
    for (GList* item = services; item != nullptr; item = item->next) {
        const char* type = gupnp_service_info_get_service_type(GUPNP_SERVICE_INFO(item->data));
        if (type != nullptr) types.emplace_back(type);
    }
    // Each type was copied into a std::string above, so the list and every service info in it can
    // be released here.
    g_list_free_full(services, g_object_unref);
    return types;
}

}  // namespace qnet
