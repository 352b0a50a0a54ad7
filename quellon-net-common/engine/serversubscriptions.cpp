#include "quellon-net-common/engine/serversubscriptions.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "quellon-net-common/engine/serverguard.h"

namespace qnet {

namespace {

using guard::CountOf;
using guard::IsMethod;
using guard::Shown;
using Clock = ServerSubscriptions::Clock;

// When a subscription that the answer grants ends: "TIMEOUT: Second-<n>"
// from now; a day for "infinite", a missing or an unreadable one.
std::chrono::steady_clock::time_point GrantedUntil(SoupServerMessage* msg) {
    std::chrono::seconds granted = std::chrono::hours(24);
    const char* timeout =
        soup_message_headers_get_one(soup_server_message_get_response_headers(msg), "TIMEOUT");
    if (timeout != nullptr && g_ascii_strncasecmp(timeout, "Second-", 7) == 0) {
        char* end = nullptr;
        const guint64 seconds = g_ascii_strtoull(timeout + 7, &end, 10);
        if (end != timeout + 7 && seconds > 0 && seconds < static_cast<guint64>(granted.count()))
            granted = std::chrono::seconds(seconds);
    }
    return Clock::now() + granted;
}

// A URL as the service names it when a delivery fails.
std::string NormalUrl(GUri* uri) {
    gchar* text = g_uri_to_string(uri);
    std::string url = text != nullptr ? text : "";
    g_free(text);
    return url;
}

// The URLs of a CALLBACK header: "<url>" one or more times.
std::vector<std::string> CallbacksOf(const char* header) {
    std::vector<std::string> urls;
    for (const char* at = header != nullptr ? std::strchr(header, '<') : nullptr; at != nullptr;
         at = std::strchr(at, '<')) {
        const char* end = std::strchr(++at, '>');
        if (end == nullptr) break;
        const std::string text(at, end);
        if (GUri* uri = g_uri_parse(text.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr)) {
            urls.push_back(NormalUrl(uri));
            g_uri_unref(uri);
        }
        at = end;
    }
    return urls;
}

// What the bound on given-back subscriptions counts them by: the host and
// port of the first of `urls` (as CallbacksOf gives them).
std::string CallbackKey(const std::vector<std::string>& urls) {
    GUri* uri = urls.empty() ? nullptr : g_uri_parse(urls.front().c_str(), G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr) return "";
    const char* host = g_uri_get_host(uri);
    const int port = g_uri_get_port(uri);
    std::string key = std::string(host != nullptr ? host : "") + ":" + std::to_string(port > 0 ? port : 80);
    g_uri_unref(uri);
    return key;
}

}  // namespace

bool ServerSubscriptions::Subscribing(SoupServerMessage* msg, const std::string& host) {
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    if (const char* sid = soup_message_headers_get_one(headers, "SID")) {
        // It yielded its place, or was cancelled: the subscriber learns it
        // and may subscribe anew. One whose events could not be delivered
        // is renewed as any.
        const Why* why = givenBack_.Find(sid);
        if (why != nullptr && *why != Why::kUndeliverable)
            soup_server_message_set_status(msg, SOUP_STATUS_PRECONDITION_FAILED, nullptr);
        return false;
    }
    const std::string callback = CallbackKey(CallbacksOf(soup_message_headers_get_one(headers, "CALLBACK")));
    const Place place = Reserve(host, callback);
    if (place == Place::kHeld) return true;
    // The service's handler does not run for a message with a status.
    soup_server_message_set_status(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, nullptr);
    RefuseSubscription(host, callback, place);
    return false;
}

bool ServerSubscriptions::Accepted(SoupServerMessage* msg, const std::string& host,
                                   const std::shared_ptr<const ServiceSession>& session) {
    const char* sid = soup_message_headers_get_one(soup_server_message_get_response_headers(msg), "SID");
    if (soup_server_message_get_status(msg) != SOUP_STATUS_OK || sid == nullptr ||
        subscriptions_.count(sid) != 0)
        return false;
    std::vector<std::string> callbacks =
        CallbacksOf(soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "CALLBACK"));
    const std::string callback = CallbackKey(callbacks);
    ServiceAddress service = ServiceAddress::Of(msg, session);
    subscriptions_[sid] = {host,     GrantedUntil(msg), Clock::now(), std::move(callbacks),
                           callback, std::move(service)};
    return true;
}

