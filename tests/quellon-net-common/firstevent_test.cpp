// Subscriptions against a device of the test's own. The first event, which a
// device sends right after answering the subscription, may come before the
// control point has read that answer, and GUPnP then drops it: the device
// sends it before answering, every time or only the first time. It also
// refuses subscriptions, as a device whose places are taken does, or fails
// its fetches for a while. And what a listener throws from an event never
// reaches GLib.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iostream>
#include <thread>

#include "common/scopedlock.h"
#include "quellon-net-common/engine/gupnpctrlpoint.h"
#include "quellon-net-common/engine/resultcodes.h"
#include "quellon-net-common/engine/upnpengine.h"
#include "tests/quellon-net-common/netrig.h"
#include "tests/quellon-net-common/rawdevices.h"
#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"

namespace {

using namespace std::chrono_literals;

// A root device with one evented service ("Level"), served by hand on
// 127.0.0.1. The n-th new subscription gets the SID "uuid:sub-<n>" and a first
// event with Level <n>: with `earlyFirst`, the first subscription's event is
// sent and answered before the subscription is answered; every other one a
// second after the answer, which a control point has read by then on all but
// the most loaded machines. A `silent` device sends no event at all. The
// first `refused` new subscriptions are answered 503, as by a device whose
// places are all taken; with `refusing`, every one until StopRefusing. The
// first `failedDescriptions` fetches of its description and the first
// `failedScpds` of its service description are answered 503, as by a
// server too busy for them.
class EventDevice {
public:
    static constexpr const char* kUuid = "f1e5e000-0000-4000-8000-000000000001";
    struct Behaviour {
        bool earlyFirst = false;
        bool silent = false;
        int refused = 0;
        bool refusing = false;
        int failedDescriptions = 0;
        int failedScpds = 0;
    };

    explicit EventDevice(Behaviour behaviour) : behaviour_(behaviour), refusing_(behaviour.refusing) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof where;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&where), length) != 0 || listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &length) != 0 || pipe(stop_) != 0)
            throw std::runtime_error("event device: cannot listen");
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(where.sin_port));
        thread_ = std::thread([this] { Serve(); });
    }
    ~EventDevice() {
        close(stop_[1]);
        thread_.join();
        close(stop_[0]);
        close(listener_);
    }
    std::string Location() const { return url_ + "/description.xml"; }
    // New subscriptions asked for, refused ones included.
    int Subscriptions() const { return subscriptions_; }
    void StopRefusing() { refusing_ = false; }
    int DescriptionFetches() const { return descriptionFetches_; }
    int ScpdFetches() const { return scpdFetches_; }

