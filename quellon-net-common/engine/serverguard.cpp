#include "quellon-net-common/engine/serverguard.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/logger/log.h"
#include "quellon-net-common/engine/callbackguard.h"
#include "quellon-net-common/engine/enginesources.h"
#include "quellon-net-common/engine/eventmessages.h"

QLOG_SOURCE("serverguard.cpp");

namespace qnet {

namespace {

using Clock = std::chrono::steady_clock;
using guard::CloseSocket;
using guard::IsMethod;
using guard::Shown;

const char* const kGuardKey = "quellon-server-guard";
const char* const kIdleKey = "quellon-http-idle";  // a connection's wait for its next request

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

}  // namespace

struct ServerGuard::State : std::enable_shared_from_this<ServerGuard::State> {
    struct Subscription {
        std::string host;
        Clock::time_point expiry;
        Clock::time_point since;             // accepted
        std::vector<std::string> callbacks;  // as NormalUrl gives them
    };

    guard::RefusalLines lines{qlogSourceFile};
    std::chrono::seconds requestTimeLimit{guard::kRequestTimeLimit};
    std::map<std::string, Subscription> subscriptions;  // by SID
    // Subscriptions whose place was given back, by SID, until the service
    // lets them expire: their renewals are refused, so the service's own
    // count stays within twice the limit.
    std::map<std::string, Clock::time_point> revoked;
    std::map<std::string, unsigned> held;  // by host: subscriptions and requests for one
    unsigned heldInAll = 0;
    std::shared_ptr<CancellationHold> cancellations = std::make_shared<CancellationHold>();
    bool watchingEvents = false;  // cancellations is registered for the engine thread

    void Forget(std::map<std::string, Subscription>::iterator entry) {
        Release(entry->second.host);
        subscriptions.erase(entry);
    }

    // Gives the subscription's place back; the service ends it when it expires.
    void Revoke(std::map<std::string, Subscription>::iterator entry) {
        revoked[entry->first] = entry->second.expiry;
        Forget(entry);
    }

    // Gives back the places of the subscriptions whose events could not be
    // delivered to any of `callbacks`.
    void DeliveryFailed(const std::vector<std::string>& callbacks) {
        for (auto entry = subscriptions.begin(); entry != subscriptions.end();) {
            auto next = std::next(entry);
            const std::vector<std::string>& own = entry->second.callbacks;
            if (std::find_first_of(own.begin(), own.end(), callbacks.begin(), callbacks.end()) != own.end()) {
                const std::string host = entry->second.host;
                lines.Refused("event delivery", [&](auto& line) {
                    line << "gave back the subscription place of " << Shown(host.c_str())
                         << ": its events could not be delivered";
                });
                Revoke(entry);
            }
            entry = next;
        }
    }

    // When the unit holds all it may, the oldest subscription yields its
    // place: whoever renews never keeps the newcomers out.
    bool Yield(const std::string& to) {
        if (subscriptions.empty() || revoked.size() >= kMaxSubscriptions) return false;
        auto oldest =
            std::min_element(subscriptions.begin(), subscriptions.end(),
                             [](const auto& a, const auto& b) { return a.second.since < b.second.since; });
        const std::string from = oldest->second.host;
        lines.Refused("subscription yielded", [&](auto& line) {
            line << "the oldest subscription, of " << Shown(from.c_str()) << ", yielded its place to "
                 << Shown(to.c_str()) << ": the unit holds " << kMaxSubscriptions << " already";
        });
        Revoke(oldest);
        return true;
    }

    void Release(const std::string& host) {
        auto count = held.find(host);
        if (count == held.end()) return;
        if (--count->second == 0) held.erase(count);
        --heldInAll;
    }

    enum class Place { kHeld, kHostFull, kUnitFull };
    // Holds a place for a new subscription of the host, unless its host or
    // the unit holds all it may.
    Place Reserve(const std::string& host) {
        const Clock::time_point now = Clock::now();
        for (auto entry = subscriptions.begin(); entry != subscriptions.end();) {
            auto next = std::next(entry);
            if (entry->second.expiry <= now) Forget(entry);
            entry = next;
        }
        for (auto entry = revoked.begin(); entry != revoked.end();)
            entry = entry->second <= now ? revoked.erase(entry) : std::next(entry);
        auto count = held.find(host);
        if (count != held.end() && count->second >= kMaxSubscriptionsPerHost) return Place::kHostFull;
        if (heldInAll >= kMaxSubscriptions && !Yield(host)) return Place::kUnitFull;
        ++held[host];
        ++heldInAll;
        return Place::kHeld;
    }
};

namespace {

// What the guard keeps of one request to a context's server.
struct ServerRequest {
    ServerRequest(ServerGuard::State& state, std::string from)
        : guard(state.weak_from_this()), host(std::move(from)), timeLimit(state.requestTimeLimit) {}
    std::weak_ptr<ServerGuard::State> guard;
    std::string host;
    const std::chrono::seconds timeLimit;  // the request's, and the idle connection's after it
    GSource* deadline = nullptr;           // a reference, until the answer went
    goffset received = 0;
    bool closed = false;
    bool reserved = false;  // holds a place for a new subscription