void ServerSubscriptions::Finished(SoupServerMessage* msg, const char* method, const std::string& sid) {
    const guint status = soup_server_message_get_status(msg);
    const Why* why = givenBack_.Find(sid);
    if (why != nullptr && *why == Why::kUndeliverable && IsMethod(method, "SUBSCRIBE") &&
        status == SOUP_STATUS_OK)
        givenBack_.Renewed(sid, GrantedUntil(msg));
    auto entry = subscriptions_.find(sid);
    if (entry == subscriptions_.end()) return;
    if (IsMethod(method, "SUBSCRIBE") && status == SOUP_STATUS_OK)
        entry->second.expiry = GrantedUntil(msg);
    else if (IsMethod(method, "UNSUBSCRIBE") || status == SOUP_STATUS_PRECONDITION_FAILED)
        Forget(entry);
}

bool ServerSubscriptions::Crowded() const { return givenBack_.Count() >= ServerGuard::kMaxGivenBack; }

// Its subscriber's callbacks failed: it holds its place no longer, and the
// service ends it at once (412). Not known yet (its acceptance may come
// after its first event): the service ends it all the same.
guint ServerSubscriptions::EventToOwnCallback(const std::string& sid) {
    auto entry = subscriptions_.find(sid);
    if (entry != subscriptions_.end()) Forget(entry);
    givenBack_.Forget(sid);
    return SOUP_STATUS_PRECONDITION_FAILED;
}

// Gives back the places of the subscriptions whose events could not be
// delivered to any of `callbacks`.
void ServerSubscriptions::DeliveryFailed(GList* failed) {
    std::vector<std::string> callbacks;
    for (GList* item = failed; item != nullptr; item = item->next)
        callbacks.push_back(NormalUrl(static_cast<GUri*>(item->data)));
    for (auto entry = subscriptions_.begin(); entry != subscriptions_.end();) {
        auto next = std::next(entry);
        const std::vector<std::string>& own = entry->second.callbacks;
        if (std::find_first_of(own.begin(), own.end(), callbacks.begin(), callbacks.end()) != own.end())
            Undeliverable(entry);
        entry = next;
    }
}

void ServerSubscriptions::Undeliverable(Entry entry) {
    const std::string host = entry->second.host;
    lines_.Refused("event delivery", [&](auto& line) {
        line << "gave back the subscription place of " << Shown(host.c_str())
             << ": its events could not be delivered";
    });
    Revoke(entry, Why::kUndeliverable);
}

bool ServerSubscriptions::GiveBack(const std::string& sid, Why why) {
    auto entry = subscriptions_.find(sid);
    if (entry == subscriptions_.end()) return false;
    Revoke(entry, why);
    return true;
}

void ServerSubscriptions::Forget(Entry entry) {
    Release(entry->second.host);
    subscriptions_.erase(entry);
}

// Gives the subscription's place back; the service ends it when it expires.
void ServerSubscriptions::Revoke(Entry entry, Why why) {
    const std::string sid = entry->first;
    givenBack_.Add(sid, entry->second.host, entry->second.callback, entry->second.expiry, why,
                   std::move(entry->second.service));
    Forget(entry);
    MakeRoom(sid);
}

// Past the given-back subscriptions that the unit keeps, one ends: the
// oldest of the host that holds the most, or the newest while
// ServerGuard::kMaxEnding are ending already. The service is told (once its
// event messages are done), which ends one whose events were delivered at
// once; one whose events failed it ends at its next event (the guard's own
// callback refuses it with 412: the newest is on its way there) or when it
// expires. Until then it counts among the given-back ones, and its
// subscriber's renewals are refused.
void ServerSubscriptions::MakeRoom(const std::string& newest) {
    if (givenBack_.Count() - givenBack_.Telling() <= ServerGuard::kMaxGivenBack) return;
    const std::string sid =
        givenBack_.Telling() < ServerGuard::kMaxEnding ? givenBack_.OldestOfTheMost() : newest;
    const ServiceAddress* service = givenBack_.ServiceOf(sid);
    if (service == nullptr) return;
    const std::string host = Shown(givenBack_.HostOf(sid)->c_str());
    lines_.Refused("ended given-back subscriptions", [&](auto& line) {
        line << "ended a given-back subscription of " << host << ": the unit keeps "
             << ServerGuard::kMaxGivenBack << " already";
    });
    givenBack_.Set(sid, Why::kTellingService);
    end_(sid, *service);
}

