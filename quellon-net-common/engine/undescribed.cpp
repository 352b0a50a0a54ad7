/*
 * Tracks announced root devices until GUPnP makes a proxy of them, and announces a device to the
 * control point again after its description fetch fails. OnAvailable keeps or refreshes a Device
 * and indexes its normalised URLs in byUrl_. OnQueued and OnUnqueued match the session's GET
 * requests to devices through byUrl_ to count fetches under way and to note which hosts answer. A
 * failed fetch schedules OnRefetch, which re-emits "resource-available". devices_, byUrl_ and
 * hosts_ are kept in step by going through Forget and Unindex, and each pending timer holds a
 * pointer into a devices_ node, so Forget and the destructor stop it before that node goes.
 */
#include "quellon-net-common/engine/undescribed.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <utility>

#include "common/logger/log.h"
#include "quellon-net-common/engine/callbackguard.h"
#include "quellon-net-common/engine/enginesources.h"
#include "quellon-net-common/engine/guardtools.h"

QLOG_SOURCE("undescribed.cpp");

namespace qnet {

namespace {

// Texts from the network go into log lines as data.
std::string Shown(const std::string& text) { return qx::logger::Logger::convertNonPrintables(text); }

// A URL as the session's messages name it; empty when it is none.
std::string NormalUrl(const char* text) {
    // Parsing with the session's HTTP flags and printing again gives the same form UrlOf gets from
    // a message, so byUrl_ lookups match.
    GUri* uri = g_uri_parse(text, static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr);
    if (uri == nullptr) return "";
    gchar* normal = g_uri_to_string(uri);
    std::string url = normal != nullptr ? normal : "";
    g_free(normal);
    g_uri_unref(uri);
    return url;
}

using guard::CountDown;
using guard::CountOf;

// The key counted most, and its count; ("", 0) when there is none.
std::pair<std::string, size_t> MostOf(const std::map<std::string, size_t>& counts) {
    // On a tie max_element keeps the first, so the key that sorts lowest wins.
    auto most = std::max_element(counts.begin(), counts.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    if (most == counts.end()) return {};
    return {most->first, most->second};
}

// The host of a URL and its server ("host:port"); empty when it is none.
std::pair<std::string, std::string> HostOf(GUri* uri) {
    const char* host = uri != nullptr ? g_uri_get_host(uri) : nullptr;
    if (host == nullptr) return {};
    const int port = g_uri_get_port(uri);
    return {host, std::string(host) + ":" + std::to_string(port > 0 ? port : 80)};
}

std::string UrlOf(SoupMessage* msg) {
    // Same printing as NormalUrl, so the result is comparable with the keys of byUrl_.
    gchar* text = g_uri_to_string(soup_message_get_uri(msg));
    std::string url = text != nullptr ? text : "";
    g_free(text);
    return url;
}

// "uuid:<uuid>::upnp:rootdevice" -> "<uuid>"; empty for another form.
std::string UuidOfUsn(const char* usn) {
    const std::string text = usn != nullptr ? usn : "";
    const std::string prefix = "uuid:";
    // Example: "uuid:abc::upnp:rootdevice" has "::" at 8, giving substr(5, 3) = "abc". Without
    // "::", find gives npos and the rest after "uuid:" is kept.
    if (text.compare(0, prefix.size(), prefix) != 0) return "";
    return text.substr(prefix.size(), text.find("::") - prefix.size());
}

}  // namespace

std::chrono::seconds Backoff(std::chrono::seconds first, std::chrono::seconds longest, unsigned failed) {
    std::chrono::seconds wait = first;
    // Doubling stops once wait reaches longest or is zero, so a large `failed` cannot overflow.
    // Example: first 30, longest 600, failed 3 gives 240. failed 10 stops at 960, which min cuts
    // to 600.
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
    // These handlers are disconnected in the destructor by `this`, and the point and session
    // outlive this object.
    g_signal_connect(point_, "resource-available", G_CALLBACK(&UndescribedDevices::OnAvailable), this);
    g_signal_connect(point_, "resource-unavailable", G_CALLBACK(&UndescribedDevices::OnUnavailable), this);
    g_signal_connect(session_, "request-queued", G_CALLBACK(&UndescribedDevices::OnQueued), this);
    g_signal_connect(session_, "request-unqueued", G_CALLBACK(&UndescribedDevices::OnUnqueued), this);
}

UndescribedDevices::~UndescribedDevices() {
    g_signal_handlers_disconnect_by_data(point_, this);
    g_signal_handlers_disconnect_by_data(session_, this);
    // Each pending timer points at a Device in devices_, which dies with this object.
    for (auto& [uuid, device] : devices_) StopSource(device.refetch);
}

void UndescribedDevices::Described(const std::string& uuid) {
    auto device = devices_.find(uuid);
    if (device != devices_.end()) Forget(device);
}

// Stops the timer first, since its data is this map node.
void UndescribedDevices::Forget(std::map<std::string, Device>::iterator device) {
    StopSource(device->second.refetch);
    Unindex(device->second);
    auto host = hosts_.find(device->second.host);
    if (host != hosts_.end()) {
        // Gives back the counts taken when the device was kept and, if its fetch failed, by
        // TakeShare.
        CountDown(host->second.servers, device->second.server);
        if (device->second.failedBefore) {
            --host->second.failed;
            CountDown(host->second.failedBy, device->second.server);
        }
        // Erasing the host also drops its answered and lastAnswer record.
        if (--host->second.devices == 0) hosts_.erase(host);
    }
    devices_.erase(device);
}

std::map<std::string, UndescribedDevices::Device>::iterator UndescribedDevices::Oldest(
    const std::function<bool(const Device&)>& matches) {
    // Linear scan of at most kMaxDevices. The smallest `admitted` is the earliest kept.
    auto oldest = devices_.end();
    for (auto device = devices_.begin(); device != devices_.end(); ++device)
        if (matches(device->second) &&
            (oldest == devices_.end() || device->second.admitted < oldest->second.admitted))
            oldest = device;
    return oldest;
}

bool UndescribedDevices::Admit(const std::string& uuid, const std::string& host, const std::string& server) {
    // Each kept device has a host entry, so a full list has at least one host and `most` is never
    // end.
    if (devices_.size() < kMaxDevices) return true;
    auto held = hosts_.find(host);
    const size_t hostHolds = held != hosts_.end() ? held->second.devices : 0;
    auto most = std::max_element(hosts_.begin(), hosts_.end(), [](const auto& a, const auto& b) {
        return a.second.devices < b.second.devices;
    });
    auto yielding = devices_.end();
    // The +2 keeps the giver from ending below the taker. Hosts of 5 and 3 end as 4 and 4, while
    // with 4 and 3 they would only swap and could take back and forth. A host holding none takes
    // from any host holding two or more.
    if (most->second.devices >= hostHolds + 2) {
        const std::string& from = most->first;
        yielding = Oldest([&](const Device& device) { return device.host == from; });
    } else if (held != hosts_.end()) {
        // Otherwise the same rule applies between servers of the new device's own host.
        const auto [from, count] = MostOf(held->second.servers);
        if (count >= CountOf(held->second.servers, server) + 2)
            yielding = Oldest([&, from = from](const Device& device) { return device.server == from; });
    }
    if (yielding != devices_.end()) {
        Forget(yielding);
        return true;
    }
    unsigned skipped = 0;
    // Logging is rate-limited by the RefusalLog. `skipped` counts lines left out since the last
    // one.
    if (lines_.Admit("undescribed devices", std::chrono::steady_clock::now(), skipped))
        QLOG_WARN << "UPnP device [" << Shown(uuid) << "] announced while " << kMaxDevices
                  << " others wait to be described: its description is not fetched again if it fails"
                  << (skipped > 0 ? " (" + std::to_string(skipped) + " more since the last such line)" : "");
    return false;
}

bool UndescribedDevices::TakeShare(Device& device) {
    Host& host = hosts_[device.host];
    // Only devices that already failed, and only from the server with the most failures, give way,
    // on the same +2 terms as Admit.
    if (host.failed >= kMaxPerHost) {
        const auto [from, count] = MostOf(host.failedBy);
        auto yielding = count >= CountOf(host.failedBy, device.server) + 2
                            ? Oldest([&, from = from](const Device& other) {
                                  return other.failedBefore && other.server == from;
                              })
                            : devices_.end();
        if (yielding == devices_.end()) {
            unsigned skipped = 0;
            if (lines_.Admit("undescribed devices", std::chrono::steady_clock::now(), skipped))
                QLOG_WARN << "UPnP device [" << Shown(device.uuid)
                          << "]: its description could not be fetched while " << kMaxPerHost << " others of "
                          << Shown(device.host) << " wait to be fetched again: it is not fetched again"
                          << (skipped > 0 ? " (" + std::to_string(skipped) + " more since the last such line)"
                                          : "");
            return false;
        }
        Forget(yielding);
    }
    // Failed calls this only when failedBefore is false, so each device counts once in its host's
    // `failed`.
    device.failedBefore = true;
    ++host.failed;
    ++host.failedBy[device.server];
    return true;
}

void UndescribedDevices::Unindex(const Device& device) {
    for (const std::string& url : device.urls) {
        // Several devices may share a URL, so only this UUID's entries are erased.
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
        // USNs not of the "uuid:" form give an empty UUID and are not kept, nor are the engine's
        // own devices.
        if (uuid.empty() || self->ignored_(uuid)) return;
        // Only the first location decides host and server. Without locations both are empty and
        // such devices share one host entry.
        GUri* first = locations != nullptr ? g_uri_parse(static_cast<const char*>(locations->data),
                                                         static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr)
                                           : nullptr;
        const auto [host, server] = HostOf(first);
        if (first != nullptr) g_uri_unref(first);
        auto known = self->devices_.find(uuid);
        // Announced again from elsewhere: its place is taken anew.
        if (known != self->devices_.end() && known->second.server != server) self->Forget(known);
        // Holds for a new device and for one just forgotten for moving, which must find a place
        // again.
        if (self->devices_.count(uuid) == 0) {
            if (!self->Admit(uuid, host, server)) return;
            Device& added = self->devices_[uuid];
            added.host = host;
            added.server = server;
            // A counter that only grows orders devices for Oldest.
            added.admitted = ++self->admissions_;
            Host& holder = self->hosts_[host];
            ++holder.devices;
            ++holder.servers[server];
        }
        // A repeat announcement from the same server refreshes the fields in place. Old URLs are
        // unindexed before the lists are cleared, else byUrl_ would keep stale entries for this
        // UUID.
        Device& device = self->devices_[uuid];
        device.owner = self;
        device.uuid = uuid;
        // Kept as announced, for the re-emission in OnRefetch.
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
    // Description fetches are GETs. An empty list skips the URL printing.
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
        const guint status = soup_message_get_status(msg);
        // SOUP_STATUS_NONE means no HTTP answer came. Any status, an error too, marks the host
        // (without port) as answering.
        if (status != SOUP_STATUS_NONE) {
            auto host = self->hosts_.find(HostOf(soup_message_get_uri(msg)).first);
            if (host != self->hosts_.end()) {
                host->second.answered = true;
                host->second.lastAnswer = Clock::now();
            }
        }
        Device* device = self->FetchedBy(msg);
        // A fetch queued before the device was kept was never counted, so its end is ignored and
        // `fetching` does not go below zero.
        if (device == nullptr || device->fetching == 0) return;
        --device->fetching;
        // An answer makes a proxy, or GUPnP refuses the description itself.
        if (!SOUP_STATUS_IS_SUCCESSFUL(status)) self->Failed(*device, msg);
    });
}

void UndescribedDevices::Failed(Device& device, SoupMessage* msg) {
    // A device that gets no share is dropped and left to GUPnP's own tries. `device` is invalid
    // after Forget.
    if (!device.failedBefore && !TakeShare(device)) {
        Forget(devices_.find(device.uuid));
        return;
    }
    const Waits waits = waits_();
    const guint status = msg != nullptr ? soup_message_get_status(msg) : SOUP_STATUS_NONE;
    // Example: first 30, longest 600, attempts 2 gives 120. If its host answered 10 s ago, it is
    // cut to 60. On a first 404 it becomes 80.
    std::chrono::seconds wait = Backoff(waits.first, waits.longest, device.attempts);
    auto host = hosts_.find(device.host);
    if (host != hosts_.end() && host->second.answered &&
        Clock::now() - host->second.lastAnswer < kAnsweringHostWait)
        wait = std::min(wait, kAnsweringHostWait);
    // GUPnP's own tries come first (they stop this wait) and do not count;
    // the wait only stands in for them should one not come.
    if (status != SOUP_STATUS_NONE && ++device.libraryFailures < kLibraryTries) wait += kLibraryLongestRetry;
    StopSource(device.refetch);
    // The Device node stays put in the std::map until erased, and Forget stops this timer first.
    device.refetch = StartTimer(wait, &UndescribedDevices::OnRefetch, &device);
    unsigned skipped = 0;
    // Only the log line is rate-limited; the timer is already set.
    if (!lines_.Admit("description fetch", std::chrono::steady_clock::now(), skipped)) return;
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
    // Cleared first, so the check after the emission sees a timer only if one was set during it.
    StopSource(device->refetch);
    Guarded("fetching a description again", [&] {
        UndescribedDevices* self = device->owner;
        // A fetch under way ends in OnUnqueued, which schedules again if it fails.
        if (device->fetching > 0) return;
        ++device->attempts;
        device->libraryFailures = 0;
        // Copied because the emission runs OnAvailable and GUPnP's handler, which may forget the
        // device, so it is looked up again by UUID afterwards.
        const std::string uuid = device->uuid, usn = device->usn;
        GList* locations = nullptr;
        for (const std::string& location : device->locations)
            locations = g_list_append(locations, g_strdup(location.c_str()));
        // GUPnP's own handler fetches the description as for a new device.
        g_signal_emit_by_name(self->point_, "resource-available", usn.c_str(), locations);
        g_list_free_full(locations, g_free);
        // A handler that fetched nothing leaves the device waiting for the next attempt.
        auto still = self->devices_.find(uuid);
        // With no fetch started and no timer set, Failed with no message counts as "no answer".
        // attempts has grown, so the wait doubles.
        if (still != self->devices_.end() && still->second.fetching == 0 && still->second.refetch == nullptr)
            self->Failed(still->second, nullptr);
    });
    // Each attempt is one-shot; Failed starts the next timer.
    return G_SOURCE_REMOVE;
}

}  // namespace qnet
