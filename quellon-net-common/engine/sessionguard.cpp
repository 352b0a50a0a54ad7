#include "quellon-net-common/engine/sessionguard.h"

#include <algorithm>
#include <map>
#include <string>

#include "common/logger/log.h"
#include "quellon-net-common/engine/callbackguard.h"
#include "quellon-net-common/engine/enginesources.h"

QLOG_SOURCE("sessionguard.cpp");

namespace qnet {

namespace {

using Clock = std::chrono::steady_clock;
using guard::CloseSocket;
using guard::IsMethod;
using guard::Shown;

const char* const kGuardKey = "quellon-session-guard";

}  // namespace

struct SessionGuard::State : std::enable_shared_from_this<SessionGuard::State> {
    // What one server cost and showed within the current window.
    struct Budget {
        Clock::time_point windowStart;
        Clock::duration spent{};
        bool told = false;      // the cut of this window was logged
        bool answered = false;  // an answer of it started within the window
        // How long its description fetches wait for an answer to start while
        // other servers' requests wait, and when one was last cut for that:
        // kept for kSilenceMemory, so that a slow server is waited for longer
        // each time, until it answers.
        std::chrono::seconds silenceLimit{kSilenceLimit};
        Clock::time_point lastSilent{};
        // After such a cut the server gets no connection for a while, longer
        // after each cut: a slow peer is asked again within seconds, a silent
        // one soon no more than once a window.
        std::chrono::seconds silenceBlock{kFirstSilenceBlock};
        Clock::time_point blockedUntil{};
    };

    guard::RefusalLines lines{qlogSourceFile};
    std::chrono::seconds requestTimeLimit{guard::kRequestTimeLimit};
    unsigned waiting = 0;                        // the sessions' requests queued and not connected yet
    std::map<std::string, unsigned> waitingFor;  // the same, by origin
    std::map<std::string, Budget> budgets;       // by origin ("host:port")

    Budget& BudgetOf(const std::string& origin) {
        const Clock::time_point now = Clock::now();
        for (auto entry = budgets.begin(); entry != budgets.end();) {
            Budget& budget = entry->second;
            if (now - budget.windowStart < kBudgetWindow) {
                ++entry;
            } else if (budget.silenceLimit == kSilenceLimit || now - budget.lastSilent >= kSilenceMemory) {
                entry = budgets.erase(entry);
            } else {
                budget = Budget{now,
                                {},
                                false,
                                false,
                                budget.silenceLimit,
                                budget.lastSilent,
                                budget.silenceBlock,
                                budget.blockedUntil};
                ++entry;
            }
        }
        auto found = budgets.find(origin);
        if (found == budgets.end()) found = budgets.emplace(origin, Budget{now}).first;
        return found->second;
    }

    void Queued(const std::string& origin) {
        ++waiting;
        ++waitingFor[origin];
    }
    void LeftQueue(const std::string& origin) {
        --waiting;
        auto count = waitingFor.find(origin);
        if (count != waitingFor.end() && --count->second == 0) waitingFor.erase(count);
    }
    // Requests of other servers than `origin` that wait for a connection.
    unsigned WaitingForOthers(const std::string& origin) const {
        auto count = waitingFor.find(origin);
        return waiting - (count != waitingFor.end() ? count->second : 0);
    }
};

namespace {

// What the guard keeps of one request of a context's session.
struct ClientRequest {
    ClientRequest(std::weak_ptr<SessionGuard::State> state, std::string to, std::string toOrigin)
        : guard(std::move(state)), host(std::move(to)), origin(std::move(toOrigin)) {}
    std::weak_ptr<SessionGuard::State> guard;
    std::string host;
    std::string origin;           // "host:port": a server of its own, though it may share its host
    GSocket* socket = nullptr;    // a reference, once connected
    GSource* deadline = nullptr;  // a reference, once connected
    GSource* silence = nullptr;   // a reference, from its connection until the answer starts
    Clock::time_point connected;
    bool waiting = true;  // counted in State::waiting
    bool closed = false;

