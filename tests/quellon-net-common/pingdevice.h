// A device that this process hosts with one service whose one action,
// "Ping", answers at once and with nothing: the least a control request can
// cost, so that what the HTTP server itself costs shows. With the port an
// engine serves it on, and the texts of the requests that a client sends it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "quellon-net-common/engine/devicehost.h"
#include "quellon-net-common/engine/upnpengine.h"

namespace qtest {

class PingDevice : public qnet::DeviceHost {
public:
    PingDevice();
    // The service description of its service.
    static const char* const kScpd;
    // Where an engine publishes it, and the service's control and event addresses.
    static constexpr const char* kDescriptionPath = "/device0/description.xml";
    static constexpr const char* kControlPath = "/device0/service0/control";
    static constexpr const char* kEventPath = "/device0/service0/event";

protected:
    int SetupServices() override;
    int OnAction(qnet::Action& action) override;
};

// The HTTP port of the engine's network context, once the started engine
// has one. Throws std::runtime_error when none comes within 30 s.
int ServerPort(qnet::UpnpEngine& engine);

// HTTP/1.1 requests for a server on 127.0.0.1:port, which leave the
// connection open: a read of the description, a Ping action, and any action
// with its arguments (texts as they go into the body).
std::string DescriptionRequest(int port);
std::string PingRequest(int port);
std::string ActionRequest(int port, const std::string& controlPath, const std::string& serviceType,
                          const std::string& action,
                          const std::vector<std::pair<std::string, std::string>>& arguments = {});

}  // namespace qtest
