/*
 * Bounds what an attached SoupServer takes from peers. Attach stores an Attachment on the server
 * and hooks request-started; each request then gets a ServerRequest kept on its message, three
 * signal handlers and a deadline timer. Header and chunk handlers enforce the body bound and route
 * SUBSCRIBE, UNSUBSCRIBE and events sent to the guard's own callback to the shared State's
 * subscriptions and held cancellations. The finished handler settles a reserved place and arms an
 * idle timer on a kept-alive socket. Handlers reach State through a weak_ptr, so requests that
 * outlive the guard only close, time out or free their own data.
 */
#include "quellon-net-common/engine/serverguard.h"

#include <string>

#include "common/logger/log.h"
#include "quellon-net-common/engine/callbackguard.h"
#include "quellon-net-common/engine/enginesources.h"
#include "quellon-net-common/engine/eventmessages.h"
#include "quellon-net-common/engine/heldcancellations.h"
#include "quellon-net-common/engine/serversubscriptions.h"
#include "quellon-net-common/engine/servicerequests.h"

QLOG_SOURCE("serverguard.cpp");

namespace qnet {

namespace {

using guard::CloseSocket;
using guard::IsMethod;
using guard::Shown;

// Used both on the server, for its Attachment, and on each message, for its ServerRequest; these
// are different objects, so the two never collide.
const char* const kGuardKey = "quellon-server-guard";
const char* const kIdleKey = "quellon-http-idle";  // a connection's wait for its next request

}  // namespace

// The requests' bounds are this file's; the subscriptions' places
// (serversubscriptions.h, which logs through these lines) and the held
// cancellations (heldcancellations.h) are parts of their own.
struct ServerGuard::State : std::enable_shared_from_this<ServerGuard::State> {
    // Declared before subscriptions because members are built in declaration order and
    // subscriptions takes these lines by reference, so both parts log through the same refusal
    // lines.
    guard::RefusalLines lines{qlogSourceFile};
    std::chrono::seconds requestTimeLimit{guard::kRequestTimeLimit};
    std::shared_ptr<HeldCancellations> cancellations = std::make_shared<HeldCancellations>();
    // The callback handed to subscriptions: a given-back subscription that must end is passed with
    // its SID and service address to the held cancellations, which tell the service.
    ServerSubscriptions subscriptions{lines, [this](const std::string& sid, const ServiceAddress& service) {
                                          cancellations->TellService(sid, service);
                                      }};
    bool watchingEvents = false;  // cancellations is registered for the engine thread

    // The subscriptions, as long as the guard.
    std::shared_ptr<ServerSubscriptions> Subscriptions() { return {shared_from_this(), &subscriptions}; }
};

namespace {

// What a guarded server carries: the guard, and the session of its context.
struct Attachment {
    // One ServiceSession per attached server, shared by each of its requests so they can outlive
    // the Attachment.
    Attachment(std::weak_ptr<ServerGuard::State> state, SoupSession* toService)
        : guard(std::move(state)), session(std::make_shared<ServiceSession>(toService)) {}
    std::weak_ptr<ServerGuard::State> guard;
    std::shared_ptr<ServiceSession> session;
};

// What the guard keeps of one request to a context's server.
struct ServerRequest {
    // weak_from_this needs State to be owned by a shared_ptr, which the ServerGuard constructor
    // ensures.
    ServerRequest(ServerGuard::State& state, std::string from, const Attachment& server)
        : guard(state.weak_from_this()),
          host(std::move(from)),
          session(server.session),
          timeLimit(state.requestTimeLimit) {}
    std::weak_ptr<ServerGuard::State> guard;
    std::string host;
    std::shared_ptr<ServiceSession> session;  // the context's, for the guard's requests to the service
    const std::chrono::seconds timeLimit;     // the request's, and the idle connection's after it
    GSource* deadline = nullptr;              // a reference, until the answer went
    // Running total of body bytes seen by OnServerChunk, compared against kMaxRequestBody.
    goffset received = 0;
    // Set once the guard closed the connection, so later chunks neither log nor close again, and
    // finished arms no idle timer.
    bool closed = false;
    bool reserved = false;             // holds a place for a new subscription
    CancellationRequest cancellation;  // of a subscription