    ~ServerRequest() {
        StopSource(deadline);
        if (!reserved) return;
        if (auto state = guard.lock()) state->Release(host);
    }
};

void CloseTooLarge(SoupServerMessage* msg, ServerRequest* request, ServerGuard::State& state) {
    request->closed = true;
    const std::string method = Shown(soup_server_message_get_method(msg));
    const std::string path = Shown(g_uri_get_path(soup_server_message_get_uri(msg)));
    state.lines.Refused("request body", [&](auto& line) {
        line << "closed a connection from " << Shown(request->host.c_str()) << ": the body of its " << method
             << " " << path << " is over " << ServerGuard::kMaxRequestBody << " bytes";
    });
    CloseSocket(soup_server_message_get_socket(msg));
}

void OnServerHeaders(SoupServerMessage* msg, gpointer data) noexcept {
    Guarded("a request's headers", [&] {
        auto* request = static_cast<ServerRequest*>(data);
        std::shared_ptr<ServerGuard::State> state = request->guard.lock();
        if (!state) return;
        SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
        if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
            soup_message_headers_get_content_length(headers) > ServerGuard::kMaxRequestBody) {
            CloseTooLarge(msg, request, *state);
            return;
        }
        const char* method = soup_server_message_get_method(msg);
        if (IsMethod(method, "UNSUBSCRIBE")) {
            const char* sid = soup_message_headers_get_one(headers, "SID");
            if (sid != nullptr) state->cancellations->Hold(sid, msg);
            return;
        }
        if (!IsMethod(method, "SUBSCRIBE")) return;
        if (const char* sid = soup_message_headers_get_one(headers, "SID")) {
            // Its place was given back: the subscriber learns it and may subscribe anew.
            if (state->revoked.count(sid) != 0)
                soup_server_message_set_status(msg, SOUP_STATUS_PRECONDITION_FAILED, nullptr);
            return;
        }
        const ServerGuard::State::Place place = state->Reserve(request->host);
        if (place == ServerGuard::State::Place::kHeld) {
            request->reserved = true;
            return;
        }
        // The service's handler does not run for a message with a status.
        soup_server_message_set_status(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, nullptr);
        const bool host = place == ServerGuard::State::Place::kHostFull;
        state->lines.Refused(host ? "subscriptions of a host" : "subscriptions", [&](auto& line) {
            line << "refused a subscription from " << Shown(request->host.c_str()) << ": "
                 << (host ? "that host holds " : "the unit holds ")
                 << (host ? ServerGuard::kMaxSubscriptionsPerHost : ServerGuard::kMaxSubscriptions)
                 << " already";
        });
    });
}

void OnServerChunk(SoupServerMessage* msg, GBytes* chunk, gpointer data) noexcept {
    Guarded("a request's body", [&] {
        auto* request = static_cast<ServerRequest*>(data);
        request->received += static_cast<goffset>(g_bytes_get_size(chunk));
        if (request->closed || request->received <= ServerGuard::kMaxRequestBody) return;
        if (std::shared_ptr<ServerGuard::State> state = request->guard.lock())
            CloseTooLarge(msg, request, *state);
    });
}

gboolean OnIdleDeadline(gpointer socket) noexcept {
    return Guarded("an idle connection's time limit", G_SOURCE_REMOVE, [&]() -> gboolean {
        CloseSocket(static_cast<GSocket*>(socket));
        return G_SOURCE_REMOVE;
    });
}

// A connection that stays open after an answer holds a descriptor while it
// waits: its next request starts within the time limit, or it is closed. The
// timer goes with the socket, when the connection ends before.
void AwaitNextRequest(SoupServerMessage* msg, std::chrono::seconds timeLimit) {
    GSocket* socket = soup_server_message_get_socket(msg);
    if (socket == nullptr || g_socket_is_closed(socket)) return;
    g_object_set_data_full(G_OBJECT(socket), kIdleKey, StartTimer(timeLimit, &OnIdleDeadline, socket),
                           [](gpointer timer) {
                               auto* source = static_cast<GSource*>(timer);
                               StopSource(source);
                           });
}

void OnServerFinished(SoupServerMessage* msg, gpointer data) noexcept {
    Guarded("a finished request", [&] {
        auto* request = static_cast<ServerRequest*>(data);
        StopSource(request->deadline);
        if (!request->closed) AwaitNextRequest(msg, request->timeLimit);
        std::shared_ptr<ServerGuard::State> state = request->guard.lock();
        if (!state) return;
        state->cancellations->Finished(msg);
        const char* method = soup_server_message_get_method(msg);
        const guint status = soup_server_message_get_status(msg);
        SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
        const char* sentSid = soup_message_headers_get_one(headers, "SID");
        if (request->reserved) {
            const char* sid =
                soup_message_headers_get_one(soup_server_message_get_response_headers(msg), "SID");
            if (status != SOUP_STATUS_OK || sid == nullptr || state->subscriptions.count(sid) != 0) return;
            request->reserved = false;  // the subscription holds the place now
            state->subscriptions[sid] = {request->host, GrantedUntil(msg), Clock::now(),
                                         CallbacksOf(soup_message_headers_get_one(headers, "CALLBACK"))};
            return;
        }
        if (sentSid == nullptr) return;
        if (IsMethod(method, "UNSUBSCRIBE")) state->revoked.erase(sentSid);
        auto entry = state->subscriptions.find(sentSid);
        if (entry == state->subscriptions.end()) return;
        if (IsMethod(method, "SUBSCRIBE") && status == SOUP_STATUS_OK)
            entry->second.expiry = GrantedUntil(msg);
        else if (IsMethod(method, "UNSUBSCRIBE") || status == SOUP_STATUS_PRECONDITION_FAILED)
            state->Forget(entry);
    });
}

gboolean OnServerDeadline(gpointer data) noexcept {
    return Guarded("a request's time limit", G_SOURCE_REMOVE, [&]() -> gboolean {
        auto* msg = static_cast<SoupServerMessage*>(data);
        auto* request = static_cast<ServerRequest*>(g_object_get_data(G_OBJECT(msg), kGuardKey));
        if (request == nullptr) return G_SOURCE_REMOVE;
        if (std::shared_ptr<ServerGuard::State> state = request->guard.lock()) {
            state->lines.Refused("server time limit", [&](auto& line) {
                line << "closed a connection from " << Shown(request->host.c_str())
                     << ": its request was not read and answered within " << request->timeLimit.count()
                     << " s";
            });
        }
        StopSource(request->deadline);
        request->closed = true;
        CloseSocket(soup_server_message_get_socket(msg));
        return G_SOURCE_REMOVE;
    });
}

void OnRequestStarted(SoupServer*, SoupServerMessage* msg, gpointer data) noexcept {
    Guarded("a new request", [&] {
        auto* state = static_cast<ServerGuard::State*>(data);
        auto* request = new ServerRequest(*state, Shown(soup_server_message_get_remote_host(msg)));
        g_object_set_data_full(G_OBJECT(msg), kGuardKey, request,
                               [](gpointer done) noexcept { delete static_cast<ServerRequest*>(done); });
        // The connection's next request has come: it is no longer idle.
        if (GSocket* socket = soup_server_message_get_socket(msg))
            g_object_set_data(G_OBJECT(socket), kIdleKey, nullptr);
        g_signal_connect(msg, "got-headers", G_CALLBACK(&OnServerHeaders), request);
        g_signal_connect(msg, "got-chunk", G_CALLBACK(&OnServerChunk), request);
        g_signal_connect(msg, "finished", G_CALLBACK(&OnServerFinished), request);
        // A connection holds a descriptor: one that is silent, slow or never
        // reads its answer gives it back after the time limit.
        request->deadline = StartTimer(request->timeLimit, &OnServerDeadline, msg);
    });
}

using StateRef = std::weak_ptr<ServerGuard::State>;

void OnDeliveryFailed(GUPnPService*, GList* callbacks, GError*, gpointer data) noexcept {
    Guarded("a failed event delivery", [&] {
        std::shared_ptr<ServerGuard::State> state = static_cast<StateRef*>(data)->lock();
        if (!state) return;
        std::vector<std::string> urls;
        for (GList* item = callbacks; item != nullptr; item = item->next)
            urls.push_back(NormalUrl(static_cast<GUri*>(item->data)));
        state->DeliveryFailed(urls);
    });
}

}  // namespace

