#include "quellon-net-common/engine/eventconnections.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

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
    std::string sid;
    bool unsent = false;           // queued, without a connection, and not given up
    bool admitted = false;         // let through the gate
    bool waiting = false;          // kept back at the gate
    bool rescued = false;          // another host gave a connection back for it
    unsigned long arrival = 0;     // the order in which messages were queued
    unsigned long admission = 0;   // the order in which messages were let through
    GSocket* socket = nullptr;     // a reference, once its connection is being made
    GSource* deadline = nullptr;   // a reference, from then on: its grace, then its deadline
    GSource* queueWait = nullptr;  // a reference, from its queueing until its connection
    std::chrono::steady_clock::time_point connected;  // when its connection was made
    bool graceOver = false;                           // its connection has waited kEventGrace
    ~EventMessage() {
        StopSource(deadline);
        StopSource(queueWait);
        if (socket != nullptr) g_object_unref(socket);
    }
};

// One session's event messages, by host. Guarded by sharesMutex.
struct Share {
    unsigned connections = 10;             // the session's own bound
    std::map<std::string, unsigned> held;  // admitted
    std::map<std::string, unsigned> connected;
    std::map<std::string, unsigned> waiting;
    std::set<SoupMessage*> gated;  // admitted or waiting; not references
    std::set<SoupMessage*> open;   // with a connection; not references
    // The messages without a connection, oldest first, by subscription (SID),
    // and their counts by host and in all.
    std::map<std::string, std::deque<SoupMessage*>> unsent;
    std::map<std::string, unsigned> unsentBy;
    unsigned unsentInAll = 0;
    std::set<std::string> rescuing;  // hosts given a connection back that have none yet
    // Hosts whose last message that ended was given up (unanswered past its
    // grace or deadline, or superseded): they wait behind the others.
    std::set<std::string> failing;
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

bool IsOpen(const EventMessage& event) {
    return event.socket != nullptr && !g_socket_is_closed(event.socket);
}

// A message of `host` was given up: the host waits behind the others, and
// a connection given back for it goes to any. Caller holds sharesMutex.
void Failed(Share& share, const std::string& host) {
    share.failing.insert(host);
    share.rescuing.erase(host);
}

// `event`, of `msg`, no longer waits for a connection. Caller holds
// sharesMutex.
void Sent(Share& share, EventMessage& event, SoupMessage* msg) {
    if (!event.unsent) return;
    event.unsent = false;
    auto queue = share.unsent.find(event.sid);
    if (queue != share.unsent.end()) {
        std::deque<SoupMessage*>& messages = queue->second;
        messages.erase(std::remove(messages.begin(), messages.end(), msg), messages.end());
        if (messages.empty()) share.unsent.erase(queue);
    }
    CountDown(share.unsentBy, event.host);
    --share.unsentInAll;
}

// The message without a connection that gives way once a subscription or
// the session holds too many: the subscription's oldest, or else the oldest
// of the host holding the most. A subscriber that takes its events keeps
// none waiting for long and loses none. Null when none has to. Caller holds
// sharesMutex.
SoupMessage* Superseded(const Share& share, const std::string& sid) {
    auto own = share.unsent.find(sid);
    if (own != share.unsent.end() && own->second.size() > kMaxUnsentPerSubscription)
        return own->second.front();
    if (share.unsentInAll <= kMaxUnsentPerSession) return nullptr;
    auto most = std::max_element(share.unsentBy.begin(), share.unsentBy.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    SoupMessage* oldest = nullptr;
    unsigned long arrival = 0;
    for (const auto& subscription : share.unsent) {
        SoupMessage* first = subscription.second.front();
        const EventMessage* event = EventOf(first);
        if (event != nullptr && event->host == most->first &&
            (oldest == nullptr || event->arrival < arrival)) {
            oldest = first;
            arrival = event->arrival;
        }
    }
    return oldest;
}

// Ends a message (a reference) that never got a connection; it fails as
// any, without being sent. Caller does not hold sharesMutex, and is no
// signal of the session.
void GiveUp(SoupSession* session, SoupMessage* msg) {
    soup_session_give_up_message(session, msg);
    g_object_unref(msg);
}

// Messages of one session to give up once the signal that superseded them
// is over (the service is still sending the newer ones).
struct Superseding {
    SoupSession* session;                // a reference
    std::vector<SoupMessage*> messages;  // references
};

gboolean OnSuperseded(gpointer data) noexcept {
    return Guarded("superseded event messages", G_SOURCE_REMOVE, [&]() -> gboolean {
        auto* superseding = static_cast<Superseding*>(data);
        for (SoupMessage*& msg : superseding->messages)
            GiveUp(superseding->session, std::exchange(msg, nullptr));
        return G_SOURCE_REMOVE;
    });
}

void GiveUpLater(SoupSession* session, std::vector<SoupMessage*> messages) {
    auto* superseding = new Superseding{SOUP_SESSION(g_object_ref(session)), std::move(messages)};
    GSource* idle = g_idle_source_new();
    g_source_set_priority(idle, G_PRIORITY_HIGH);
    g_source_set_callback(idle, &OnSuperseded, superseding, [](gpointer done) noexcept {
        auto* superseding = static_cast<Superseding*>(done);
        for (SoupMessage* msg : superseding->messages)
            if (msg != nullptr) g_object_unref(msg);
        g_object_unref(superseding->session);
        delete superseding;
    });
    g_source_attach(idle, g_main_context_get_thread_default());
    g_source_unref(idle);
}

// A connection's deadline: its message is given up.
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
            Failed((*shares)[event->session], event->host);
        }
        StopSource(event->deadline);
        guard::CloseSocket(event->socket);
        return G_SOURCE_REMOVE;
    });
}

