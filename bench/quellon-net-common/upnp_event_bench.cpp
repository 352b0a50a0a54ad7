// UPnP eventing: from a state-variable change of a hosted device to the
// event's arrival at a subscriber, over loopback in a private network
// namespace (the benchmark needs CAP_SYS_ADMIN to make it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cctype>
#include <iostream>
#include <stdexcept>
#include <string>

#include "tests/support/privatenetwork.h"
#include "quellon-net-common/engine/resultcodes.h"
#include "quellon-net-common/engine/upnpengine.h"

namespace {

using namespace std::chrono_literals;

// Level is the service's only state variable and is marked sendEvents="yes", so each change of it
// is sent to every subscriber; the service has no actions.
const char* const kScpd = R"(<?xml version="1.0"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <actionList/>
  <serviceStateTable>
    <stateVariable sendEvents="yes"><name>Level</name><dataType>string</dataType></stateVariable>
  </serviceStateTable>
</scpd>)";

// Hosts one service, Level. The benchmark reaches the service through the public `level` field,
// which stays null until SetupServices has run.
class LevelDevice : public qnet::DeviceHost {
public:
    LevelDevice() : DeviceHost("urn:schemas-upnp-org:device:Basic:1", "bench", "") {}
    std::shared_ptr<qnet::Service> level;

protected:
    int SetupServices() override {
        level = std::make_shared<qnet::Service>("urn:bench-example-com:service:Level:1",
                                                "urn:bench-example-com:serviceId:Level", "Level");
        // The initial value "0" is what the subscriber's first event carries.
        if (level->SetSCPDXML(kScpd) != qnet::kSuccess) return qnet::kFailure;
        level->SetStateVariable("Level", "0");
        return AddService(level);
    }
};

// Binding to port 0 lets the kernel choose a free loopback port; getsockname reads it back into
// `port`. A failed bind, listen or getsockname throws.
int Listen(uint16_t& port) {
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(sock, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(sock, 8) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen");
    port = ntohs(address.sin_port);
    return sock;
}

// One HTTP message from `sock` (headers and a Content-Length body); empty
// when the peer closed the connection.
std::string ReadMessage(int sock) {
    std::string text;
    size_t headerEnd = std::string::npos;
    size_t wanted = 0;
    for (;;) {
        // The headers are searched for only until their end is found; the size is then fixed once.
        // For example, headers ending at offset 100 with "Content-Length: 37" give wanted = 100 +
        // 4 + 37 = 141. Without the field, the message ends with its blank line.
        if (headerEnd == std::string::npos && (headerEnd = text.find("\r\n\r\n")) != std::string::npos) {
            std::string headers = text.substr(0, headerEnd);
            // Header names are case-insensitive in HTTP, so a lower-cased copy is searched.
            for (char& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const size_t field = headers.find("content-length:");
            wanted = headerEnd + 4 + (field != std::string::npos ? std::stoul(headers.substr(field + 15)) : 0);
        }
        if (headerEnd != std::string::npos && text.size() >= wanted) return text;
        pollfd ready{sock, POLLIN, 0};
        // A silent peer throws after ten seconds rather than hanging the benchmark.
        if (poll(&ready, 1, 10000) <= 0) throw std::runtime_error("no event within 10 s");
        char buffer[4096];
        const ssize_t got = recv(sock, buffer, sizeof buffer, 0);
        if (got <= 0) return "";
        text.append(buffer, static_cast<size_t>(got));
    }
}

// Takes events on one listening socket, following the device's connections.
class Subscriber {
public:
    Subscriber() : listener_(Listen(port_)) {}
    ~Subscriber() {
        if (connection_ >= 0) close(connection_);
        close(listener_);
    }
    uint16_t Port() const { return port_; }

    // Waits for the event that carries `value`, answering each event.
    void WaitForValue(const std::string& value) {
        const std::string wanted = "<Level>" + value + "</Level>";
        for (;;) {
            // One connection from the device is kept for as many events as it carries. When the
            // peer closes it, the next event waits for a new accept.
            if (connection_ < 0) connection_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            const std::string message = ReadMessage(connection_);
            if (message.empty()) {
                close(connection_);
                connection_ = -1;
                continue;
            }
            const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            // Every event is acknowledged, not only the wanted one, so the device is never left
            // waiting on an earlier event it sent.
            send(connection_, ok, sizeof ok - 1, MSG_NOSIGNAL);
            if (message.find(wanted) != std::string::npos) return;
        }
    }

private:
    // Declared before listener_, so this initializer runs before Listen writes the real port into
    // it.
    uint16_t port_ = 0;
    int listener_;
    int connection_ = -1;
};

void Subscribe(uint16_t devicePort, uint16_t callbackPort) {
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(devicePort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot reach the device");
    // The event path is that of the first service, the only one LevelDevice adds. The answer is
    // read before closing so that a refusal throws with its text.
    const std::string request = "SUBSCRIBE /device0/service0/event HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(devicePort) + "\r\nCALLBACK: <http://127.0.0.1:" +
                                std::to_string(callbackPort) +
                                "/>\r\nNT: upnp:event\r\nTIMEOUT: Second-3600\r\nContent-Length: 0\r\n\r\n";
    send(sock, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string answer = ReadMessage(sock);
    close(sock);
    if (answer.compare(0, 12, "HTTP/1.1 200") != 0) throw std::runtime_error("subscription refused: " + answer);
}

void BM_StateVariableChangeToEvent(benchmark::State& state) {
    auto device = std::make_shared<LevelDevice>();
    qnet::UpnpEngine engine;
    engine.AddDevice(device);
    engine.Start();
    uint16_t devicePort = 0;
    // Right after Start the engine may have no context with a port yet. The engine thread is asked
    // up to 500 times, 10 ms apart.
    for (int attempt = 0; attempt < 500 && devicePort == 0; ++attempt) {
        engine.GetEngineThread()->RunAndWait(
            [&] {
                for (GUPnPContext* context : engine.GetContexts()) devicePort = gupnp_context_get_port(context);
            },
            5s);
        if (devicePort == 0) usleep(10000);
    }
    if (devicePort == 0) {
        state.SkipWithError("no network context");
        return;
    }
    Subscriber subscriber;
    Subscribe(devicePort, subscriber.Port());
    // The initial event must be consumed first, or a later wait could be satisfied by it.
    subscriber.WaitForValue("0");  // the initial event

    long value = 0;
    // Each iteration sets a new value (1, 2, 3, …), so an older event can never match. The time
    // covers the change, the event's delivery over loopback and the subscriber's 200 reply.
    for (auto _ : state) {
        const std::string text = std::to_string(++value);
        device->level->SetStateVariable("Level", text);
        subscriber.WaitForValue(text);
    }
}
BENCHMARK(BM_StateVariableChangeToEvent)->Unit(benchmark::kMicrosecond);

}  // namespace

// The namespace is entered before the benchmark library starts. Without CAP_SYS_ADMIN this fails
// and the program exits with status 1.
int main(int argc, char** argv) {
    try {
        qtest::EnterPrivateNetwork();
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
