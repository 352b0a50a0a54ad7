// The event messages that wait for their connections: bounded for each
// subscription and each service, however many subscribers never answer and
// however fast the state changes, while an honest subscriber still gets the
// latest value of every variable.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "common/thread.h"
#include "quellon-net-common/engine/devicehost.h"
#include "quellon-net-common/engine/eventconnections.h"
#include "quellon-net-common/engine/resultcodes.h"
#include "quellon-net-common/engine/upnpengine.h"
#include "tests/quellon-net-common/netrig.h"
#include "tests/quellon-net-common/pingdevice.h"
#include "tests/support/httpconnection.h"
#include "tests/support/privatenetwork.h"
#include "tests/support/testsupport.h"

namespace {

using namespace std::chrono_literals;

const char* const kType = "urn:quellon-test:service:Level:1";
const char* const kEventPath = "/device0/service0/event";

class LevelDevice : public qnet::DeviceHost {
public:
    LevelDevice() : DeviceHost("urn:schemas-upnp-org:device:Basic:1", "level", "") {}
    std::shared_ptr<qnet::Service> service;

protected:
    int SetupServices() override {
        service = std::make_shared<qnet::Service>(kType, "urn:quellon-test:serviceId:Level", "Level");
        if (service->SetSCPDXML(R"(<?xml version="1.0"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <actionList/>
  <serviceStateTable>
   <stateVariable sendEvents="yes"><name>Level</name><dataType>string</dataType></stateVariable>
   <stateVariable sendEvents="yes"><name>Mode</name><dataType>string</dataType></stateVariable>
  </serviceStateTable>
</scpd>)") != qnet::kSuccess)
            return qnet::kFailure;
        return AddService(service);
    }
};

// The event messages of every session in the process still queued, most
// of one subscription at once.
std::mutex countsMutex;
std::map<std::string, int> queuedBySid;  // guarded by countsMutex
int mostOfOne = 0;                       // likewise

gboolean OnRequest(GSignalInvocationHint*, guint, const GValue* values, gpointer queued) noexcept {
    auto* msg = static_cast<SoupMessage*>(g_value_get_object(&values[1]));
    const char* sid = soup_message_headers_get_one(soup_message_get_request_headers(msg), "SID");
    if (sid == nullptr || std::strcmp(soup_message_get_method(msg), "NOTIFY") != 0) return TRUE;
    std::lock_guard<std::mutex> lock(countsMutex);
    if (queued != nullptr)
        mostOfOne = std::max(mostOfOne, ++queuedBySid[sid]);
    else
        --queuedBySid[sid];
    return TRUE;
}

// A subscriber's callback that answers every event message at once and
// keeps the latest value of each variable.
class HonestCallback {
public:
    explicit HonestCallback(const std::string& address) {
        int port = 0;
        fd_ = qtest::ListenOn(address, port);
        url = "http://" + address + ":" + std::to_string(port) + "/event";
        thread_ = std::thread([this] {
            for (int client; (client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                std::string request;
                char buffer[4096];
                ssize_t got = 0;
                while (!qtest::IsWholeMessage(request) && (got = recv(client, buffer, sizeof buffer, 0)) > 0)
                    request.append(buffer, static_cast<size_t>(got));
                const std::string answer =
                    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
                close(client);
                std::lock_guard<std::mutex> lock(mutex_);
                for (const char* name : {"Level", "Mode"}) {
                    const std::string open = std::string("<") + name + ">",
                                      end = std::string("</") + name + ">";
                    const size_t at = request.find(open);
                    if (at != std::string::npos)
                        latest_[name] =
                            request.substr(at + open.size(), request.find(end, at) - at - open.size());
                }
            }
        });
    }
    ~HonestCallback() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    std::string Latest(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        return latest_[name];
    }
    std::string url;

private:
    int fd_;
    std::mutex mutex_;
    std::map<std::string, std::string> latest_;  // guarded by mutex_
    std::thread thread_;
};

// An event callback that takes every connection and reads, and never answers.
class SilentCallback {
public:
    explicit SilentCallback(const std::string& address) {
        int port = 0;
        fd_ = qtest::ListenOn(address, port);
        url = "http://" + address + ":" + std::to_string(port) + "/event";
        if (pipe(stop_) != 0) throw std::runtime_error("pipe");
        thread_ = std::thread([this] {
            std::vector<int> clients;
            for (;;) {
                std::vector<pollfd> ready{{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
                for (int c : clients) ready.push_back({c, POLLIN, 0});
                if (poll(ready.data(), ready.size(), -1) <= 0 || ready[0].revents) break;
                if (ready[1].revents) {
                    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) clients.push_back(c);
                }
                for (size_t i = ready.size() - 1; i >= 2; --i) {
                    if (!ready[i].revents) continue;
                    char buf[4096];
                    if (recv(ready[i].fd, buf, sizeof buf, 0) <= 0) {
                        close(ready[i].fd);
                        clients.erase(clients.begin() + (i - 2));
                    }
                }
            }
            for (int c : clients) close(c);
        });
    }
    ~SilentCallback() {
        close(stop_[1]);
        thread_.join();
        close(fd_);
        close(stop_[0]);
    }
    std::string url;

private:
    int fd_, stop_[2];
    std::thread thread_;
};

std::string Subscribe(int port, const std::string& from, const std::string& callback) {
    qtest::HttpConnection client(port, from);
    return client.Exchange(std::string("SUBSCRIBE ") + kEventPath +
                           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nCALLBACK: <" +
                           callback + ">\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n");
}

// The process's resident memory, in KiB.
long RssKib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Subscribers whose callbacks take their event messages and never answer,
// and a stream of changes: each subscription keeps few messages waiting,
// and an honest subscriber gets the latest value of every variable.
TEST(EventQueueTest, SilentSubscribersKeepFewMessagesWaitingAndAnHonestOneGetsTheLatestValues) {
    auto device = std::make_shared<LevelDevice>();
    qnet::UpnpEngine engine;
    ASSERT_TRUE(engine.AddDevice(device));
    ASSERT_TRUE(engine.Start());
    const int port = qtest::ServerPort(engine);
    ASSERT_TRUE(engine.GetEngineThread()->RunAndWait(
        [] {
            auto* session = static_cast<GTypeClass*>(g_type_class_ref(SOUP_TYPE_SESSION));
            static int queued = 1;
            g_signal_add_emission_hook(g_signal_lookup("request-queued", SOUP_TYPE_SESSION), 0, &OnRequest,
                                       &queued, nullptr);
            g_signal_add_emission_hook(g_signal_lookup("request-unqueued", SOUP_TYPE_SESSION), 0, &OnRequest,
                                       nullptr, nullptr);
            g_type_class_unref(session);
        },
        qtest::kFaultPatience));
    std::vector<std::unique_ptr<SilentCallback>> silent;
    for (int host = 1; host <= 15; ++host) {
        const std::string from = "127.0.1." + std::to_string(host);
        silent.push_back(std::make_unique<SilentCallback>(from));
        for (int i = 0; i < 8; ++i)
            ASSERT_EQ(0u, Subscribe(port, from, silent.back()->url).find("HTTP/1.1 200"));
    }
    HonestCallback honest("127.0.2.1");
    ASSERT_EQ(0u, Subscribe(port, "127.0.2.1", honest.url).find("HTTP/1.1 200"));

    const long before = RssKib();
    const int changes = 100;
    for (int i = 0; i < changes; ++i) {
        device->service->SetStateVariable("Level", std::to_string(i));
        std::this_thread::sleep_for(100ms);  // ten changes a second: a knob turned
    }
    device->service->SetStateVariable("Mode", "last");
    const std::string last = std::to_string(changes - 1);
    // Once the engine has run what the stream left it, no subscription keeps
    // more than its share waiting (a moment's peak on a starved engine thread
    // may be higher: it is shown, not asserted).
    ASSERT_TRUE(engine.GetEngineThread()->RunAndWait([] {}, qtest::kFaultPatience));
    {
        std::lock_guard<std::mutex> lock(countsMutex);
        int waitingOfOne = 0;
        for (const auto& [sid, queued] : queuedBySid) waitingOfOne = std::max(waitingOfOne, queued);
        std::cout << "120 silent subscriptions and " << changes << " changes: at most " << mostOfOne
                  << " event messages of one subscription queued at once, " << waitingOfOne
                  << " after the stream; RSS " << before / 1024 << " -> " << RssKib() / 1024 << " MiB" << std::endl;
        // Those waiting, and one on each of a host's connections.
        EXPECT_LE(waitingOfOne, static_cast<int>(2 * qnet::kMaxUnsentPerSubscription));
    }
    // Behind silent hosts, a subscriber that closes its connection after
    // each answer waits up to a grace for each message, oldest first.
    const auto worstWait = qnet::kMaxUnsentPerSubscription * qnet::kEventGrace + qnet::kEventDeadline;
    EXPECT_TRUE(
        qtest::WaitUntil([&] { return honest.Latest("Level") == last && honest.Latest("Mode") == "last"; },
                         qtest::kNetworkPatience + worstWait * qtest::kTimeScale))
        << "the honest subscriber's latest: Level " << honest.Latest("Level") << ", Mode "
        << honest.Latest("Mode");
}

}  // namespace
