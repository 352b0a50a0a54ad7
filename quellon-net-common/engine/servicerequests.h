// The server guard's own requests to the services of its server
// (serverguard.h), through the context's session: the cancellations that a
// service is told (heldcancellations.h); and the guard's own callback, which
// a new subscription gets after its subscriber's once the unit keeps all the
// given-back subscriptions it may: a service tries it only once the
// subscriber's have failed, and the guard's answer (412) makes the service
// end the subscription at once. Its path is random, per session.
//
// Engine thread only.
#pragma once

#include <libsoup/soup.h>

#include <memory>
#include <string>

namespace qnet {

// A context's session, for the guard's requests to the services of the
// context's server, and the path of the guard's callback there.
class ServiceSession {
public:
    explicit ServiceSession(SoupSession* session);
    ~ServiceSession();
    ServiceSession(const ServiceSession&) = delete;
    ServiceSession& operator=(const ServiceSession&) = delete;

    // Sends `method` for the subscription `sid` to the event URL `url`; its
    // answer is dropped.
    void Send(const std::string& url, const char* method, const std::string& sid) const;
    // Whether `msg` is an event message to the guard's callback, from the
    // unit itself (the address it was sent to); another host's is not.
    bool ToOwnCallback(SoupServerMessage* msg) const;
    // Adds a callback of the guard's own, on the address that `msg` came
    // to, after the http ones of the subscription that `msg` asks for; none
    // when it names none or leaves one open (the guard's would be read as
    // part of it, and its path sent to the subscriber). Each subscription gets one of its own, so that the
    // service's report of a failed event names it.
    void AddOwnCallback(SoupServerMessage* msg);

private:
    SoupSession* session_;    // a reference
    const std::string path_;  // of the guard's callbacks: "/<random>/"
    unsigned long added_ = 0;
};

// Where a guard's request reaches the service of a subscription.
struct ServiceAddress {
    std::shared_ptr<const ServiceSession> session;
    std::string url;  // empty when unknown

    // The service that `msg` came to, at the address it came to.
    static ServiceAddress Of(SoupServerMessage* msg, std::shared_ptr<const ServiceSession> session);
    void Send(const char* method, const std::string& sid) const {
        if (session && !url.empty()) session->Send(url, method, sid);
    }
};

}  // namespace qnet
