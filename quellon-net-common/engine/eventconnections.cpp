#include "quellon-net-common/engine/eventconnections.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "common/logger/log.h"
#include "quellon-net-common/engine/callbackguard.h"
#include "quellon-net-common/engine/enginesources.h"
#include "quellon-net-common/engine/guardtools.h"

QLOG_SOURCE("eventconnections.cpp");

namespace qnet {

namespace {

using guard::Shown;

const char* const kEventKey = "quellon-event-connection";

// What is kept of one event message, on the message.
struct EventMessage {
    SoupSession* session = nullptr;  // not a reference: the message is queued on it until unqueued
    std::string host;
    bool admitted = false;        // let through the gate
    bool waiting = false;         // kept back at the gate
    bool rescued = false;         // another host gave a connection back for it
    unsigned long arrival = 0;    // the order in which messages were queued
    unsigned long admission = 0;  // the order in which messages were let through
    GSocket* socket = nullptr;    // a reference, once its connection is being made
    GSource* deadline = nullptr;  // a reference, from then on: its grace, then its deadline
    std::chrono::steady_clock::time_point connected;  // when its connection was made
    bool graceOver = false;                           // its connection has waited kEventGrace
    ~EventMessage() {
        StopSource(deadline);
        if (socket != nullptr) g_object_unref(socket);
    }
};

// One session's event messages, by host. Guarded by sharesMutex.
struct Share {
    unsigned connections = 10;             // the session's own bound
    std::map<std::string, unsigned> held;  // admitted
    std::map<std::string, unsigned> connected;
    std::map<std::string, unsigned> waiting;
    std::set<SoupMessage*> gated;    // admitted or waiting; not references
    std::set<std::string> rescuing;  // hosts given a connection back that have none yet
    unsigned Connected() const {
        unsigned all = 0;
        for (const auto& entry : connected) all += entry.second;
        return all;
    }
};

std::mutex sharesMutex;
std::map<SoupSession*, Share>* shares = nullptr;  // guarded by sharesMutex; never freed
unsigned long arrivals = 0;                       // guarded by sharesMutex
unsigned long admissions = 0;                     // guarded by sharesMutex
guard::RefusalLines* lines = nullptr;             // guarded by sharesMutex; never freed

EventMessage* EventOf(SoupMessage* msg) {
    return static_cast<EventMessage*>(g_object_get_data(G_OBJECT(msg), kEventKey));
}

using guard::CountDown;
using guard::CountOf;

std::string UrlOf(SoupMessage* msg) {
    gchar* url = g_uri_to_string(soup_message_get_uri(msg));
    std::string shown = Shown(url);
    g_free(url);
    return shown;
}

gboolean OnDeadline(gpointer data) noexcept {
    return Guarded("an event message's deadline", G_SOURCE_REMOVE, [&]() -> gboolean {
        auto* msg = static_cast<SoupMessage*>(data);
        EventMessage* event = EventOf(msg);
        if (event == nullptr) return G_SOURCE_REMOVE;
        {
            std::lock_guard<std::mutex> lock(sharesMutex);
            lines->Refused("event deadline", [&](auto& line) {
                line << "gave up the event message to " << Shown(event->host.c_str()) << " (" << UrlOf(msg)
                     << "): not done within " << kEventDeadline.count() << " s";
            });
        }
        StopSource(event->deadline);
        guard::CloseSocket(event->socket);
        return G_SOURCE_REMOVE;
    });
}

bool IsOpen(const EventMessage& event) {
    return event.socket != nullptr && !g_socket_is_closed(event.socket);
}

// The connection that gives way to a host holding none: the newest of the
// host holding the most, if it holds two; else, every host holding one, the
// one that has waited longest for its answer, once that is kEventGrace.
// Caller holds sharesMutex.
EventMessage* GivingWay(const Share& share, bool& eachHoldsOne) {
    auto most = std::max_element(share.connected.begin(), share.connected.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    if (most == share.connected.end()) return nullptr;
    eachHoldsOne = most->second < 2;
    EventMessage* chosen = nullptr;
    for (SoupMessage* gated : share.gated) {
        EventMessage* other = EventOf(gated);
        if (other == nullptr || !IsOpen(*other)) continue;
        if (eachHoldsOne
                ? other->graceOver && (chosen == nullptr || other->connected < chosen->connected)
                : other->host == most->first && (chosen == nullptr || other->admission > chosen->admission))
            chosen = other;
    }
    return chosen;
}

// Closes a connection for `event`, whose host holds none while every
// connection is taken, and keeps the connection for that host; false if
// none gives way yet. Caller holds sharesMutex.
bool GiveWay(Share& share, EventMessage& event) {
    bool eachHoldsOne = false;
    EventMessage* giving = GivingWay(share, eachHoldsOne);
    if (giving == nullptr) return false;
    event.rescued = true;
    share.rescuing.insert(event.host);
    if (eachHoldsOne) {
        lines->Refused("event grace", [&](auto& line) {
            line << "closed an event message to " << Shown(giving->host.c_str()) << ", unanswered after "
                 << kEventGrace.count() << " s while each host held one of " << share.connections
                 << " event connections, for one to " << Shown(event.host.c_str()) << ", which held none";
        });
    } else {
        lines->Refused("event connections", [&](auto& line) {
            line << "closed an event message to " << Shown(giving->host.c_str()) << ", which held "
                 << CountOf(share.connected, giving->host) << " of " << share.connections
                 << " event connections, for one to " << Shown(event.host.c_str()) << ", which held none";
        });
    }
    guard::CloseSocket(giving->socket);
    return true;
}

// A host holding none finds every connection taken. Caller holds sharesMutex.
void Rescue(Share& share, EventMessage& event) {
    if (event.rescued || CountOf(share.connected, event.host) != 0 || share.Connected() < share.connections)
        return;
    GiveWay(share, event);
}

// The grace of a connection is over: if a host holding none still waits, the
// connection that has waited longest gives way to it (the host's that
// waited longest first). Then the message's deadline runs on.
gboolean OnGraceOver(gpointer data) noexcept {
    return Guarded("an event message's grace", G_SOURCE_REMOVE, [&]() -> gboolean {
        auto* msg = static_cast<SoupMessage*>(data);
        EventMessage* event = EventOf(msg);
        if (event == nullptr) return G_SOURCE_REMOVE;
        StopSource(event->deadline);
        event->deadline = StartTimer(kEventDeadline - kEventGrace, &OnDeadline, msg);
        std::lock_guard<std::mutex> lock(sharesMutex);
        event->graceOver = true;
        Share& share = (*shares)[event->session];
        if (share.Connected() < share.connections) return G_SOURCE_REMOVE;
        EventMessage* first = nullptr;
        for (SoupMessage* gated : share.gated) {
            EventMessage* other = EventOf(gated);
            if (other != nullptr && other->socket == nullptr && CountOf(share.connected, other->host) == 0 &&
                share.rescuing.count(other->host) == 0 &&
                (first == nullptr || other->arrival < first->arrival))
                first = other;
        }
        if (first != nullptr) GiveWay(share, *first);
        return G_SOURCE_REMOVE;
    });
}

void OnNetworkEvent(SoupMessage* msg, GSocketClientEvent, GIOStream* connection, gpointer) noexcept {
    Guarded("an event message's connection", [&] {
        EventMessage* event = EventOf(msg);
        if (event == nullptr || event->socket != nullptr || !G_IS_SOCKET_CONNECTION(connection)) return;
        event->socket =
            G_SOCKET(g_object_ref(g_socket_connection_get_socket(G_SOCKET_CONNECTION(connection))));
        event->connected = std::chrono::steady_clock::now();
        event->deadline = StartTimer(kEventGrace, &OnGraceOver, msg);
        std::lock_guard<std::mutex> lock(sharesMutex);
        Share& share = (*shares)[event->session];
        ++share.connected[event->host];
        share.rescuing.erase(event->host);
    });
}

// libsoup's connection gate: asked, with the session's connection lock held,
// whether an event message may have a new connection now.
gboolean OnConnectionWanted(SoupSession* session, SoupMessage* msg, gpointer) noexcept {
    return Guarded("an event connection", TRUE, [&]() -> gboolean {
        EventMessage* event = EventOf(msg);
        if (event == nullptr || event->session != session) return TRUE;
        std::lock_guard<std::mutex> lock(sharesMutex);
        Share& share = (*shares)[session];
        share.gated.insert(msg);
        // A connection given back goes to the host it was given back for.
        const bool kept = event->socket == nullptr && !share.rescuing.empty() &&
                          share.rescuing.count(event->host) == 0 &&
                          share.Connected() + share.rescuing.size() >= share.connections;
        if (event->admitted) {
            if (event->socket == nullptr) Rescue(share, *event);
            return !kept;
        }
        const unsigned held = CountOf(share.held, event->host);
        // The host holding the fewest goes first.
        bool fair = !kept && held < std::max(1u, share.connections / 2);
        for (const auto& other : share.waiting)
            if (other.first != event->host && CountOf(share.held, other.first) < held) fair = false;
        if (!fair) {
            if (!event->waiting) {
                event->waiting = true;
                ++share.waiting[event->host];
            }
            Rescue(share, *event);
            return FALSE;
        }
        if (event->waiting) {
            event->waiting = false;
            CountDown(share.waiting, event->host);
        }
        event->admitted = true;
        event->admission = ++admissions;
        ++share.held[event->host];
        Rescue(share, *event);
        return TRUE;
    });
}

bool IsEventMessage(SoupMessage* msg) {
    return msg != nullptr && guard::IsMethod(soup_message_get_method(msg), "NOTIFY") &&
           soup_message_headers_get_one(soup_message_get_request_headers(msg), "SID") != nullptr;
}

// Emission hook of SoupSession's "request-queued".
gboolean OnQueued(GSignalInvocationHint*, guint count, const GValue* values, gpointer) noexcept {
    return Guarded("a new event message", TRUE, [&]() -> gboolean {
        if (count < 2 || !G_VALUE_HOLDS(&values[0], SOUP_TYPE_SESSION) ||
            !G_VALUE_HOLDS(&values[1], SOUP_TYPE_MESSAGE))
            return TRUE;
        auto* session = static_cast<SoupSession*>(g_value_get_object(&values[0]));
        auto* msg = static_cast<SoupMessage*>(g_value_get_object(&values[1]));
        if (session == nullptr || !IsEventMessage(msg) || EventOf(msg) != nullptr) return TRUE;
        GUri* uri = soup_message_get_uri(msg);
        auto* event = new EventMessage;
        event->session = session;
        event->host = uri != nullptr && g_uri_get_host(uri) != nullptr ? g_uri_get_host(uri) : "";
        g_object_set_data_full(G_OBJECT(msg), kEventKey, event,
                               [](gpointer done) noexcept { delete static_cast<EventMessage*>(done); });
        int connections = 0;
        g_object_get(session, "max-conns", &connections, nullptr);
        {
            std::lock_guard<std::mutex> lock(sharesMutex);
            (*shares)[session].connections = static_cast<unsigned>(std::max(connections, 1));
            event->arrival = ++arrivals;
        }
        g_signal_connect(msg, "network-event", G_CALLBACK(&OnNetworkEvent), nullptr);
        return TRUE;
    });
}

// Emission hook of SoupSession's "request-unqueued": the message is done.
// The session runs its queue next (the message's completion asks for it), and
// the gate lets a message kept back go then.
gboolean OnUnqueued(GSignalInvocationHint*, guint count, const GValue* values, gpointer) noexcept {
    return Guarded("a finished event message", TRUE, [&]() -> gboolean {
        if (count < 2 || !G_VALUE_HOLDS(&values[1], SOUP_TYPE_MESSAGE)) return TRUE;
        auto* msg = static_cast<SoupMessage*>(g_value_get_object(&values[1]));
        EventMessage* event = msg != nullptr ? EventOf(msg) : nullptr;
        if (event == nullptr) return TRUE;
        {
            std::lock_guard<std::mutex> lock(sharesMutex);
            auto found = shares->find(event->session);
            if (found != shares->end()) {
                Share& share = found->second;
                if (event->admitted) CountDown(share.held, event->host);
                if (event->waiting) CountDown(share.waiting, event->host);
                if (event->socket != nullptr) CountDown(share.connected, event->host);
                share.gated.erase(msg);
                if (CountOf(share.held, event->host) == 0 && CountOf(share.waiting, event->host) == 0)
                    share.rescuing.erase(event->host);
                if (share.waiting.empty() && share.held.empty()) shares->erase(found);
            }
        }
        g_object_set_data(G_OBJECT(msg), kEventKey, nullptr);
        return TRUE;
    });
}

}  // namespace

void ShareEventConnections() {
    static std::once_flag hooked;
    std::call_once(hooked, [] {
        {
            std::lock_guard<std::mutex> lock(sharesMutex);
            shares = new std::map<SoupSession*, Share>();
            lines = new guard::RefusalLines(qlogSourceFile);
        }
        auto* session = static_cast<GTypeClass*>(g_type_class_ref(SOUP_TYPE_SESSION));
        g_signal_add_emission_hook(g_signal_lookup("request-queued", SOUP_TYPE_SESSION), 0, &OnQueued,
                                   nullptr, nullptr);
        g_signal_add_emission_hook(g_signal_lookup("request-unqueued", SOUP_TYPE_SESSION), 0, &OnUnqueued,
                                   nullptr, nullptr);
        g_type_class_unref(session);
        soup_set_connection_gate(&OnConnectionWanted, nullptr);
    });
}

}  // namespace qnet
