/*
 * Implements the Ping test device and the helpers that build raw HTTP request text for it.
 * SetupServices registers one service from the embedded SCPD. OnAction reports success for any
 * action without reading its arguments. ServerPort asks the engine thread for its contexts' port
 * until one reports a nonzero value. The request builders then produce text that a client writes
 * on a connection to that port.
 */
#include "tests/quellon-net-common/pingdevice.h"

#include <stdexcept>

#include "quellon-net-common/engine/resultcodes.h"
#include "tests/support/testsupport.h"

namespace qtest {

namespace {

// The same type is registered by SetupServices and named in PingRequest's envelope and SOAPACTION
// header, so the request reaches this service.
const char* const kServiceType = "urn:quellon-test:service:Ping:1";

}  // namespace

const char* const PingDevice::kScpd = R"(<?xml version="1.0"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <actionList><action><name>Ping</name></action></actionList>
  <serviceStateTable/>
</scpd>)";

PingDevice::PingDevice() : DeviceHost("urn:schemas-upnp-org:device:Basic:1", "ping", "") {}

int PingDevice::SetupServices() {
    auto service = std::make_shared<qnet::Service>(kServiceType, "urn:quellon-test:serviceId:Ping", "Ping");
    // A description that fails to load ends setup with kFailure before any service is added.
    if (service->SetSCPDXML(kScpd) != qnet::kSuccess) return qnet::kFailure;
    return AddService(service);
}

int PingDevice::OnAction(qnet::Action&) { return qnet::kSuccess; }

int ServerPort(qnet::UpnpEngine& engine) {
    int port = 0;
    qtest::WaitUntil(
        [&] {
            // Contexts are read on the engine thread. Each pass overwrites port, so with several
            // contexts the last one's port is returned.
            engine.GetEngineThread()->RunAndWait(
                [&] {
                    for (GUPnPContext* context : engine.GetContexts())
                        port = static_cast<int>(gupnp_context_get_port(context));
                },
                std::chrono::seconds(5));
            return port != 0;
        },
        std::chrono::seconds(30));
    // WaitUntil's own result is not checked; a port still at 0 after the 30 s means no context
    // ever reported one.
    if (port == 0) throw std::runtime_error("the engine has no network context");
    return port;
}

std::string DescriptionRequest(int port) {
    return std::string("GET ") + PingDevice::kDescriptionPath +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

std::string PingRequest(int port) {
    return ActionRequest(port, PingDevice::kControlPath, kServiceType, "Ping");
}

std::string ActionRequest(int port, const std::string& controlPath, const std::string& serviceType,
                          const std::string& action,
                          const std::vector<std::pair<std::string, std::string>>& arguments) {
    // For PingRequest the body is an envelope around an empty <u:Ping
    // xmlns:u="urn:quellon-test:service:Ping:1"></u:Ping>. The SOAPACTION header is
    // "urn:quellon-test:service:Ping:1#Ping".
    std::string body =
        "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
        action + " xmlns:u=\"" + serviceType + "\">";
    for (const auto& [name, value] : arguments) body += "<" + name + ">" + value + "</" + name + ">";
    body += "</u:" + action + "></s:Body></s:Envelope>";
    // Content-Length is the body's byte count, so argument values are counted exactly as they were
    // pasted into the body.
    return "POST " + controlPath + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"" + serviceType + "#" + action +
           "\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace qtest
