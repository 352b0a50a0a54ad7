/*
 * Records, for each server (lower-case host and port), the peer address that the latest GET answer
 * through an attached context's session came from, and looks that address up by a description URL.
 * Attach hooks the session's request-queued signal. Each queued GET then gets its own got-headers
 * handler, which holds a weak reference to the shared State, so an answer that arrives after the
 * recorder is gone records nothing. State keeps the servers in a list ordered by use, with a hash
 * index into it, and drops the least recently used beyond kMaxServers. AddressOf parses the URL,
 * lets the context rewrite an address host, and reads the State, which moves that server to the
 * front.
 */
#include "quellon-net-common/engine/fetchedfrom.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <list>
#include <unordered_map>
#include <utility>

#include "quellon-net-common/engine/callbackguard.h"
#include "quellon-net-common/engine/guardtools.h"

namespace qnet {

struct FetchedFrom::State {
    // Server to address, the most recently used first.
    std::list<std::pair<std::string, std::string>> servers;
    // Each server's node in `servers`. A std::list iterator stays valid while other nodes are
    // erased or spliced, so these entries only change when their own server is added or dropped.
    std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> index;

    // A server already held is erased before the new pair goes to the front, so the list only
    // grows for a new server. Recording a 1025th new server drops the one used longest ago.
    void Record(const std::string& server, const std::string& address) {
        auto found = index.find(server);
        if (found != index.end()) servers.erase(found->second);
        servers.emplace_front(server, address);
        index[server] = servers.begin();
        // Checked after the insert, so the list never holds more than kMaxServers for longer than
        // this call.
        if (servers.size() > kMaxServers) {
            index.erase(servers.back().first);
            servers.pop_back();
        }
    }
    // Returns "" for an unknown server. A found one is spliced to the front, which moves the node
    // without changing its iterator, so the index needs no update.
    std::string Find(const std::string& server) {
        auto found = index.find(server);
        if (found == index.end()) return "";
        servers.splice(servers.begin(), servers, found->second);
        return found->second->second;
    }
};

namespace {

using StateRef = std::weak_ptr<FetchedFrom::State>;

// "host:port" of the URL, the host in lower case; "" for none, or for a
// host longer than any name or address.
std::string ServerOf(GUri* uri) {
    // A URL that failed to parse arrives as null and yields "".
    const char* host = uri != nullptr ? g_uri_get_host(uri) : nullptr;
    // An empty host yields "" too, so such URLs share no entry.
    if (host == nullptr || *host == '\0' || std::strlen(host) > FetchedFrom::kMaxHostBytes) return "";
    std::string server = host;
    // Lower-casing makes "Host.Local" and "host.local" one key. The byte goes through unsigned
    // char because std::tolower is undefined for negative values.
    std::transform(server.begin(), server.end(), server.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const int port = g_uri_get_port(uri);
    return server + ":" + std::to_string(port >= 0 ? port : 80);
}

void OnAnswerHeaders(SoupMessage* msg, gpointer data) noexcept {
    Guarded("a description's address", [&] {
        // Locking the weak reference fails once the FetchedFrom, and so its State, is gone;
        // nothing is recorded then.
        std::shared_ptr<FetchedFrom::State> state = static_cast<StateRef*>(data)->lock();
        GSocketAddress* peer = soup_message_get_remote_address(msg);
        // Only an inet peer has an address to record. Any other kind of socket address, or none,
        // leaves the entry unchanged.
        if (!state || peer == nullptr || !G_IS_INET_SOCKET_ADDRESS(peer)) return;
        const std::string server = ServerOf(soup_message_get_uri(msg));
        if (server.empty()) return;
        // g_inet_address_to_string hands over a new string. It is copied into the State and then
        // freed.
        gchar* address =
            g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(peer)));
        state->Record(server, address);
        g_free(address);
    });
}

// Destroy notify of every handler connected here: each handler owns one heap weak_ptr, deleted
// when the handler is disconnected or its object finalized.
void DeleteRef(gpointer ref, GClosure*) noexcept { delete static_cast<StateRef*>(ref); }

// Runs for every message the session queues. Only GETs, as description fetches are, get an answer
// handler. Each one gets its own copy of the weak reference, so its lifetime follows the message
// and not the session handler.
void OnRequestQueued(SoupSession*, SoupMessage* msg, gpointer data) noexcept {
    Guarded("a fetch to record", [&] {
        if (!guard::IsMethod(soup_message_get_method(msg), "GET")) return;
        g_signal_connect_data(msg, "got-headers", G_CALLBACK(&OnAnswerHeaders),
                              new StateRef(*static_cast<StateRef*>(data)), &DeleteRef, GConnectFlags(0));
    });
}

}  // namespace

FetchedFrom::FetchedFrom() : state_(std::make_shared<State>()) {}

void FetchedFrom::Attach(GUPnPContext* context) {
    // Attaching a context twice keeps a single handler. A second handler would be a second id that
    // Detach could not disconnect.
    if (handlers_.count(context) != 0) return;
    // The handler id is kept so that Detach can disconnect exactly this handler from the context's
    // session.
    handlers_[context] = g_signal_connect_data(gupnp_context_get_session(context), "request-queued",
                                               G_CALLBACK(&OnRequestQueued), new StateRef(state_), &DeleteRef,
                                               GConnectFlags(0));
}

// Only the session's request-queued handler is removed. Messages already queued keep their
// got-headers handlers and still record while the State lives.
void FetchedFrom::Detach(GUPnPContext* context) {
    auto found = handlers_.find(context);
    if (found == handlers_.end()) return;
    g_signal_handler_disconnect(gupnp_context_get_session(context), found->second);
    handlers_.erase(found);
}

std::string FetchedFrom::AddressOf(GUPnPContext* context, const char* location) {
    // A null or unparsable location leaves uri null, and the result is "".
    GUri* uri = location != nullptr ? g_uri_parse(location, G_URI_FLAGS_NONE, nullptr) : nullptr;
    // The context names a link-local IPv6 server as it fetches it; it takes
    // only addresses.
    const char* host = uri != nullptr ? g_uri_get_host(uri) : nullptr;
    // Only a host that is an IP literal is rewritten by the context. A host name is looked up as
    // it is written.
    if (host != nullptr && g_hostname_is_ip_address(host)) {
        gchar* rewritten = gupnp_context_rewrite_uri(context, location);
        g_uri_unref(uri);
        // A failed rewrite or parse leaves uri null, so the lookup yields "".
        uri = rewritten != nullptr ? g_uri_parse(rewritten, G_URI_FLAGS_NONE, nullptr) : nullptr;
        g_free(rewritten);
    }
    const std::string server = ServerOf(uri);
    if (uri != nullptr) g_uri_unref(uri);
    return server.empty() ? "" : state_->Find(server);
}

}  // namespace qnet
