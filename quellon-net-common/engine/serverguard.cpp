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
#include "quellon-net-common/engine/givenback.h"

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

struct ServerGuard::State : std::enable_shared_from_this<ServerGuard::State> {
    struct Subscription {
        std::string host;
        Clock::time_point expiry;
        Clock::time_point since;             // accepted
        std::vector<std::string> callbacks;  // as NormalUrl gives them
        std::string callback;                // CallbackKey of callbacks
    };
    using Why = GivenBackSubscriptions::Why;

    guard::RefusalLines lines{qlogSourceFile};
    std::chrono::seconds requestTimeLimit{guard::kRequestTimeLimit};
    std::map<std::string, Subscription> subscriptions;  // by SID
    // They count against a bound of their own, since the service keeps each
    // until it expires.
    GivenBackSubscriptions givenBack;
    std::map<std::string, unsigned> held;  // by host: subscriptions and requests for one
    unsigned heldInAll = 0;
    std::shared_ptr<CancellationHold> cancellations = std::make_shared<CancellationHold>();
    bool watchingEvents = false;  // cancellations is registered for the engine thread

    static unsigned CountOf(const std::map<std::string, unsigned>& counts, const std::string& host) {
        auto count = counts.find(host);
        return count != counts.end() ? count->second : 0;
    }

    void Forget(std::map<std::string, Subscription>::iterator entry) {
        Release(entry->second.host);
        subscriptions.erase(entry);
    }

    // Gives the subscription's place back; the service ends it when it expires.
    void Revoke(std::map<std::string, Subscription>::iterator entry, Why why) {
        givenBack.Add(entry->first, entry->second.host, entry->second.callback, entry->second.expiry, why);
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
                Revoke(entry, Why::kUndeliverable);
            }
            entry = next;
        }
    }

    // When the unit holds all it may, the oldest subscription of the host
    // that holds the most yields its place, to a host that holds none or at
    // least two fewer: whoever renews never keeps a newcomer out, and a host
    // that floods only ever takes places from itself or its equals.
    bool Yield(const std::string& to) {
        std::map<std::string, std::map<std::string, Subscription>::iterator> oldest;  // by host
        for (auto entry = subscriptions.begin(); entry != subscriptions.end(); ++entry) {
            auto& own = oldest[entry->second.host];
            if (own == std::map<std::string, Subscription>::iterator() ||
                entry->second.since < own->second.since)
                own = entry;
        }
        auto most = oldest.end();
        for (auto host = oldest.begin(); host != oldest.end(); ++host)
            if (most == oldest.end() || CountOf(held, host->first) > CountOf(held, most->first)) most = host;
        if (most == oldest.end()) return false;
        const unsigned newcomer = CountOf(held, to);
        if (newcomer != 0 && CountOf(held, most->first) < newcomer + 2) return false;
        const std::string from = most->first;
        lines.Refused("subscription yielded", [&](auto& line) {
            line << "the oldest subscription of " << Shown(from.c_str())
                 << ", which holds the most, yielded its place to " << Shown(to.c_str())
                 << ": the unit holds " << kMaxSubscriptions << " already";
        });
        Revoke(most->second, Why::kYielded);
        return true;
    }

    void Release(const std::string& host) {
        auto count = held.find(host);
        if (count == held.end()) return;
        if (--count->second == 0) held.erase(count);
        --heldInAll;
    }

    void Expire(Clock::time_point now) {
        for (auto entry = subscriptions.begin(); entry != subscriptions.end();) {
            auto next = std::next(entry);
            if (entry->second.expiry <= now) Forget(entry);
            entry = next;
        }
        givenBack.Expire(now);
    }

    enum class Place { kHeld, kHostFull, kHostGaveBack, kCallbackGaveBack, kUnitFull, kUnitGaveBack };
    // Holds a place for a new subscription of the host to `callback` (its
    // CallbackKey), unless the host or the unit holds all it may, or the host
    // or the callback has given back all it may. Past the given-back
    // subscriptions the unit may keep, a host that holds none of them still
    // finds a place.
    Place Reserve(const std::string& host, const std::string& callback) {
        Expire(Clock::now());
        if (givenBack.FailedTo(callback) >= kMaxGivenBackPerCallback) return Place::kCallbackGaveBack;
        if (givenBack.OthersFrom(host) >= kMaxGivenBackPerHost) return Place::kHostGaveBack;
        if (CountOf(held, host) >= kMaxSubscriptionsPerHost) return Place::kHostFull;
        if (givenBack.Count() >= kMaxGivenBack && givenBack.From(host) != 0) return Place::kUnitGaveBack;
        if (heldInAll >= kMaxSubscriptions && !Yield(host)) return Place::kUnitFull;
        ++held[host];
        ++heldInAll;
        return Place::kHeld;
    }
};

