// The addresses that a context's session really fetched descriptions from.
// A device's description URL is text its announcer chose: any name, or
// another spelling of an address. What counts a device against a host is
// the peer address of the connection its description came over, recorded
// here for each server (host and port as the URL names it) when its answer's
// headers arrive, and looked up when GUPnP reports the device it described.
// Holds the kMaxServers most recently used servers; a server whose host is
// longer than kMaxHostBytes (no name or address is) is not recorded.
//
// Engine thread only.
#pragma once

#include <libgupnp/gupnp.h>
#include <libsoup/soup.h>

#include <map>
#include <memory>
#include <string>

namespace qnet {

class FetchedFrom {
public:
    static constexpr size_t kMaxServers = 1024;
    static constexpr size_t kMaxHostBytes = 255;

    // A fetch that ends after the recorder is gone records nothing.
    FetchedFrom();
    FetchedFrom(const FetchedFrom&) = delete;
    FetchedFrom& operator=(const FetchedFrom&) = delete;

    // Records the fetches of the context's session from now on, until detached.
    // The context outlives its attachment.
    void Attach(GUPnPContext* context);
    void Detach(GUPnPContext* context);

    // The address that the latest fetch from the server of `location` came
    // from, as the context would fetch it; "" when none is known.
    std::string AddressOf(GUPnPContext* context, const char* location);

    struct State;

private:
    std::shared_ptr<State> state_;
    std::map<GUPnPContext*, gulong> handlers_;  // of each attached context's session
};

}  // namespace qnet