    // Runs when the message drops its kGuardKey data. A place still reserved here belongs to a
    // SUBSCRIBE that was refused or never accepted, so it goes back; with the guard gone there is
    // nothing to give back.
    ~ServerRequest() {
        StopSource(deadline);
        if (!reserved) return;
        if (auto state = guard.lock()) state->subscriptions.Release(host);
    }
};

// Marks the request closed before logging, so a further chunk of the same request returns early in
// OnServerChunk.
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

// Checks run in order: a declared Content-Length over the bound closes before the body is read,
// since chunked bodies are only counted in OnServerChunk. Next, an UNSUBSCRIBE with a SID goes to
// the held cancellations, and an event to the guard's own callback is answered here. Only a
// SUBSCRIBE without a SID reserves a place, as Subscribing returns false for renewals.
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
                state->cancellations->Cancel(msg, request->cancellation, request->session, sid,
                                             state->Subscriptions());
            return;
        }
        if (request->session->ToOwnCallback(msg)) {
            const char* sid = soup_message_headers_get_one(headers, "SID");
            // Setting the status while headers are read means the service's handler does not run
            // for this message.
            soup_server_message_set_status(
                msg, state->subscriptions.EventToOwnCallback(sid != nullptr ? sid : ""), nullptr);
            return;
        }
        if (!IsMethod(method, "SUBSCRIBE")) return;
        request->reserved = state->subscriptions.Subscribing(msg, request->host);
        // A reserved place while Crowded means this host holds no given-back subscriptions, since
        // Reserve refuses it otherwise. The subscription then gets the guard's own callback after
        // its subscriber's.
        if (request->reserved && state->subscriptions.Crowded()) request->session->AddOwnCallback(msg);
    });
}

void OnServerChunk(SoupServerMessage* msg, GBytes* chunk, gpointer data) noexcept {
    Guarded("a request's body", [&] {
        auto* request = static_cast<ServerRequest*>(data);
        // With the 64 KiB bound, chunks of 40000 and 30000 bytes reach 70000 > 65536, and the
        // second one closes the connection.
        request->received += static_cast<goffset>(g_bytes_get_size(chunk));
        if (request->closed || request->received <= ServerGuard::kMaxRequestBody) return;
        if (std::shared_ptr<ServerGuard::State> state = request->guard.lock())
            CloseTooLarge(msg, request, *state);
    });
}

// The socket is not referenced here: the timer belongs to the socket's kIdleKey data, whose
// destroy notify stops it when that data is replaced, cleared or the socket is finalized.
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
    // Replacing an earlier kIdleKey value runs its destroy notify, so a socket has at most one
    // idle timer.
    g_object_set_data_full(G_OBJECT(socket), kIdleKey, StartTimer(timeLimit, &OnIdleDeadline, socket),
                           [](gpointer timer) noexcept {
                               auto* source = static_cast<GSource*>(timer);
                               StopSource(source);
                           });
}

void OnServerFinished(SoupServerMessage* msg, gpointer data) noexcept {
    Guarded("a finished request", [&] {
        auto* request = static_cast<ServerRequest*>(data);
        // The request's own deadline ends here; from now on only the idle timer bounds the
        // connection.
        StopSource(request->deadline);
        if (!request->closed) AwaitNextRequest(msg, request->timeLimit);
        // A static check that needs no State, so it runs even after the guard is gone.
        const bool answeredByGuard = HeldCancellations::Ended(request->cancellation);
        std::shared_ptr<ServerGuard::State> state = request->guard.lock();
        if (!state || answeredByGuard) return;
        if (request->reserved) {
            // The subscription holds the place now.
            if (state->subscriptions.Accepted(msg, request->host, request->session))
                request->reserved = false;
            return;
        }
        const char* method = soup_server_message_get_method(msg);
        const char* sid = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "SID");
        if (sid == nullptr) return;
        // Runs before subscriptions.Finished, which forgets the entry on any UNSUBSCRIBE.
        if (IsMethod(method, "UNSUBSCRIBE"))
            HeldCancellations::Finished(state->subscriptions, sid, soup_server_message_get_status(msg));
        state->subscriptions.Finished(msg, method, sid);
    });
}