namespace {

// What a guarded server carries: the guard, and the session of its context.
struct Attachment {
    Attachment(std::weak_ptr<ServerGuard::State> state, SoupSession* toService)
        : guard(std::move(state)), session(SOUP_SESSION(g_object_ref(toService))) {}
    ~Attachment() { g_object_unref(session); }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    std::weak_ptr<ServerGuard::State> guard;
    SoupSession* session;  // a reference
};

class HeldCancellation;

// What the guard keeps of one request to a context's server.
struct ServerRequest {
    ServerRequest(ServerGuard::State& state, std::string from, SoupSession* toService)
        : guard(state.weak_from_this()),
          host(std::move(from)),
          session(SOUP_SESSION(g_object_ref(toService))),
          timeLimit(state.requestTimeLimit) {}
    std::weak_ptr<ServerGuard::State> guard;
    std::string host;
    SoupSession* session;  // a reference: the context's, for cancellations the service is told later
    const std::chrono::seconds timeLimit;  // the request's, and the idle connection's after it
    GSource* deadline = nullptr;           // a reference, until the answer went
    goffset received = 0;
    bool closed = false;
    bool reserved = false;                 // holds a place for a new subscription
    bool cancellationAnswered = false;     // by the guard; the service is told later
    std::weak_ptr<HeldCancellation> held;  // while its cancellation is held

    ~ServerRequest() {
        g_object_unref(session);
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

// Logs why a subscription of `host` to `callback` got no place.
void RefuseSubscription(ServerGuard::State& state, const std::string& host, const std::string& callback,
                        ServerGuard::State::Place place) {
    using Place = ServerGuard::State::Place;
    const char* cause = place == Place::kHostFull           ? "subscriptions of a host"
                        : place == Place::kHostGaveBack     ? "given-back subscriptions of a host"
                        : place == Place::kCallbackGaveBack ? "undeliverable subscriptions of a callback"
                        : place == Place::kUnitGaveBack     ? "given-back subscriptions"
                                                            : "subscriptions";
    state.lines.Refused(cause, [&](auto& line) {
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
                     << " given-back subscriptions that have not expired yet, " << state.givenBack.From(host)
                     << " of them that host's";
                break;
            default:
                line << "the unit holds " << ServerGuard::kMaxSubscriptions
                     << " already, and none may yield to that host";
        }
    });
}

// A cancellation for the service, sent to its own server once the
// subscription's event messages are done.
class ServiceCancellation {
public:
    // Null when the address the request came to cannot be read.
    static std::shared_ptr<ServiceCancellation> For(SoupServerMessage* msg, SoupSession* session,
                                                    const std::string& sid) {
        auto* local = soup_server_message_get_local_address(msg);
        if (local == nullptr || !G_IS_INET_SOCKET_ADDRESS(local)) return nullptr;
        auto* inet = G_INET_SOCKET_ADDRESS(local);
        gchar* address = g_inet_address_to_string(g_inet_socket_address_get_address(inet));
        GUri* uri =
            g_uri_build(G_URI_FLAGS_NONE, "http", nullptr, address, g_inet_socket_address_get_port(inet),
                        g_uri_get_path(soup_server_message_get_uri(msg)), nullptr, nullptr);
        g_free(address);
        return std::shared_ptr<ServiceCancellation>(new ServiceCancellation(session, uri, sid));
    }
    ~ServiceCancellation() {
        g_uri_unref(uri_);
        g_object_unref(session_);
    }
    ServiceCancellation(const ServiceCancellation&) = delete;
    ServiceCancellation& operator=(const ServiceCancellation&) = delete;

    void Send() {
        SoupMessage* msg = soup_message_new_from_uri("UNSUBSCRIBE", uri_);
        soup_message_headers_replace(soup_message_get_request_headers(msg), "SID", sid_.c_str());
        soup_session_send_and_read_async(session_, msg, G_PRIORITY_DEFAULT, nullptr, &OnSent, nullptr);
        g_object_unref(msg);
    }

private:
    ServiceCancellation(SoupSession* session, GUri* uri, std::string sid)
        : session_(SOUP_SESSION(g_object_ref(session))), uri_(uri), sid_(std::move(sid)) {}

    static void OnSent(GObject* session, GAsyncResult* result, gpointer) noexcept {
        Guarded("a cancellation for the service", [&] {
            if (GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(session), result, nullptr))
                g_bytes_unref(body);
        });
    }

