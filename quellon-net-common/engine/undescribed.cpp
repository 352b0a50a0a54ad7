#include "quellon-net-common/engine/undescribed.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <utility>

#include "common/logger/log.h"
#include "quellon-net-common/engine/callbackguard.h"
#include "quellon-net-common/engine/enginesources.h"

QLOG_SOURCE("undescribed.cpp");

namespace qnet {

namespace {

// Texts from the network go into log lines as data.
std::string Shown(const std::string& text) { return qx::logger::Logger::convertNonPrintables(text); }

// A URL as the session's messages name it; empty when it is none.
std::string NormalUrl(const char* text) {
    GUri* uri = g_uri_parse(text, static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr);
    if (uri == nullptr) return "";
    gchar* normal = g_uri_to_string(uri);
    std::string url = normal != nullptr ? normal : "";
    g_free(normal);
    g_uri_unref(uri);
    return url;
}

std::string UrlOf(SoupMessage* msg) {
    gchar* text = g_uri_to_string(soup_message_get_uri(msg));
    std::string url = text != nullptr ? text : "";
    g_free(text);
    return url;
}

// "uuid:<uuid>::upnp:rootdevice" -> "<uuid>"; empty for another form.
std::string UuidOfUsn(const char* usn) {
    const std::string text = usn != nullptr ? usn : "";
    const std::string prefix = "uuid:";
    if (text.compare(0, prefix.size(), prefix) != 0) return "";
    return text.substr(prefix.size(), text.find("::") - prefix.size());
}

}  // namespace

std::chrono::seconds Backoff(std::chrono::seconds first, std::chrono::seconds longest, unsigned failed) {
    std::chrono::seconds wait = first;
    for (unsigned i = 0; i < failed && wait.count() > 0 && wait < longest; ++i) wait *= 2;
    return std::min(wait, longest);
}

UndescribedDevices::UndescribedDevices(GUPnPControlPoint* point, std::function<Waits()> waits,
                                       std::function<bool(const std::string&)> ignored, RefusalLog& lines)
    : point_(point),
      session_(gupnp_context_get_session(gupnp_control_point_get_context(point))),
      waits_(std::move(waits)),
      ignored_(std::move(ignored)),
      lines_(lines) {
    g_signal_connect(point_, "resource-available", G_CALLBACK(&UndescribedDevices::OnAvailable), this);
    g_signal_connect(point_, "resource-unavailable", G_CALLBACK(&UndescribedDevices::OnUnavailable), this);
    g_signal_connect(session_, "request-queued", G_CALLBACK(&UndescribedDevices::OnQueued), this);
    g_signal_connect(session_, "request-unqueued", G_CALLBACK(&UndescribedDevices::OnUnqueued), this);
}

UndescribedDevices::~UndescribedDevices() {
    g_signal_handlers_disconnect_by_data(point_, this);
    g_signal_handlers_disconnect_by_data(session_, this);
    for (auto& [uuid, device] : devices_) StopSource(device.refetch);
}

void UndescribedDevices::Described(const std::string& uuid) {
    auto device = devices_.find(uuid);
    if (device != devices_.end()) Forget(device);
}

void UndescribedDevices::Forget(std::map<std::string, Device>::iterator device) {
    StopSource(device->second.refetch);
    Unindex(device->second);
    devices_.erase(device);
}

void UndescribedDevices::Unindex(const Device& device) {
    for (const std::string& url : device.urls) {
        auto [first, last] = byUrl_.equal_range(url);
        for (auto entry = first; entry != last;)
            entry = entry->second == device.uuid ? byUrl_.erase(entry) : std::next(entry);
    }
}

void UndescribedDevices::OnAvailable(GSSDPResourceBrowser*, const char* usn, GList* locations,
                                     gpointer data) noexcept {
    Guarded("an announced device", [&] {
        auto* self = static_cast<UndescribedDevices*>(data);
        const std::string uuid = UuidOfUsn(usn);
        if (uuid.empty() || self->ignored_(uuid)) return;
        if (self->devices_.count(uuid) == 0 && self->devices_.size() >= kMaxDevices) {
            unsigned skipped = 0;
            if (self->lines_.Admit("undescribed devices", std::chrono::steady_clock::now(), skipped))
                QLOG_WARN << "UPnP device [" << Shown(uuid) << "] announced while " << kMaxDevices
                          << " others wait to be described: its description is not fetched again if it fails"
                          << (skipped > 0 ? " (" + std::to_string(skipped) + " more since the last such line)"
                                          : "");
            return;
        }
        Device& device = self->devices_[uuid];
        device.owner = self;
        device.uuid = uuid;
        device.usn = usn;
        self->Unindex(device);
        device.locations.clear();
        device.urls.clear();
        for (GList* item = locations; item != nullptr; item = item->next) {
            const char* location = static_cast<const char*>(item->data);
            device.locations.emplace_back(location != nullptr ? location : "");
            device.urls.push_back(NormalUrl(location));
            self->byUrl_.emplace(device.urls.back(), uuid);
        }
    });
}

void UndescribedDevices::OnUnavailable(GSSDPResourceBrowser*, const char* usn, gpointer data) noexcept {
    Guarded("a device gone", [&] { static_cast<UndescribedDevices*>(data)->Described(UuidOfUsn(usn)); });
}

UndescribedDevices::Device* UndescribedDevices::FetchedBy(SoupMessage* msg) {
    const char* method = soup_message_get_method(msg);
    if (method == nullptr || std::string(method) != "GET" || devices_.empty()) return nullptr;
    auto entry = byUrl_.find(UrlOf(msg));
    if (entry == byUrl_.end()) return nullptr;
    auto device = devices_.find(entry->second);
    return device != devices_.end() ? &device->second : nullptr;
}

void UndescribedDevices::OnQueued(SoupSession*, SoupMessage* msg, gpointer data) noexcept {
    Guarded("a description fetch", [&] {
        Device* device = static_cast<UndescribedDevices*>(data)->FetchedBy(msg);
        if (device == nullptr) return;
        // GUPnP tries again itself at first: no attempt of ours meanwhile.
        ++device->fetching;
        StopSource(device->refetch);
    });
}

void UndescribedDevices::OnUnqueued(SoupSession*, SoupMessage* msg, gpointer data) noexcept {
    Guarded("a finished description fetch", [&] {
        auto* self = static_cast<UndescribedDevices*>(data);
        Device* device = self->FetchedBy(msg);
        if (device == nullptr || device->fetching == 0) return;
        --device->fetching;
        // An answer makes a proxy, or GUPnP refuses the description itself.
        if (!SOUP_STATUS_IS_SUCCESSFUL(soup_message_get_status(msg))) self->Failed(*device, msg);
    });
}

void UndescribedDevices::Failed(Device& device, SoupMessage* msg) {
    const Waits waits = waits_();
    const std::chrono::seconds wait = Backoff(waits.first, waits.longest, device.failed);
    ++device.failed;
    StopSource(device.refetch);
    device.refetch = StartTimer(wait, &UndescribedDevices::OnRefetch, &device);
    unsigned skipped = 0;
    if (!lines_.Admit("description fetch", std::chrono::steady_clock::now(), skipped)) return;
    const guint status = msg != nullptr ? soup_message_get_status(msg) : SOUP_STATUS_NONE;
    QLOG_WARN << "The description of UPnP device [" << Shown(device.uuid) << "] at "
              << Shown(device.locations.empty() ? "" : device.locations.front()) << " could not be fetched ("
              << (status == SOUP_STATUS_NONE ? std::string("no answer")
                                             : std::to_string(status) + " " +
                                                   Shown(soup_message_get_reason_phrase(msg) != nullptr
                                                             ? soup_message_get_reason_phrase(msg)
                                                             : ""))
              << "): fetching it again in " << wait.count() << " s"
              << (skipped > 0 ? " (" + std::to_string(skipped) + " more since the last such line)" : "");
}

gboolean UndescribedDevices::OnRefetch(gpointer data) noexcept {
    auto* device = static_cast<Device*>(data);
    StopSource(device->refetch);
    Guarded("fetching a description again", [&] {
        UndescribedDevices* self = device->owner;
        if (device->fetching > 0) return;
        const std::string uuid = device->uuid, usn = device->usn;
        GList* locations = nullptr;
        for (const std::string& location : device->locations)
            locations = g_list_append(locations, g_strdup(location.c_str()));
        // GUPnP's own handler fetches the description as for a new device.
        g_signal_emit_by_name(self->point_, "resource-available", usn.c_str(), locations);
        g_list_free_full(locations, g_free);
        // A handler that fetched nothing leaves the device waiting for the next attempt.
        auto still = self->devices_.find(uuid);
        if (still != self->devices_.end() && still->second.fetching == 0 && still->second.refetch == nullptr)
            self->Failed(still->second, nullptr);
    });
    return G_SOURCE_REMOVE;
}

}  // namespace qnet
