#include "quellon-net-common/engine/httpguard.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/logger/log.h"
#include "quellon-net-common/engine/callbackguard.h"
#include "quellon-net-common/engine/enginesources.h"
#include "quellon-net-common/engine/eventmessages.h"

QLOG_SOURCE("httpguard.cpp");

namespace qnet {

namespace {

using Clock = std::chrono::steady_clock;

// Texts from the network go into log lines as data.
std::string Shown(const char* text) {
    return qx::logger::Logger::convertNonPrintables(text != nullptr ? text : "");
}

const char* const kGuardKey = "quellon-http-guard";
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

bool IsMethod(const char* method, const char* name) {
    return method != nullptr && std::strcmp(method, name) == 0;
}

void CloseSocket(GSocket* socket) {
    // The library's next read on it fails, and it ends the request and the
    // connection; unread data makes the kernel reset the connection, so a
    // sender that does not stop is stopped.
    if (socket != nullptr) g_socket_close(socket, nullptr);
}

}  // namespace

struct HttpGuard::State : std::enable_shared_from_this<HttpGuard::State> {
    struct Subscription {
        std::string host;
        Clock::time_point expiry;
        Clock::time_point since;             // accepted
        std::vector<std::string> callbacks;  // as NormalUrl gives them
    };
    struct Budget {
        Clock::time_point windowStart;
        Clock::duration spent{};
        bool told = false;  // the cut of this window was logged
    };

    RefusalLog log{kLogInterval};
    std::chrono::seconds requestTimeLimit{kRequestTimeLimit};
    std::map<std::string, Subscription> subscriptions;  // by SID
    // Subscriptions whose place was given back, by SID, until the service
    // lets them expire: their renewals are refused, so the service's own
    // count stays within twice the limit.
    std::map<std::string, Clock::time_point> revoked;
    std::map<std::string, unsigned> held;  // by host: subscriptions and requests for one
    unsigned heldInAll = 0;
    unsigned waiting = 0;                   // the sessions' requests queued and not connected yet
    std::map<std::string, Budget> budgets;  // by origin ("host:port")
    std::shared_ptr<CancellationHold> cancellations = std::make_shared<CancellationHold>();
    bool watchingEvents = false;  // cancellations is registered for the engine thread