// A message still without a connection kEventQueueWait after its queueing
// is given up, unsent.
gboolean OnQueueWaitOver(gpointer data) noexcept {
    return Guarded("an event message's wait", G_SOURCE_REMOVE, [&]() -> gboolean {
        auto* msg = static_cast<SoupMessage*>(data);
        EventMessage* event = EventOf(msg);
        if (event == nullptr) return G_SOURCE_REMOVE;
        StopSource(event->queueWait);
        {
            std::lock_guard<std::mutex> lock(sharesMutex);
            if (!event->unsent) return G_SOURCE_REMOVE;
            lines->Refused("event queue wait", [&](auto& line) {
                line << "gave up the event message to " << Shown(event->host.c_str()) << " (" << UrlOf(msg)
                     << "): no connection for it within " << kEventQueueWait.count() << " s";
            });
            Share& share = (*shares)[event->session];
            Failed(share, event->host);
            Sent(share, *event, msg);
        }
        GiveUp(event->session, SOUP_MESSAGE(g_object_ref(msg)));
        return G_SOURCE_REMOVE;
    });
}

// Why a connection gives way to a host holding none.
enum class Cut { kFailing, kMost, kGrace };

// The connection that gives way to a host holding none: a failing host's
// that has waited longest for its answer, at once; else the newest of the
// host holding the most, if it holds two; else, every host holding one, the
// one that has waited longest for its answer, once that is kEventGrace.
// Caller holds sharesMutex.
EventMessage* GivingWay(const Share& share, Cut& cut) {
    EventMessage* chosen = nullptr;
    for (SoupMessage* open : share.open) {
        EventMessage* other = EventOf(open);
        if (other != nullptr && IsOpen(*other) && share.failing.count(other->host) != 0 &&
            (chosen == nullptr || other->connected < chosen->connected))
            chosen = other;
    }
    cut = Cut::kFailing;
    if (chosen != nullptr) return chosen;
    auto most = std::max_element(share.connected.begin(), share.connected.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    if (most == share.connected.end()) return nullptr;
    const bool eachHoldsOne = most->second < 2;
    cut = eachHoldsOne ? Cut::kGrace : Cut::kMost;
    for (SoupMessage* open : share.open) {
        EventMessage* other = EventOf(open);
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
    Cut cut = Cut::kGrace;
    EventMessage* giving = GivingWay(share, cut);
    if (giving == nullptr) return false;
    event.rescued = true;
    share.rescuing.insert(event.host);
    if (cut == Cut::kFailing) {
        lines->Refused("event failing host", [&](auto& line) {
            line << "closed an event message to " << Shown(giving->host.c_str())
                 << ", whose earlier event messages were given up, for one to " << Shown(event.host.c_str())
                 << ", which held none";
        });
    } else if (cut == Cut::kGrace) {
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
    if (cut == Cut::kGrace) Failed(share, giving->host);
    guard::CloseSocket(giving->socket);
    return true;
}

// A host holding none finds every connection taken. Caller holds sharesMutex.
void Rescue(Share& share, EventMessage& event) {
    if (event.rescued || share.failing.count(event.host) != 0 || CountOf(share.connected, event.host) != 0 ||
        share.Connected() < share.connections)
        return;
    GiveWay(share, event);
}

// The grace of a connection is over: if a host holding none still waits, the
// connection that has waited longest gives way to it: to the newest
// message's host, since hosts that never answer may have queued a long line
// before it; a failing host's after every other's.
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
            if (other == nullptr || other->socket != nullptr || CountOf(share.connected, other->host) != 0 ||
                share.rescuing.count(other->host) != 0)
                continue;
            const auto order = [&](const EventMessage* event) {
                return std::make_pair(share.failing.count(event->host), ~event->arrival);
            };
            if (first == nullptr || order(other) < order(first)) first = other;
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
        StopSource(event->queueWait);
        event->deadline = StartTimer(kEventGrace, &OnGraceOver, msg);
        std::lock_guard<std::mutex> lock(sharesMutex);
        Share& share = (*shares)[event->session];
        Sent(share, *event, msg);
        share.open.insert(msg);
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
        const unsigned held = CountOf(share.held, event->host), most = std::max(1u, share.connections / 2);
        // The host holding the fewest goes first, a failing host after every other.
        bool fair = !kept && held < most;
        for (const auto& other : share.waiting)
            if (other.first != event->host && CountOf(share.held, other.first) < held) fair = false;
        if (fair && share.failing.count(event->host) != 0) {
            for (const auto& other : share.unsentBy)
                if (share.failing.count(other.first) == 0 && CountOf(share.held, other.first) < most)
                    fair = false;
        }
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
        event->sid = soup_message_headers_get_one(soup_message_get_request_headers(msg), "SID");
        g_object_set_data_full(G_OBJECT(msg), kEventKey, event,
                               [](gpointer done) noexcept { delete static_cast<EventMessage*>(done); });
        event->queueWait = StartTimer(kEventQueueWait, &OnQueueWaitOver, msg);
        int connections = 0;
        g_object_get(session, "max-conns", &connections, nullptr);
        std::vector<SoupMessage*> superseded;
        {
            std::lock_guard<std::mutex> lock(sharesMutex);
            Share& share = (*shares)[session];
            share.connections = static_cast<unsigned>(std::max(connections, 1));
            event->arrival = ++arrivals;
            event->unsent = true;
            share.unsent[event->sid].push_back(msg);
            ++share.unsentBy[event->host];
            ++share.unsentInAll;
            while (SoupMessage* old = Superseded(share, event->sid)) {
                EventMessage* given = EventOf(old);
                const bool ownFull = share.unsent.at(given->sid).size() > kMaxUnsentPerSubscription;
                lines->Refused("event messages waiting", [&](auto& line) {
                    line << "gave up an event message to " << Shown(given->host.c_str())
                         << " before it was sent: ";
                    if (ownFull)
                        line << "its subscription had " << kMaxUnsentPerSubscription << " newer ones waiting";
                    else
                        line << "the service had " << kMaxUnsentPerSession
                             << " waiting for a connection, the most of them that host's";
                });
                Failed(share, given->host);
                Sent(share, *given, old);
                superseded.push_back(SOUP_MESSAGE(g_object_ref(old)));
            }
        }
        g_signal_connect(msg, "network-event", G_CALLBACK(&OnNetworkEvent), nullptr);
        if (!superseded.empty()) GiveUpLater(session, std::move(superseded));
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
                if (SOUP_STATUS_IS_SUCCESSFUL(soup_message_get_status(msg))) share.failing.erase(event->host);
                Sent(share, *event, msg);
                share.open.erase(msg);
                share.gated.erase(msg);
                if (CountOf(share.held, event->host) == 0 && CountOf(share.waiting, event->host) == 0)
                    share.rescuing.erase(event->host);
                if (share.waiting.empty() && share.held.empty() && share.unsentInAll == 0)
                    shares->erase(found);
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