ServerGuard::ServerGuard(std::chrono::seconds requestTimeLimit) : state_(std::make_shared<State>()) {
    state_->requestTimeLimit = requestTimeLimit;
}

void ServerGuard::WatchEventDelivery(SoupServer* server, GUPnPService* service) {
    auto* state = static_cast<StateRef*>(g_object_get_data(G_OBJECT(server), kGuardKey));
    if (state == nullptr) return;
    g_signal_connect_data(
        service, "notify-failed", G_CALLBACK(&OnDeliveryFailed), new StateRef(*state),
        [](gpointer ref, GClosure*) noexcept { delete static_cast<StateRef*>(ref); }, GConnectFlags(0));
}

void ServerGuard::Attach(SoupServer* server) {
    g_object_set_data_full(G_OBJECT(server), kGuardKey, new StateRef(state_),
                           [](gpointer ref) noexcept { delete static_cast<StateRef*>(ref); });
    g_signal_connect(server, "request-started", G_CALLBACK(&OnRequestStarted), state_.get());
    // The services' event messages go through sessions of their own.
    if (!state_->watchingEvents) {
        state_->watchingEvents = true;
        GMainContext* thread = g_main_context_ref_thread_default();
        WatchEventMessages(thread, state_->cancellations);
        g_main_context_unref(thread);
    }
}

void ServerGuard::Detach(SoupServer* server) {
    g_signal_handlers_disconnect_by_data(server, state_.get());
    g_object_set_data(G_OBJECT(server), kGuardKey, nullptr);
}

}  // namespace qnet
