#include "quellon-net-common/engine/ignoreddevices.h"

#include <cstring>
#include <memory>

#include "common/logger/log.h"
#include "quellon-net-common/engine/enginelog.h"

namespace qnet {

namespace {

struct FreeText {
    void operator()(char* text) const { g_free(text); }
};
using OwnedText = std::unique_ptr<char, FreeText>;

bool IsValidHttpUrl(const char* url) {
    GUri* uri = g_uri_parse(url, G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr) return false;
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    const bool valid = scheme != nullptr && std::strcmp(scheme, "http") == 0 && host != nullptr && *host != '\0';
    g_uri_unref(uri);
    return valid;
}

// The first service of the device, or of a device embedded in it, whose
// description would not be fetched; null when there is none.
OwnedText FirstUnfetchedScpd(GUPnPDeviceInfo* device, ScpdUrlVerdict& verdict) {
    OwnedText found;
    GList* embedded = gupnp_device_info_list_devices(device);
    for (GList* item = embedded; item != nullptr && !found; item = item->next)
        found = FirstUnfetchedScpd(GUPNP_DEVICE_INFO(item->data), verdict);
    g_list_free_full(embedded, g_object_unref);

    GList* services = gupnp_device_info_list_services(device);
    for (GList* item = services; item != nullptr && !found; item = item->next) {
        OwnedText url(gupnp_service_info_get_scpd_url(GUPNP_SERVICE_INFO(item->data)));
        verdict = CheckScpdUrl(url.get());
        if (verdict != ScpdUrlVerdict::kFetch) found = url ? std::move(url) : OwnedText(g_strdup("(none)"));
    }
    g_list_free_full(services, g_object_unref);
    return found;
}

}  // namespace

ScpdUrlVerdict CheckScpdUrl(const char* url) {
    if (url == nullptr || !IsValidHttpUrl(url)) return ScpdUrlVerdict::kInvalidUrl;
    if (std::strstr(url, "empty.xml") != nullptr) return ScpdUrlVerdict::kIgnored;
    return ScpdUrlVerdict::kFetch;
}

bool IsIgnoredDevice(GUPnPDeviceInfo* root) {
    ScpdUrlVerdict verdict = ScpdUrlVerdict::kFetch;
    OwnedText url = FirstUnfetchedScpd(root, verdict);
    if (!url) return false;
    OwnedText name(gupnp_device_info_get_friendly_name(root));
    const char* udn = gupnp_device_info_get_udn(root);
    // The device's texts go into the line as data.
    auto shown = [](const char* text) { return qx::logger::Logger::convertNonPrintables(text != nullptr ? text : ""); };
    // The drop stands in for the library's failed fetch, which it logs at its
    // severe level: the line is the library's.
    LogEngineRecord("gupnp-control-point", G_LOG_LEVEL_CRITICAL,
                    "Ignoring UPnP device '" + shown(name.get()) + "' [" + shown(udn) + "]: service description " +
                        (verdict == ScpdUrlVerdict::kIgnored ? "not fetched from " : "at an invalid address ") +
                        shown(url.get()));
    return true;
}

}  // namespace qnet