private:
    bool Readable(int fd) {
        pollfd ready[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        return poll(ready, 2, 30000) > 0 && ready[1].revents == 0 && ready[0].revents != 0;
    }
    // The request's head (no request of a control point has a body here).
    std::string ReadHead(int fd) {
        std::string head;
        char buffer[2048];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && Readable(fd)) {
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            head.append(buffer, static_cast<size_t>(got));
        }
        return head;
    }
    // A header's value ("" when absent); names in any case, as HTTP allows.
    static std::string Header(const std::string& head, const std::string& name) {
        std::string lower = head, wanted = "\r\n" + name + ":";
        for (std::string* text : {&lower, &wanted})
            std::transform(text->begin(), text->end(), text->begin(),
                           [](unsigned char c) { return std::tolower(c); });
        const size_t at = lower.find(wanted);
        if (at == std::string::npos) return "";
        const size_t start = head.find_first_not_of(' ', at + wanted.size());
        return head.substr(start, head.find("\r\n", start) - start);
    }
    static void Send(int fd, const std::string& text) { send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
    static std::string Answer(const std::string& headers, const std::string& body = "") {
        return "HTTP/1.1 200 OK\r\nConnection: close\r\n" + headers +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // Sends the event message to the subscriber's callback and reads its answer.
    void SendEvent(const std::string& callback, int n) {
        const size_t hostStart = callback.find("//") + 2, pathStart = callback.find('/', hostStart);
        const std::string host = callback.substr(hostStart, pathStart - hostStart);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(std::stoi(host.substr(host.find(':') + 1))));
        inet_pton(AF_INET, host.substr(0, host.find(':')).c_str(), &to.sin_addr);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            const std::string body =
                "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">"
                "<e:property><Level>" +
                std::to_string(n) + "</Level></e:property></e:propertyset>";
            Send(fd, "NOTIFY " + callback.substr(pathStart) + " HTTP/1.1\r\nHOST: " + host +
                         "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nNT: upnp:event\r\n"
                         "NTS: upnp:propchange\r\nSID: uuid:sub-" +
                         std::to_string(n) + "\r\nSEQ: 0\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
            ReadHead(fd);
        }
        close(fd);
    }
    void Serve() {
        while (Readable(listener_)) {
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const std::string head = ReadHead(client);
            const std::string line = head.substr(0, head.find("\r\n"));
            const bool busy =
                (line.rfind("GET /description.xml", 0) == 0 &&
                 ++descriptionFetches_ <= behaviour_.failedDescriptions) ||
                (line.rfind("GET /scpd.xml", 0) == 0 && ++scpdFetches_ <= behaviour_.failedScpds);
            if (busy) {
                Send(client, kUnavailable);
            } else if (line.rfind("GET /description.xml", 0) == 0) {
                Send(client, Answer("Content-Type: text/xml\r\n",
                                    qtest::RawRoot(qtest::RawDevice(
                                        std::string("uuid:") + kUuid,
                                        qtest::RawService("urn:test-example-com:service:Level:1", "/scpd.xml",
                                                          "urn:test-example-com:serviceId:Level")))));
            } else if (line.rfind("GET /scpd.xml", 0) == 0) {
                Send(client,
                     Answer("Content-Type: text/xml\r\n",
                            "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
                            "<specVersion><major>1</major><minor>0</minor></specVersion><actionList/>"
                            "<serviceStateTable><stateVariable sendEvents=\"yes\"><name>Level</name>"
                            "<dataType>string</dataType></stateVariable></serviceStateTable></scpd>"));
            } else if (line.rfind("SUBSCRIBE ", 0) == 0 && Header(head, "SID").empty() &&
                       (++subscriptions_ <= behaviour_.refused || refusing_)) {
                Send(client, kUnavailable);
            } else if (line.rfind("SUBSCRIBE ", 0) == 0 && Header(head, "SID").empty()) {
                const int n = subscriptions_;
                std::string callback = Header(head, "CALLBACK");
                callback = callback.substr(1, callback.find('>') - 1);  // "<url>"
                const std::string answer =
                    Answer("SID: uuid:sub-" + std::to_string(n) + "\r\nTIMEOUT: Second-300\r\n");
                if (behaviour_.silent) {
                    Send(client, answer);
                } else if (n == 1 && behaviour_.earlyFirst) {
                    SendEvent(callback, n);
                    Send(client, answer);
                } else {
                    Send(client, answer);
                    std::this_thread::sleep_for(1s);
                    SendEvent(callback, n);
                }
            } else {
                // Renewals and cancellations.
                const std::string sid = Header(head, "SID");
                Send(client, Answer(sid.empty() ? "" : "SID: " + sid + "\r\nTIMEOUT: Second-300\r\n"));
            }
            close(client);
        }
    }

    const Behaviour behaviour_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::string url_;
    static constexpr const char* kUnavailable =
        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

    std::atomic<bool> refusing_;
    std::atomic<int> subscriptions_{0}, descriptionFetches_{0}, scpdFetches_{0};
    std::thread thread_;
};