    SoupSession* session_;  // a reference
    GUri* uri_;             // a reference
    const std::string sid_;
};

// A cancellation (UNSUBSCRIBE) held back while an event message of its
// subscription is on its way: the service would keep a subscription told
// before that message is done. When the message is done within
// kCancellationWait, the service answers as for any cancellation; else the
// guard answers it (200), gives the subscription's place back, and tells the
// service once the message is done (a request of the guard's own).
class HeldCancellation {
public:
    static constexpr guint kCancellationWaitMs = 500;

    HeldCancellation(ServerGuard::State& state, SoupServerMessage* msg, std::string sid,
                     std::shared_ptr<ServiceCancellation> later)
        : guard_(state.weak_from_this()),
          msg_(SOUP_SERVER_MESSAGE(g_object_ref(msg))),
          sid_(std::move(sid)),
          later_(std::move(later)) {
        soup_server_message_pause(msg_);
        timer_ = AttachSource(g_timeout_source_new(kCancellationWaitMs), &OnWaited, this);
    }
    ~HeldCancellation() {
        StopSource(timer_);
        g_object_unref(msg_);
    }
    HeldCancellation(const HeldCancellation&) = delete;
    HeldCancellation& operator=(const HeldCancellation&) = delete;

    void EventsDone() {
        StopSource(timer_);
        if (phase_ == Phase::kHeld) {
            phase_ = Phase::kOver;
            soup_server_message_unpause(msg_);  // on to the service
            return;
        }
        if (phase_ != Phase::kAnswered) return;
        phase_ = Phase::kOver;
        std::shared_ptr<ServerGuard::State> state = guard_.lock();
        if (!state) return;
        const ServerGuard::State::Why* why = state->givenBack.Find(sid_);
        if (why == nullptr || *why != ServerGuard::State::Why::kCancelled) return;
        state->givenBack.Set(sid_, ServerGuard::State::Why::kTellingService);
        later_->Send();
    }
    // Its connection ended while it was held.
    void Ended() {
        if (phase_ != Phase::kHeld) return;
        phase_ = Phase::kOver;
        StopSource(timer_);
    }

private:
    enum class Phase { kHeld, kAnswered, kOver };

    static gboolean OnWaited(gpointer data) noexcept {
        return Guarded("a held cancellation", G_SOURCE_REMOVE, [&]() -> gboolean {
            static_cast<HeldCancellation*>(data)->Answer();
            return G_SOURCE_REMOVE;
        });
    }
    void Answer() {
        StopSource(timer_);
        if (phase_ != Phase::kHeld) return;
        phase_ = Phase::kAnswered;
        if (std::shared_ptr<ServerGuard::State> state = guard_.lock()) {
            auto entry = state->subscriptions.find(sid_);
            if (entry != state->subscriptions.end())
                state->Revoke(entry, ServerGuard::State::Why::kCancelled);
            else
                state->givenBack.Cancelled(sid_);  // its events failed while it was held
        }
        if (auto* request = static_cast<ServerRequest*>(g_object_get_data(G_OBJECT(msg_), kGuardKey)))
            request->cancellationAnswered = true;
        soup_server_message_set_status(msg_, SOUP_STATUS_OK, nullptr);
        soup_server_message_unpause(msg_);
    }

