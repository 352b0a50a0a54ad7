/*
 * Builds the server guard's outgoing requests and its own event callback. ServiceSession holds a
 * session reference and a random "/<uuid>/" path. AddOwnCallback appends a numbered callback under
 * that path to a SUBSCRIBE's CALLBACK header, and ToOwnCallback recognizes NOTIFYs that come back
 * to it from the same address they arrived on. Send issues a method with a SID header and drops
 * the answer. ServiceAddress pairs a session with the event URL of the address a request came to.
 */
#include "quellon-net-common/engine/servicerequests.h"

#include <gio/gio.h>

#include <cstring>
#include <utility>

#include "quellon-net-common/engine/callbackguard.h"
#include "quellon-net-common/engine/guardtools.h"

namespace qnet {

namespace {

std::string RandomPath() {
    gchar* text = g_uuid_string_random();
    std::string path = std::string("/") + text + "/";
    g_free(text);
    return path;
}

// "http://<address>:<port><path>" of the address that `msg` came to; empty
// when it cannot be read.
std::string LocalUrl(SoupServerMessage* msg, const char* path) {
    auto* local = soup_server_message_get_local_address(msg);
    // Addresses that are not IP socket addresses give "", and callers then skip the request or the
    // callback.
    if (local == nullptr || !G_IS_INET_SOCKET_ADDRESS(local)) return "";
    auto* inet = G_INET_SOCKET_ADDRESS(local);
    gchar* host = g_inet_address_to_string(g_inet_socket_address_get_address(inet));
    GUri* uri = g_uri_build(G_URI_FLAGS_NONE, "http", nullptr, host, g_inet_socket_address_get_port(inet),
                            path, nullptr, nullptr);
    gchar* text = g_uri_to_string(uri);
    std::string url = text;
    g_free(text);
    g_uri_unref(uri);
    g_free(host);
    return url;
}

// The service's own event messages come from the address they are sent to;
// anyone else's NOTIFY to the guard's path is not the service's.
bool FromTheUnitItself(SoupServerMessage* msg) {
    auto* local = soup_server_message_get_local_address(msg);
    auto* remote = soup_server_message_get_remote_address(msg);
    if (local == nullptr || remote == nullptr || !G_IS_INET_SOCKET_ADDRESS(local) ||
        !G_IS_INET_SOCKET_ADDRESS(remote))
        return false;
    // Only the IP addresses are compared, not the ports.
    return g_inet_address_equal(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(local)),
                                g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(remote)));
}

// A CALLBACK header of whole "<url>" items: the guard's own is added only
// after those, never inside an item left open.
bool WholeCallbacks(const char* callback) {
    bool open = false, any = false;
    for (const char* c = callback; *c != '\0'; ++c) {
        if (*c == '<') {
            if (open) return false;
            open = any = true;
        } else if (*c == '>') {
            if (!open) return false;
            open = false;
        } else if (!open && *c != ' ' && *c != '\t') {
            return false;
        }
    }
    return any && !open;
}

void OnSent(GObject* session, GAsyncResult* result, gpointer) noexcept {
    Guarded("a request for a service", [&] {
        // The body is read and discarded; with a null error argument, failures are ignored.
        if (GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(session), result, nullptr))
            g_bytes_unref(body);
    });
}

}  // namespace

ServiceSession::ServiceSession(SoupSession* session)
    : session_(SOUP_SESSION(g_object_ref(session))), path_(RandomPath()) {}

ServiceSession::~ServiceSession() { g_object_unref(session_); }

void ServiceSession::Send(const std::string& url, const char* method, const std::string& sid) const {
    SoupMessage* msg = soup_message_new(method, url.c_str());
    // A URL that cannot be parsed gives null, and nothing is sent.
    if (msg == nullptr) return;
    soup_message_headers_replace(soup_message_get_request_headers(msg), "SID", sid.c_str());
    soup_session_send_and_read_async(session_, msg, G_PRIORITY_DEFAULT, nullptr, &OnSent, nullptr);
    g_object_unref(msg);
}

bool ServiceSession::ToOwnCallback(SoupServerMessage* msg) const {
    const char* path = g_uri_get_path(soup_server_message_get_uri(msg));
    // Needs all three: NOTIFY, a path under this session's random prefix, and a sender on the
    // address it came to.
    return guard::IsMethod(soup_server_message_get_method(msg), "NOTIFY") && path != nullptr &&
           g_str_has_prefix(path, path_.c_str()) && FromTheUnitItself(msg);
}

void ServiceSession::AddOwnCallback(SoupServerMessage* msg) {
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    const char* callback = soup_message_headers_get_one(headers, "CALLBACK");
    // A header that is missing, or has text outside complete "<...>" items, is left unchanged.
    if (callback == nullptr || !WholeCallbacks(callback)) return;
    gchar* lower = g_ascii_strdown(callback, -1);
    const bool http = std::strstr(lower, "<http://") != nullptr;
    g_free(lower);
    if (!http) return;
    // The counter makes each path unique within the session: the first is "<path>1", the next
    // "<path>2".
    const std::string own = LocalUrl(msg, (path_ + std::to_string(++added_)).c_str());
    if (own.empty()) return;
    // Appended after the subscriber's items, so the service tries it last.
    soup_message_headers_replace(headers, "CALLBACK", (std::string(callback) + "<" + own + ">").c_str());
}

ServiceAddress ServiceAddress::Of(SoupServerMessage* msg, std::shared_ptr<const ServiceSession> session) {
    // The URL is the request's own path on the local address, which is the event URL the
    // subscriber used.
    return {std::move(session), LocalUrl(msg, g_uri_get_path(soup_server_message_get_uri(msg)))};
}

}  // namespace qnet