class FirstEventTest : public qtest::ListeningCtrlPointTest {
protected:
    int OnDeviceAdded(const qnet::DeviceReference& found) override {
        device = found;
        return qnet::kSuccess;
    }
    int OnEventNotify(const qnet::RemoteService&, const qnet::EventVariables& vars) override {
        for (const auto& variable : vars) levels.push_back(variable.second);
        return qnet::kSuccess;
    }
    // Announces the device until it is followed, then subscribes to its service.
    void Subscribe(const EventDevice& server, const qnet::GupnpCtrlPoint::Retries& retries = {}) {
        ctrlPoint->SetRetries(retries);
        ASSERT_TRUE(qtest::AnnounceUntil([&] { qtest::Announce(server.Location(), EventDevice::kUuid); },
                                         [&] { return Read([&] { return device != nullptr; }); },
                                         qtest::kNetworkPatience));
        const qnet::DeviceReference followed = Read([&] { return device; });
        ASSERT_EQ(qnet::kSuccess, ctrlPoint->Subscribe(*followed->GetServices().at(0), false));
    }
    std::vector<std::string> Levels() {
        return Read([&] { return levels; });
    }

    qnet::DeviceReference device;     // guarded by the control point's lock
    std::vector<std::string> levels;  // likewise: the Level of each event, in order
};

TEST_F(FirstEventTest, AFirstEventDroppedBeforeTheAnswerIsMadeUpBySubscribingAnew) {
    qtest::LogCapture log;
    EventDevice server({true, false, 0});
    Subscribe(server);
    // The first subscription's event came too early; a later one's counts.
    ASSERT_TRUE(qtest::WaitUntil([&] { return !Levels().empty(); }, 2 * qtest::kNetworkPatience))
        << log.Text();
    EXPECT_EQ(std::vector<std::string>{std::to_string(server.Subscriptions())}, Levels());
    EXPECT_GE(server.Subscriptions(), 2);
    EXPECT_EQ(1u, log.Occurrences("No first event from service urn:test-example-com:serviceId:Level of UPnP "
                                  "device 'uuid:" +
                                  std::string(EventDevice::kUuid) + "' [" + EventDevice::kUuid +
                                  "] within 5 s: subscribing anew"));
}

// A device whose event messages are held up (its event connections taken by
// others) is asked again however long that takes, at growing waits.
TEST_F(FirstEventTest, ADeviceThatNeverSendsAnEventIsSubscribedAnewAtGrowingWaits) {
    qtest::LogCapture log;
    EventDevice server({false, true, 0});
    qnet::GupnpCtrlPoint::Retries retries;
    retries.firstEventWait = 1s;
    retries.resubscribeWait = 1s;
    retries.longestWait = 2s;
    Subscribe(server, retries);
    // The quick tries, then the waits of a lost subscription, capped.
    const int quick = 1 + static_cast<int>(qnet::GupnpCtrlPoint::kFirstEventRenewals);
    EXPECT_TRUE(
        qtest::WaitUntil([&] { return server.Subscriptions() >= quick + 3; }, 4 * qtest::kNetworkPatience))
        << log.Text();
    const std::string missing =
        "No first event from service urn:test-example-com:serviceId:Level of UPnP device "
        "'uuid:" +
        std::string(EventDevice::kUuid) + "' [" + EventDevice::kUuid + "] within 1 s";
    EXPECT_TRUE(log.Contains(missing + ": subscribing anew in 1 s")) << log.Text();
    // Renewals of one cause, one line: anyone can announce silent devices.
    EXPECT_EQ(1u, log.Count(missing + ": subscribing anew")) << log.Text();
    EXPECT_FALSE(log.Contains("no more attempts"));
    EXPECT_TRUE(Levels().empty());
}

// A device that refuses subscriptions (its places are taken) is subscribed
// to again after a growing wait, for as long as it is followed.
class RefusedSubscriptionTest : public FirstEventTest {
protected:
    void Subscribe(const EventDevice& server) {
        qnet::GupnpCtrlPoint::Retries retries;
        retries.resubscribeWait = 1s;
        retries.longestWait = 2s;
        FirstEventTest::Subscribe(server, retries);
    }
    const std::string lost =
        "Subscription to service urn:test-example-com:serviceId:Level of UPnP device 'uuid:" +
        std::string(EventDevice::kUuid) + "' [" + EventDevice::kUuid + "] lost: ";
    qtest::LogCapture log;
};