    // One line for a refusal, unless its cause was logged a moment ago.
    template <typename Line>
    void Refused(const char* cause, const Line& line) {
        unsigned skipped = 0;
        if (!log.Admit(cause, Clock::now(), skipped)) return;
        auto stream = qx::logger::Logger::getLogger()->getStream(
            qlogSourceFile, __func__, __LINE__, qx::logger::Logger::eWarning, qx::logger::color::kWarning);
        stream << "UPnP: ";
        line(stream);
        if (skipped > 0) stream << " (" << skipped << " more since the last such line)";
    }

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
                Refused("event delivery", [&](auto& line) {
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
        Refused("subscription yielded", [&](auto& line) {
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

    Budget& BudgetOf(const std::string& origin) {
        const Clock::time_point now = Clock::now();
        for (auto entry = budgets.begin(); entry != budgets.end();) {
            if (now - entry->second.windowStart >= kBudgetWindow)
                entry = budgets.erase(entry);
            else
                ++entry;
        }
        auto found = budgets.find(origin);
        if (found == budgets.end()) found = budgets.emplace(origin, Budget{now}).first;
        return found->second;
    }
};

namespace {

// What the guard keeps of one request to a context's server.
struct ServerRequest {
    ServerRequest(HttpGuard::State& state, std::string from)
        : guard(state.weak_from_this()), host(std::move(from)), timeLimit(state.requestTimeLimit) {}
    std::weak_ptr<HttpGuard::State> guard;
    std::string host;
    const std::chrono::seconds timeLimit;  // the request's, and the idle connection's after it
    GSource* deadline = nullptr;  // a reference, until the answer went
    goffset received = 0;
    bool closed = false;
    bool reserved = false;  // holds a place for a new subscription

    ~ServerRequest() {
        StopSource(deadline);
        if (!reserved) return;
        if (auto state = guard.lock()) state->Release(host);
    }
};

// What the guard keeps of one request of a context's session.
struct ClientRequest {
    ClientRequest(std::weak_ptr<HttpGuard::State> state, std::string to, std::string toOrigin)
        : guard(std::move(state)), host(std::move(to)), origin(std::move(toOrigin)) {}
    std::weak_ptr<HttpGuard::State> guard;
    std::string host;
    std::string origin;           // "host:port": a server of its own, though it may share its host
    GSocket* socket = nullptr;    // a reference, once connected
    GSource* deadline = nullptr;  // a reference, once connected
    GSource* silence = nullptr;   // a reference, from its connection until the answer starts
    GSource* watch = nullptr;     // a reference, while a body of unknown length comes
    Clock::time_point connected;
    bool waiting = true;  // counted in State::waiting
    bool closed = false;

    ~ClientRequest() {
        StopTimers();
        if (socket != nullptr) g_object_unref(socket);
        if (!waiting) return;
        if (auto state = guard.lock()) --state->waiting;
    }
    void StopTimers() {
        StopSource(deadline);
        StopSource(silence);
        StopSource(watch);
    }
    void Connected(HttpGuard::State& state) {
        if (!waiting) return;
        waiting = false;
        --state.waiting;
    }
    void Close() {
        if (closed) return;
        closed = true;
        CloseSocket(socket);
    }
};

void CloseTooLarge(SoupServerMessage* msg, ServerRequest* request, HttpGuard::State& state) {
    request->closed = true;
    const std::string method = Shown(soup_server_message_get_method(msg));
    const std::string path = Shown(g_uri_get_path(soup_server_message_get_uri(msg)));
    state.Refused("request body", [&](auto& line) {
        line << "closed a connection from " << Shown(request->host.c_str()) << ": the body of its " << method
             << " " << path << " is over " << HttpGuard::kMaxRequestBody << " bytes";
    });
    CloseSocket(soup_server_message_get_socket(msg));
}

void OnServerHeaders(SoupServerMessage* msg, gpointer data) noexcept {
    Guarded("a request's headers", [&] {
        auto* request = static_cast<ServerRequest*>(data);
        std::shared_ptr<HttpGuard::State> state = request->guard.lock();
        if (!state) return;
        SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
        if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
            soup_message_headers_get_content_length(headers) > HttpGuard::kMaxRequestBody) {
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
        const HttpGuard::State::Place place = state->Reserve(request->host);
        if (place == HttpGuard::State::Place::kHeld) {
            request->reserved = true;
            return;
        }
        // The service's handler does not run for a message with a status.
        soup_server_message_set_status(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, nullptr);
        const bool host = place == HttpGuard::State::Place::kHostFull;
        state->Refused(host ? "subscriptions of a host" : "subscriptions", [&](auto& line) {
            line << "refused a subscription from " << Shown(request->host.c_str()) << ": "
                 << (host ? "that host holds " : "the unit holds ")
                 << (host ? HttpGuard::kMaxSubscriptionsPerHost : HttpGuard::kMaxSubscriptions) << " already";
        });
    });
}

void OnServerChunk(SoupServerMessage* msg, GBytes* chunk, gpointer data) noexcept {
    Guarded("a request's body", [&] {
        auto* request = static_cast<ServerRequest*>(data);
        request->received += static_cast<goffset>(g_bytes_get_size(chunk));
        if (request->closed || request->received <= HttpGuard::kMaxRequestBody) return;
        if (std::shared_ptr<HttpGuard::State> state = request->guard.lock())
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
        std::shared_ptr<HttpGuard::State> state = request->guard.lock();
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
        if (std::shared_ptr<HttpGuard::State> state = request->guard.lock()) {
            state->Refused("server time limit", [&](auto& line) {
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
        auto* state = static_cast<HttpGuard::State*>(data);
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

std::string UrlOf(SoupMessage* msg) {
    gchar* url = g_uri_to_string(soup_message_get_uri(msg));
    std::string shown = Shown(url);
    g_free(url);
    return shown;
}

void CloseTooLarge(SoupMessage* msg, ClientRequest* request, HttpGuard::State& state) {
    state.Refused("answer body", [&](auto& line) {
        line << "closed the connection to " << Shown(request->host.c_str()) << ": the answer to its "
             << Shown(soup_message_get_method(msg)) << " " << UrlOf(msg) << " is over "
             << HttpGuard::kMaxAnswerBody << " bytes";
    });
    request->StopTimers();
    request->Close();
}

// Only plain bodies are asked for (the session has no content decoder, so
// sends no Accept-Encoding); a compressed one could be any size once decoded.
bool IsEncoded(SoupMessageHeaders* headers) {
    const char* encoding = soup_message_headers_get_one(headers, "Content-Encoding");
    if (encoding == nullptr) return false;
    gchar* plain = g_strstrip(g_strdup(encoding));
    const bool encoded = *plain != '\0' && g_ascii_strcasecmp(plain, "identity") != 0;
    g_free(plain);
    return encoded;
}

void CloseEncoded(SoupMessage* msg, ClientRequest* request, HttpGuard::State& state) {
    const std::string encoding =
        Shown(soup_message_headers_get_one(soup_message_get_response_headers(msg), "Content-Encoding"));
    state.Refused("answer encoding", [&](auto& line) {
        line << "closed the connection to " << Shown(request->host.c_str()) << ": the answer to its "
             << Shown(soup_message_get_method(msg)) << " " << UrlOf(msg) << " is encoded (" << encoding
             << "), and only plain bodies are taken";
    });
    request->StopTimers();
    request->Close();
}

gboolean OnDeadline(gpointer data) noexcept {
    return Guarded("a fetch's time limit", G_SOURCE_REMOVE, [&]() -> gboolean {
        auto* msg = static_cast<SoupMessage*>(data);
        auto* request = static_cast<ClientRequest*>(g_object_get_data(G_OBJECT(msg), kGuardKey));
        if (request == nullptr) return G_SOURCE_REMOVE;
        if (std::shared_ptr<HttpGuard::State> state = request->guard.lock()) {
            state->Refused("time limit", [&](auto& line) {
                line << "gave up " << Shown(soup_message_get_method(msg)) << " " << UrlOf(msg)
                     << ": no complete answer within " << state->requestTimeLimit.count() << " s";
            });
        }
        request->StopTimers();
        request->Close();
        return G_SOURCE_REMOVE;
    });
}

gboolean OnSilence(gpointer data) noexcept {
    return Guarded("a silent fetch", G_SOURCE_REMOVE, [&]() -> gboolean {
        auto* msg = static_cast<SoupMessage*>(data);
        auto* request = static_cast<ClientRequest*>(g_object_get_data(G_OBJECT(msg), kGuardKey));
        if (request == nullptr) return G_SOURCE_REMOVE;
        std::shared_ptr<HttpGuard::State> state = request->guard.lock();
        // Silence costs nobody else while no other request waits for a connection.
        if (!state || state->waiting == 0) return G_SOURCE_CONTINUE;
        state->Refused("silent server", [&](auto& line) {
            line << "gave up " << Shown(soup_message_get_method(msg)) << " " << UrlOf(msg)
                 << ": no answer within " << HttpGuard::kSilenceLimit.count() << " s while " << state->waiting
                 << " more requests wait; " << Shown(request->origin.c_str()) << " gets no connection for "
                 << HttpGuard::kBudgetWindow.count() << " s";
        });
        HttpGuard::State::Budget& budget = state->BudgetOf(request->origin);
        budget.spent = std::max<Clock::duration>(budget.spent, HttpGuard::kHostTimeBudget);
        request->StopTimers();
        request->Close();
        return G_SOURCE_REMOVE;
    });
}

gboolean OnBodyData(GSocket*, GIOCondition, gpointer data) noexcept {
    return Guarded("an answer's body", G_SOURCE_REMOVE, [&]() -> gboolean {
        auto* msg = static_cast<SoupMessage*>(data);
        auto* request = static_cast<ClientRequest*>(g_object_get_data(G_OBJECT(msg), kGuardKey));
        SoupMessageMetrics* metrics = soup_message_get_metrics(msg);
        if (request == nullptr || metrics == nullptr) return G_SOURCE_REMOVE;
        if (soup_message_metrics_get_response_body_size(metrics) <=
            static_cast<guint64>(HttpGuard::kMaxAnswerBody))
            return G_SOURCE_CONTINUE;
        if (std::shared_ptr<HttpGuard::State> state = request->guard.lock())
            CloseTooLarge(msg, request, *state);
        return G_SOURCE_REMOVE;
    });
}

void OnNetworkEvent(SoupMessage* msg, GSocketClientEvent event, GIOStream* connection,
                    gpointer data) noexcept {
    Guarded("a fetch's connection", [&] {
        auto* request = static_cast<ClientRequest*>(data);
        if (event != G_SOCKET_CLIENT_CONNECTED || !G_IS_SOCKET_CONNECTION(connection) ||
            request->socket != nullptr)
            return;
        request->socket =
            G_SOCKET(g_object_ref(g_socket_connection_get_socket(G_SOCKET_CONNECTION(connection))));
        request->connected = Clock::now();
        std::shared_ptr<HttpGuard::State> state = request->guard.lock();
        if (!state) return;
        request->Connected(*state);
        HttpGuard::State::Budget& budget = state->BudgetOf(request->origin);
        if (budget.spent >= HttpGuard::kHostTimeBudget) {
            if (!budget.told) {
                budget.told = true;
                state->Refused("time budget", [&](auto& line) {
                    line << Shown(request->origin.c_str())
                         << " held connections without a complete answer for over "
                         << HttpGuard::kHostTimeBudget.count() << " s within "
                         << HttpGuard::kBudgetWindow.count()
                         << " s: its requests fail until that time has passed";
                });
            }
            request->Close();
            return;
        }
        request->deadline = StartTimer(state->requestTimeLimit, &OnDeadline, msg);
        // Descriptions only: a peer may take its time over an action or a subscription.
        if (IsMethod(soup_message_get_method(msg), "GET"))
            request->silence = StartTimer(HttpGuard::kSilenceLimit, &OnSilence, msg);
    });
}

void OnAnswerHeaders(SoupMessage* msg, gpointer data) noexcept {
    Guarded("an answer's headers", [&] {
        auto* request = static_cast<ClientRequest*>(data);
        StopSource(request->silence);
        std::shared_ptr<HttpGuard::State> state = request->guard.lock();
        if (!state || request->closed) return;
        SoupMessageHeaders* headers = soup_message_get_response_headers(msg);
        if (IsEncoded(headers)) {
            CloseEncoded(msg, request, *state);
            return;
        }
        if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) {
            if (soup_message_headers_get_content_length(headers) > HttpGuard::kMaxAnswerBody)
                CloseTooLarge(msg, request, *state);
            return;
        }
        // A body of unknown length is measured whenever more of it can be read,
        // at the priority of the library's own reads, so at most a read's worth
        // comes in beyond the limit.
        if (request->socket == nullptr || request->watch != nullptr) return;
        request->watch = AttachSource(g_socket_create_source(request->socket, G_IO_IN, nullptr),
                                      G_SOURCE_FUNC(&OnBodyData), msg);
    });
}

void OnRequestQueued(SoupSession*, SoupMessage* msg, gpointer data) noexcept {
    Guarded("a new fetch", [&] {
        auto* state = static_cast<HttpGuard::State*>(data);
        GUri* uri = soup_message_get_uri(msg);
        const std::string host = Shown(uri != nullptr ? g_uri_get_host(uri) : "");
        const int port = uri != nullptr ? g_uri_get_port(uri) : -1;
        auto* request = new ClientRequest(state->weak_from_this(), host,
                                          host + ":" + std::to_string(port >= 0 ? port : 80));
        g_object_set_data_full(G_OBJECT(msg), kGuardKey, request,
                               [](gpointer done) noexcept { delete static_cast<ClientRequest*>(done); });
        ++state->waiting;
        // A connection of its own: the guard knows its socket from its making.
        soup_message_headers_replace(soup_message_get_request_headers(msg), "Connection", "close");
        soup_message_add_flags(msg, SOUP_MESSAGE_COLLECT_METRICS);
        g_signal_connect(msg, "network-event", G_CALLBACK(&OnNetworkEvent), request);
        g_signal_connect(msg, "got-headers", G_CALLBACK(&OnAnswerHeaders), request);
    });
}

void OnRequestUnqueued(SoupSession*, SoupMessage* msg, gpointer data) noexcept {
    Guarded("a finished fetch", [&] {
        auto* state = static_cast<HttpGuard::State*>(data);
        auto* request = static_cast<ClientRequest*>(g_object_get_data(G_OBJECT(msg), kGuardKey));
        if (request == nullptr) return;
        request->StopTimers();
        request->Connected(*state);
        // Only the time of fetches that got no complete answer counts: a
        // server that answers, however many devices it holds, is never cut.
        const bool answered = !request->closed && soup_message_get_status(msg) != SOUP_STATUS_NONE;
        if (request->socket == nullptr || answered) return;
        HttpGuard::State::Budget& budget = state->BudgetOf(request->origin);
        budget.spent += Clock::now() - request->connected;
    });
}

}  // namespace

HttpGuard::HttpGuard(std::chrono::seconds requestTimeLimit) : state_(std::make_shared<State>()) {
    state_->requestTimeLimit = requestTimeLimit;
}

HttpGuard::~HttpGuard() {
    for (GUPnPContext* context : std::vector<GUPnPContext*>(contexts_)) Detach(context);
}

namespace {

using StateRef = std::weak_ptr<HttpGuard::State>;

void OnDeliveryFailed(GUPnPService*, GList* callbacks, GError*, gpointer data) noexcept {
    Guarded("a failed event delivery", [&] {
        std::shared_ptr<HttpGuard::State> state = static_cast<StateRef*>(data)->lock();
        if (!state) return;
        std::vector<std::string> urls;
        for (GList* item = callbacks; item != nullptr; item = item->next)
            urls.push_back(NormalUrl(static_cast<GUri*>(item->data)));
        state->DeliveryFailed(urls);
    });
}

}  // namespace

void HttpGuard::WatchEventDelivery(GUPnPContext* context, GUPnPService* service) {
    auto* state = static_cast<StateRef*>(g_object_get_data(G_OBJECT(context), kGuardKey));
    if (state == nullptr) return;
    g_signal_connect_data(
        service, "notify-failed", G_CALLBACK(&OnDeliveryFailed), new StateRef(*state),
        [](gpointer ref, GClosure*) noexcept { delete static_cast<StateRef*>(ref); }, GConnectFlags(0));
}

void HttpGuard::Attach(GUPnPContext* context) {
    if (std::find(contexts_.begin(), contexts_.end(), context) != contexts_.end()) return;
    contexts_.push_back(GUPNP_CONTEXT(g_object_ref(context)));
    g_object_set_data_full(G_OBJECT(context), kGuardKey, new StateRef(state_),
                           [](gpointer ref) noexcept { delete static_cast<StateRef*>(ref); });
    SoupSession* session = gupnp_context_get_session(context);
    soup_session_remove_feature_by_type(session, SOUP_TYPE_CONTENT_DECODER);
    // Bounds connecting; once connected, the request's own limit comes first.
    soup_session_set_timeout(session, static_cast<guint>(kConnectTimeLimit.count()));
    g_signal_connect(gupnp_context_get_server(context), "request-started", G_CALLBACK(&OnRequestStarted),
                     state_.get());
    g_signal_connect(session, "request-queued", G_CALLBACK(&OnRequestQueued), state_.get());
    g_signal_connect(session, "request-unqueued", G_CALLBACK(&OnRequestUnqueued), state_.get());
    // The services' event messages go through sessions of their own.
    if (!state_->watchingEvents) {
        state_->watchingEvents = true;
        GMainContext* thread = g_main_context_ref_thread_default();
        WatchEventMessages(thread, state_->cancellations);
        g_main_context_unref(thread);
    }
}

void HttpGuard::Detach(GUPnPContext* context) {
    auto found = std::find(contexts_.begin(), contexts_.end(), context);
    if (found == contexts_.end()) return;
    g_signal_handlers_disconnect_by_data(gupnp_context_get_server(context), state_.get());
    g_signal_handlers_disconnect_by_data(gupnp_context_get_session(context), state_.get());
    g_object_set_data(G_OBJECT(context), kGuardKey, nullptr);
    contexts_.erase(found);
    g_object_unref(context);
}

}  // namespace qnet