// When the unit holds all it may, the oldest subscription of the host that
// holds the most yields its place, to a host that holds none or at least two
// fewer: whoever renews never keeps a newcomer out, and a host that floods
// only ever takes places from itself or its equals.
bool ServerSubscriptions::Yield(const std::string& to) {
    std::map<std::string, Entry> oldest;  // by host
    for (auto entry = subscriptions_.begin(); entry != subscriptions_.end(); ++entry) {
        auto& own = oldest[entry->second.host];
        if (own == Entry() || entry->second.since < own->second.since) own = entry;
    }
    auto most = oldest.end();
    for (auto host = oldest.begin(); host != oldest.end(); ++host)
        if (most == oldest.end() || CountOf(taken_, host->first) > CountOf(taken_, most->first)) most = host;
    if (most == oldest.end()) return false;
    const unsigned newcomer = CountOf(taken_, to);
    if (newcomer != 0 && CountOf(taken_, most->first) < newcomer + 2) return false;
    const std::string from = most->first;
    lines_.Refused("subscription yielded", [&](auto& line) {
        line << "the oldest subscription of " << Shown(from.c_str())
             << ", which holds the most, yielded its place to " << Shown(to.c_str()) << ": the unit holds "
             << ServerGuard::kMaxSubscriptions << " already";
    });
    Revoke(most->second, Why::kYielded);
    return true;
}

void ServerSubscriptions::Release(const std::string& host) {
    auto count = taken_.find(host);
    if (count == taken_.end()) return;
    if (--count->second == 0) taken_.erase(count);
    --takenInAll_;
}

void ServerSubscriptions::Expire(Clock::time_point now) {
    for (auto entry = subscriptions_.begin(); entry != subscriptions_.end();) {
        auto next = std::next(entry);
        if (entry->second.expiry <= now) Forget(entry);
        entry = next;
    }
    givenBack_.Expire(now);
}

// Holds a place for a new subscription of the host to `callback` (its
// CallbackKey), unless the host or the unit holds all it may, or the host or
// the callback has given back all it may. Past the given-back subscriptions
// the unit may keep, a host that holds none of them still finds a place.
ServerSubscriptions::Place ServerSubscriptions::Reserve(const std::string& host,
                                                        const std::string& callback) {
    Expire(Clock::now());
    if (givenBack_.FailedTo(callback) >= ServerGuard::kMaxGivenBackPerCallback)
        return Place::kCallbackGaveBack;
    if (givenBack_.OthersFrom(host) >= ServerGuard::kMaxGivenBackPerHost) return Place::kHostGaveBack;
    if (CountOf(taken_, host) >= ServerGuard::kMaxSubscriptionsPerHost) return Place::kHostFull;
    if (givenBack_.Count() >= ServerGuard::kMaxGivenBack && givenBack_.From(host) != 0)
        return Place::kUnitGaveBack;
    if (takenInAll_ >= ServerGuard::kMaxSubscriptions && !Yield(host)) return Place::kUnitFull;
    ++taken_[host];
    ++takenInAll_;
    return Place::kHeld;
}

// Logs why a subscription of `host` to `callback` got no place.
void ServerSubscriptions::RefuseSubscription(const std::string& host, const std::string& callback,
                                             Place place) {
    const char* cause = place == Place::kHostFull           ? "subscriptions of a host"
                        : place == Place::kHostGaveBack     ? "given-back subscriptions of a host"
                        : place == Place::kCallbackGaveBack ? "undeliverable subscriptions of a callback"
                        : place == Place::kUnitGaveBack     ? "given-back subscriptions"
                                                            : "subscriptions";
    lines_.Refused(cause, [&](auto& line) {
        line << "refused a subscription from " << Shown(host.c_str()) << ": ";
        switch (place) {
            case Place::kHostFull:
                line << "that host holds " << ServerGuard::kMaxSubscriptionsPerHost << " already";
                break;
            case Place::kHostGaveBack:
                line << "that host has " << ServerGuard::kMaxGivenBackPerHost
                     << " yielded or cancelled subscriptions that have not expired yet";
                break;
            case Place::kCallbackGaveBack:
                line << "its callback " << Shown(callback.c_str()) << " has "
                     << ServerGuard::kMaxGivenBackPerCallback
                     << " subscriptions whose events could not be delivered that have not expired yet";
                break;
            case Place::kUnitGaveBack:
                line << "the unit has " << ServerGuard::kMaxGivenBack
                     << " given-back subscriptions that have not expired yet, " << givenBack_.From(host)
                     << " of them that host's";
                break;
            default:
                line << "the unit holds " << ServerGuard::kMaxSubscriptions
                     << " already, and none may yield to that host";
        }
    });
}

}  // namespace qnet