TEST_F(RefusedSubscriptionTest, EventsComeOnceTheDeviceTakesTheSubscription) {
    EventDevice server({false, false, 2});
    Subscribe(server);
    ASSERT_TRUE(qtest::WaitUntil([&] { return !Levels().empty(); }, 2 * qtest::kNetworkPatience))
        << log.Text();
    EXPECT_EQ(std::vector<std::string>{"3"}, Levels());
    // Two losses, one line: the second is counted for the next.
    EXPECT_EQ(1u, log.Occurrences(lost));
    EXPECT_TRUE(log.Contains(": subscribing anew in 1 s"));
}

// An attack that holds the device's places far longer than a few attempts
// last: the control point never gives up, and its attempts are spaced.
TEST_F(RefusedSubscriptionTest, ADeviceThatRefusesForLongIsSubscribedToOnceItTakesSubscriptions) {
    EventDevice server({false, false, 0, true});
    Subscribe(server);
    const int attempts = 12;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        qtest::WaitUntil([&] { return server.Subscriptions() >= attempts; }, 4 * qtest::kNetworkPatience))
        << log.Text();
    // The waits grew to the longest: 1 s, then 2 s each.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1 + 2 * (attempts - 3)));
    EXPECT_TRUE(Levels().empty());
    server.StopRefusing();
    ASSERT_TRUE(qtest::WaitUntil([&] { return !Levels().empty(); }, qtest::kNetworkPatience)) << log.Text();
    EXPECT_EQ(std::vector<std::string>{std::to_string(server.Subscriptions())}, Levels());
    // Losses of one cause, one line each interval.
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LE(log.Occurrences(lost), 1u + static_cast<size_t>(took / qnet::GupnpCtrlPoint::kLogInterval));
    EXPECT_FALSE(log.Contains("no more attempts"));
}

// A listener that throws what no handler of the tree expects.
class ThrowingListenerTest : public FirstEventTest {
protected:
    int OnEventNotify(const qnet::RemoteService&, const qnet::EventVariables&) override { throw 42; }
};

TEST_F(ThrowingListenerTest, AnExceptionFromAnEventIsLoggedAndTheEngineGoesOn) {
    qtest::LogCapture log;
    EventDevice server({});
    Subscribe(server);
    ASSERT_TRUE(log.WaitFor("UPnP: an event failed: Unknown exception type: 'int'", qtest::kNetworkPatience))
        << log.Text();
    const qnet::DeviceReference followed = Read([&] { return device; });
    EXPECT_EQ(qnet::kSuccess, ctrlPoint->Subscribe(*followed->GetServices().at(0), true));
}

}  // namespace

namespace {

// A server too busy for a device's fetches for a while: the device is
// followed once its fetches are answered, since they are made anew while it
// is announced.
struct BusyFetches {
    const char* what;
    EventDevice::Behaviour behaviour;
};

void PrintTo(const BusyFetches& fetches, std::ostream* out) { *out << fetches.what; }

class FetchedAgainTest : public FirstEventTest, public ::testing::WithParamInterface<BusyFetches> {};

TEST_P(FetchedAgainTest, ADeviceWhoseFetchesFailForAWhileIsFollowedOnceTheyAreAnswered) {
    qtest::LogCapture log;
    EventDevice server(GetParam().behaviour);
    qnet::GupnpCtrlPoint::Retries retries;
    retries.refetchWait = 1s;
    retries.longestWait = 2s;
    ctrlPoint->SetRetries(retries);
    EXPECT_TRUE(qtest::AnnounceUntil([&] { qtest::Announce(server.Location(), EventDevice::kUuid); },
                                     [&] { return Read([&] { return device != nullptr; }); },
                                     4 * qtest::kNetworkPatience))
        << log.Text();
    std::cout << GetParam().what << ": " << server.DescriptionFetches() << " fetches of the description and "
              << server.ScpdFetches() << " of the service description" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(BusyServers, FetchedAgainTest,
                         ::testing::Values(BusyFetches{"description", {false, false, 0, false, 5, 0}},
                                           BusyFetches{"service description",
                                                       {false, false, 0, false, 0, 12}}),
                         [](const ::testing::TestParamInfo<BusyFetches>& info) {
                             return std::string(info.param.what) == "description" ? "Description"
                                                                                  : "ServiceDescription";
                         });

}  // namespace