    ~ClientRequest() {
        StopTimers();
        if (socket != nullptr) g_object_unref(socket);
        if (!waiting) return;
        if (auto state = guard.lock()) state->LeftQueue(origin);
    }
    void StopTimers() {
        StopSource(deadline);
        StopSource(silence);
    }
    void Connected(SessionGuard::State& state) {
        if (!waiting) return;
        waiting = false;
        state.LeftQueue(origin);
    }
    void Close() {
        if (closed) return;
        closed = true;
        CloseSocket(socket);
    }
};

std::string UrlOf(SoupMessage* msg) {
    gchar* url = g_uri_to_string(soup_message_get_uri(msg));
    std::string shown = Shown(url);
    g_free(url);
    return shown;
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

void CloseEncoded(SoupMessage* msg, ClientRequest* request, SessionGuard::State& state) {
    const std::string encoding =
        Shown(soup_message_headers_get_one(soup_message_get_response_headers(msg), "Content-Encoding"));
    state.lines.Refused("answer encoding", [&](auto& line) {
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
        if (std::shared_ptr<SessionGuard::State> state = request->guard.lock()) {
            state->lines.Refused("time limit", [&](auto& line) {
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
        std::shared_ptr<SessionGuard::State> state = request->guard.lock();
        if (!state) return G_SOURCE_CONTINUE;
        SessionGuard::State::Budget& budget = state->BudgetOf(request->origin);
        // A server that answers is held to the request time limit only.
        if (budget.answered) {
            StopSource(request->silence);
            return G_SOURCE_REMOVE;
        }
        // Silence costs nobody else while no other server's request waits
        // for a connection: a host's own devices wait their turn.
        const unsigned others = state->WaitingForOthers(request->origin);
        if (others == 0) return G_SOURCE_CONTINUE;
        state->lines.Refused("silent server", [&](auto& line) {
            line << "gave up " << Shown(soup_message_get_method(msg)) << " " << UrlOf(msg)
                 << ": no answer within " << budget.silenceLimit.count() << " s while " << others
                 << " more requests wait; " << Shown(request->origin.c_str()) << " gets no connection for "
                 << budget.silenceBlock.count() << " s";
        });
        budget.lastSilent = Clock::now();
        budget.blockedUntil = budget.lastSilent + budget.silenceBlock;
        budget.silenceBlock = std::min(2 * budget.silenceBlock, SessionGuard::kBudgetWindow);
        budget.silenceLimit = std::min(2 * budget.silenceLimit, state->requestTimeLimit);
        request->StopTimers();
        request->Close();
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
        std::shared_ptr<SessionGuard::State> state = request->guard.lock();
        if (!state) return;
        request->Connected(*state);
        SessionGuard::State::Budget& budget = state->BudgetOf(request->origin);
        // Cut for silence a moment ago: the line of the cut said so.
        if (request->connected < budget.blockedUntil) {
            request->Close();
            return;
        }
        if (budget.spent >= SessionGuard::kHostTimeBudget) {
            if (!budget.told) {
                budget.told = true;
                state->lines.Refused("time budget", [&](auto& line) {
                    line << Shown(request->origin.c_str())
                         << " held connections without a complete answer for over "
                         << SessionGuard::kHostTimeBudget.count() << " s within "
                         << SessionGuard::kBudgetWindow.count()
                         << " s: its requests fail until that time has passed";
                });
            }
            request->Close();
            return;
        }
        request->deadline = StartTimer(state->requestTimeLimit, &OnDeadline, msg);
        // Descriptions only, of servers that have not answered yet: a peer
        // may take its time over an action or a subscription.
        if (IsMethod(soup_message_get_method(msg), "GET") && !budget.answered &&
            budget.silenceLimit < state->requestTimeLimit)
            request->silence = StartTimer(budget.silenceLimit, &OnSilence, msg);
    });
}

void OnAnswerHeaders(SoupMessage* msg, gpointer data) noexcept {
    Guarded("an answer's headers", [&] {
        auto* request = static_cast<ClientRequest*>(data);
        StopSource(request->silence);
        std::shared_ptr<SessionGuard::State> state = request->guard.lock();
        if (!state) return;
        state->BudgetOf(request->origin).answered = true;
        if (request->closed) return;
        SoupMessageHeaders* headers = soup_message_get_response_headers(msg);
        if (IsEncoded(headers)) CloseEncoded(msg, request, *state);
    });
}

void OnRequestQueued(SoupSession*, SoupMessage* msg, gpointer data) noexcept {
    Guarded("a new fetch", [&] {
        auto* state = static_cast<SessionGuard::State*>(data);
        GUri* uri = soup_message_get_uri(msg);
        const std::string host = Shown(uri != nullptr ? g_uri_get_host(uri) : "");
        const int port = uri != nullptr ? g_uri_get_port(uri) : -1;
        auto* request = new ClientRequest(state->weak_from_this(), host,
                                          host + ":" + std::to_string(port >= 0 ? port : 80));
        g_object_set_data_full(G_OBJECT(msg), kGuardKey, request,
                               [](gpointer done) noexcept { delete static_cast<ClientRequest*>(done); });
        state->Queued(request->origin);
        // A connection of its own: the guard knows its socket from its making.
        soup_message_headers_replace(soup_message_get_request_headers(msg), "Connection", "close");
        g_signal_connect(msg, "network-event", G_CALLBACK(&OnNetworkEvent), request);
        g_signal_connect(msg, "got-headers", G_CALLBACK(&OnAnswerHeaders), request);
    });
}

void OnRequestUnqueued(SoupSession*, SoupMessage* msg, gpointer data) noexcept {
    Guarded("a finished fetch", [&] {
        auto* state = static_cast<SessionGuard::State*>(data);
        auto* request = static_cast<ClientRequest*>(g_object_get_data(G_OBJECT(msg), kGuardKey));
        if (request == nullptr) return;
        request->StopTimers();
        request->Connected(*state);
        // Only the time of fetches that got no complete answer counts: a
        // server that answers, however many devices it holds, is never cut.
        const bool answered = !request->closed && soup_message_get_status(msg) != SOUP_STATUS_NONE;
        if (request->socket == nullptr || answered) return;
        SessionGuard::State::Budget& budget = state->BudgetOf(request->origin);
        budget.spent += Clock::now() - request->connected;
    });
}

}  // namespace

SessionGuard::SessionGuard(std::chrono::seconds requestTimeLimit) : state_(std::make_shared<State>()) {
    state_->requestTimeLimit = requestTimeLimit;
}

void SessionGuard::Attach(SoupSession* session) {
    soup_session_remove_feature_by_type(session, SOUP_TYPE_CONTENT_DECODER);
    // Bounds connecting; once connected, the request's own limit comes first.
    soup_session_set_timeout(session, static_cast<guint>(kConnectTimeLimit.count()));
    g_signal_connect(session, "request-queued", G_CALLBACK(&OnRequestQueued), state_.get());
    g_signal_connect(session, "request-unqueued", G_CALLBACK(&OnRequestUnqueued), state_.get());
}

void SessionGuard::Detach(SoupSession* session) {
    g_signal_handlers_disconnect_by_data(session, state_.get());
}

}  // namespace qnet