    std::weak_ptr<ServerGuard::State> guard_;
    SoupServerMessage* msg_;  // a reference
    const std::string sid_;
    const std::shared_ptr<ServiceCancellation> later_;
    GSource* timer_ = nullptr;  // a reference, while held
    Phase phase_ = Phase::kHeld;
};

// A cancellation of a subscription whose event message is on its way is held
// (HeldCancellation). One of a subscription whose events could not be
// delivered, or one answered already, is answered by the guard: the service,
// which would keep the first until it expires all the same, lets it expire,
// and is told of the second.
void Cancel(SoupServerMessage* msg, ServerRequest* request, ServerGuard::State& state,
            const std::string& sid) {
    using Why = ServerGuard::State::Why;
    if (const Why* why = state.givenBack.Find(sid)) {
        if (*why == Why::kUndeliverable || *why == Why::kLetExpire || *why == Why::kCancelled) {
            state.givenBack.Cancelled(sid);
            soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
            request->cancellationAnswered = true;
        }
        return;
    }
    if (state.subscriptions.count(sid) == 0 || !state.cancellations->Sending(sid)) return;
    std::shared_ptr<ServiceCancellation> later = ServiceCancellation::For(msg, request->session, sid);
    if (!later) return;
    auto held = std::make_shared<HeldCancellation>(state, msg, sid, std::move(later));
    request->held = held;
    state.cancellations->AfterEvents(sid, [held] { held->EventsDone(); });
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
            if (const char* sid = soup_message_headers_get_one(headers, "SID"))
                Cancel(msg, request, *state, sid);
            return;
        }
        if (!IsMethod(method, "SUBSCRIBE")) return;
        if (const char* sid = soup_message_headers_get_one(headers, "SID")) {
            // It yielded its place, or was cancelled: the subscriber learns it
            // and may subscribe anew. One whose events could not be delivered
            // is renewed as any.
            const ServerGuard::State::Why* why = state->givenBack.Find(sid);
            if (why != nullptr && *why != ServerGuard::State::Why::kUndeliverable)
                soup_server_message_set_status(msg, SOUP_STATUS_PRECONDITION_FAILED, nullptr);
            return;
        }
        const std::string callback =
            CallbackKey(CallbacksOf(soup_message_headers_get_one(headers, "CALLBACK")));
        const ServerGuard::State::Place place = state->Reserve(request->host, callback);
        if (place == ServerGuard::State::Place::kHeld) {
            request->reserved = true;
            return;
        }
        // The service's handler does not run for a message with a status.
        soup_server_message_set_status(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, nullptr);
        RefuseSubscription(*state, request->host, callback, place);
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
                           [](gpointer timer) noexcept {
                               auto* source = static_cast<GSource*>(timer);
                               StopSource(source);
                           });
}

void OnServerFinished(SoupServerMessage* msg, gpointer data) noexcept {
    Guarded("a finished request", [&] {
        auto* request = static_cast<ServerRequest*>(data);
        StopSource(request->deadline);
        if (!request->closed) AwaitNextRequest(msg, request->timeLimit);
        if (auto held = request->held.lock()) held->Ended();
        std::shared_ptr<ServerGuard::State> state = request->guard.lock();
        if (!state || request->cancellationAnswered) return;
        const char* method = soup_server_message_get_method(msg);
        const guint status = soup_server_message_get_status(msg);
        SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
        const char* sentSid = soup_message_headers_get_one(headers, "SID");
        if (request->reserved) {
            const char* sid =
                soup_message_headers_get_one(soup_server_message_get_response_headers(msg), "SID");
            if (status != SOUP_STATUS_OK || sid == nullptr || state->subscriptions.count(sid) != 0) return;
            request->reserved = false;  // the subscription holds the place now
            std::vector<std::string> callbacks =
                CallbacksOf(soup_message_headers_get_one(headers, "CALLBACK"));
            const std::string callback = CallbackKey(callbacks);
            state->subscriptions[sid] = {request->host, GrantedUntil(msg), Clock::now(), std::move(callbacks),
                                         callback};
            return;
        }
        if (sentSid == nullptr) return;
        using Why = ServerGuard::State::Why;
        const Why* why = state->givenBack.Find(sentSid);
        if (why != nullptr && *why == Why::kTellingService && IsMethod(method, "UNSUBSCRIBE") &&
            status == SOUP_STATUS_OK)
            state->givenBack.Forget(sentSid);
        else if (why != nullptr && *why == Why::kUndeliverable && IsMethod(method, "SUBSCRIBE") &&
                 status == SOUP_STATUS_OK)
            state->givenBack.Renewed(sentSid, GrantedUntil(msg));
        else if (IsMethod(method, "UNSUBSCRIBE"))
            state->givenBack.Cancelled(sentSid);  // held, and its events failed meanwhile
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

void OnRequestStarted(SoupServer* server, SoupServerMessage* msg, gpointer data) noexcept {
    Guarded("a new request", [&] {
        auto* state = static_cast<ServerGuard::State*>(data);
        auto* attachment = static_cast<Attachment*>(g_object_get_data(G_OBJECT(server), kGuardKey));
        if (attachment == nullptr) return;
        auto* request =
            new ServerRequest(*state, Shown(soup_server_message_get_remote_host(msg)), attachment->session);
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
    auto* attachment = static_cast<Attachment*>(g_object_get_data(G_OBJECT(server), kGuardKey));
    if (attachment == nullptr) return;
    g_signal_connect_data(
        service, "notify-failed", G_CALLBACK(&OnDeliveryFailed), new StateRef(attachment->guard),
        [](gpointer ref, GClosure*) noexcept { delete static_cast<StateRef*>(ref); }, GConnectFlags(0));
}

void ServerGuard::Attach(SoupServer* server, SoupSession* session) {
    g_object_set_data_full(G_OBJECT(server), kGuardKey, new Attachment(state_, session),
                           [](gpointer done) noexcept { delete static_cast<Attachment*>(done); });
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