gboolean OnServerDeadline(gpointer data) noexcept {
    return Guarded("a request's time limit", G_SOURCE_REMOVE, [&]() -> gboolean {
        auto* msg = static_cast<SoupServerMessage*>(data);
        // The ServerRequest is looked up through the message; it is null once the message has
        // dropped it.
        auto* request = static_cast<ServerRequest*>(g_object_get_data(G_OBJECT(msg), kGuardKey));
        if (request == nullptr) return G_SOURCE_REMOVE;
        // Only the log line needs the guard; the connection is closed whether or not the guard
        // still exists.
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
        // data is the State pointer given by Attach; the Attachment lookup returns null once the
        // server is detached, and such requests go unguarded.
        auto* state = static_cast<ServerGuard::State*>(data);
        auto* attachment = static_cast<Attachment*>(g_object_get_data(G_OBJECT(server), kGuardKey));
        if (attachment == nullptr) return;
        auto* request =
            new ServerRequest(*state, Shown(soup_server_message_get_remote_host(msg)), *attachment);
        // The ServerRequest lives exactly as long as the message's data, and its destructor stops
        // the deadline and releases any reserved place.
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
        // data is a heap weak_ptr owned by the signal connection and deleted by its closure notify
        // on disconnect.
        if (std::shared_ptr<ServerGuard::State> state = static_cast<StateRef*>(data)->lock())
            state->subscriptions.DeliveryFailed(callbacks);
    });
}

}  // namespace

ServerGuard::ServerGuard(std::chrono::seconds requestTimeLimit) : state_(std::make_shared<State>()) {
    // Overrides the default guard::kRequestTimeLimit before any request can copy it.
    state_->requestTimeLimit = requestTimeLimit;
}

void ServerGuard::WatchEventDelivery(SoupServer* server, GUPnPService* service) {
    auto* attachment = static_cast<Attachment*>(g_object_get_data(G_OBJECT(server), kGuardKey));
    // A server that was never attached, or was detached, has no Attachment, so no handler is
    // connected.
    if (attachment == nullptr) return;
    g_signal_connect_data(
        service, "notify-failed", G_CALLBACK(&OnDeliveryFailed), new StateRef(attachment->guard),
        [](gpointer ref, GClosure*) noexcept { delete static_cast<StateRef*>(ref); }, GConnectFlags(0));
}

void ServerGuard::Attach(SoupServer* server, SoupSession* session) {
    g_object_set_data_full(G_OBJECT(server), kGuardKey, new Attachment(state_, session),
                           [](gpointer done) noexcept { delete static_cast<Attachment*>(done); });
    // Passes the raw State pointer as the handler data, which Detach uses to disconnect the
    // handler.
    g_signal_connect(server, "request-started", G_CALLBACK(&OnRequestStarted), state_.get());
    // The services' event messages go through sessions of their own.
    if (!state_->watchingEvents) {
        state_->watchingEvents = true;
        // The event watch is bound to the calling thread's default context, so Attach must run on
        // the engine thread, and only the first Attach of a guard registers it.
        GMainContext* thread = g_main_context_ref_thread_default();
        WatchEventMessages(thread, state_->cancellations);
        g_main_context_unref(thread);
    }
}

void ServerGuard::Detach(SoupServer* server) {
    // Requests already started keep their ServerRequest and shared session. Clearing kGuardKey
    // deletes the Attachment, so later requests go unguarded.
    g_signal_handlers_disconnect_by_data(server, state_.get());
    g_object_set_data(G_OBJECT(server), kGuardKey, nullptr);
}

}  // namespace qnet
