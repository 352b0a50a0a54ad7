// This unit with its control point and room table, and peer units of the
// maker's in processes of their own (the device rig) on the same private
// network: which peers it follows, how their events fill the table, and how
// peers leave it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libgupnp/gupnp.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "preamp/core/ampsubsystemmanager.h"
#include "quellon-net-common/engine/gupnpctrlpoint.h"
#include "quellon-net-common/engine/serverguard.h"
#include "quellon-net-common/engine/upnpengine.h"
#include "quellon-net-common/quellon-net/quellonnetcontroller.h"
#include "quellon-net-common/quellon-net/quellonnetdevice.h"
#include "quellon-net-common/quellon-net/servicetypes.h"
#include "tests/quellon-net-common/netrig.h"
#include "tests/quellon-net-common/roomtable.h"
#include "tests/support/httpconnection.h"
#include "tests/support/logcapture.h"
#include "tests/support/privatenetwork.h"
#include "tests/support/testsupport.h"

namespace {

using namespace std::chrono_literals;

// The unit as the UPnP subsystem starts it: its device and a control point
// searching every root device, with the controller listening. It starts with
// the first peer, once that one has announced itself.
class PeerUnitTest : public ::testing::Test {
protected:
    void SetUp() override {
        QTEST_SKIP_IF_REFUSED(RefusedMulticastInterface);
        controller = std::make_unique<QuellonNetController>(ctrlPoint);
        ASSERT_TRUE(engine.AddCtrlPoint(ctrlPoint));
        ASSERT_TRUE(engine.AddDevice(device));
    }
    void TearDown() override {
        controller.reset();
        engine.Stop();
    }

    // Waits until the peer's entry is there and satisfies `check`.
    bool WaitForEntry(const std::string& uuid, const std::function<bool(const RoomDevice&)>& check,
                      std::chrono::milliseconds limit = qtest::kNetworkPatience) const {
        return qtest::WaitUntil(
            [&] {
                const RoomDeviceMap table = qtest::RoomTable(*controller);
                return table.count(uuid) != 0 && check(table.at(uuid));
            },
            limit);
    }
    bool WaitForNoEntry(const std::string& uuid,
                        std::chrono::milliseconds limit = qtest::kNetworkPatience) const {
        return qtest::WaitUntil([&] { return qtest::RoomTable(*controller).count(uuid) == 0; }, limit);
    }
    // A peer unit whose product name, room and MAC address are these; the
    // unit starts after the first one's first alive, and after `beforeUnit`.
    std::unique_ptr<qtest::RigProcess> StartPeer(
        const std::vector<std::string>& arguments, const std::string& productName, const std::string& room,
        const std::string& mac, const std::function<void(const qtest::RigProcess&)>& beforeUnit = {}) {
        peerRoots.push_back(std::make_unique<qtest::TempDir>());
        qtest::WriteUnitRoot(peerRoots.back()->path(), productName, room, mac);
        qtest::AnnouncementListener announcements;
        auto peer = std::make_unique<qtest::RigProcess>(arguments, peerRoots.back()->path());
        EXPECT_TRUE(announcements.WaitForAlive(peer->Uuid()));
        if (!started) {
            if (beforeUnit) beforeUnit(*peer);
            started = engine.Start();
            EXPECT_TRUE(started);
            controller->SetRoom(device->GetRoomName());
        }
        return peer;
    }
    // For a failed wait: what the unit logged at every level and what the peer printed.
    static std::string Seen(const qtest::LogCapture& log, const qtest::RigProcess& peer) {
        return "\nThe unit logged:\n" + log.Text() + "\nThe peer printed:\n" + peer.Output();
    }
    // The event address of the peer's Product service, as another host finds
    // it; empty when it is not found.
    static std::string ProductEventUrl(const qtest::RigProcess& peer) {
        qtest::Probe probe;
        if (!probe.WaitForDevice("uuid:" + peer.Uuid())) return "";
        for (const qtest::ServiceFacts& service : probe.Describe("uuid:" + peer.Uuid()).services)
            if (service.type == PRODUCT_SERVICE_TYPE) return service.eventUrl;
        return "";
    }
    static bool Complete(const RoomDevice& entry) {
        return !entry.deviceName.empty() && !entry.deviceMAC.empty() && entry.device != nullptr;
    }

    qtest::UnitRig unit{"upnp_friendly_name Unit\nproduct_room Living Room\n"};
    std::shared_ptr<qnet::GupnpCtrlPoint> ctrlPoint = qnet::GupnpCtrlPoint::Create("upnp:rootdevice");
    std::shared_ptr<QuellonNetDevice> device =
        std::make_shared<QuellonNetDevice>("Unit", "", *amp::AmpSubsystemManager::Instance()->config);
    qnet::UpnpEngine engine;
    std::unique_ptr<QuellonNetController> controller;
    bool started = false;
    std::vector<std::unique_ptr<qtest::TempDir>> peerRoots;
};

TEST_F(PeerUnitTest, APeerIsFollowedOnAllItsServicesUntilItsByebyeAndTheUnitNeverListsItself) {
    qtest::LogCapture log;
    auto peer = StartPeer({"Peer One Device", "9eef0000-0000-4000-8000-000000000001"}, "Peer One",
                          "Living Room", "02:00:00:00:00:01");
    ASSERT_TRUE(WaitForEntry(peer->Uuid(), Complete)) << Seen(log, *peer);
    RoomDevice entry = qtest::RoomTable(*controller).at(peer->Uuid());
    EXPECT_EQ("Peer One", entry.deviceName);
    EXPECT_EQ("Living Room", entry.deviceRoom);
    EXPECT_EQ("02:00:00:00:00:01", entry.deviceMAC);
    EXPECT_EQ(peer->Uuid(), entry.device->GetUUID());
    EXPECT_EQ(1u, log.Count("Subscribed: " + PRODUCT_SERVICE_ID + " of device Peer One Device"));
    EXPECT_EQ(1u, log.Count("Subscribed: " + QUELLONNETDEVICE_SERVICE_ID + " of device Peer One Device"));

    // Later events: a Product event without the maker changes nothing; the
    // MAC enters as sent, and the log shows it escaped.
    peer->Send("room Kitchen");
    ASSERT_TRUE(log.WaitFor("State var 'ProductRoom' has value 'Kitchen'", qtest::kNetworkPatience));
    peer->Send("set " + QUELLONNETDEVICE_SERVICE_TYPE + " MAC 02:00:00:00:00:0a\t<&>");
    ASSERT_TRUE(
        WaitForEntry(peer->Uuid(), [](const RoomDevice& e) { return e.deviceMAC != "02:00:00:00:00:01"; }));
    entry = qtest::RoomTable(*controller).at(peer->Uuid());
    EXPECT_EQ("Living Room", entry.deviceRoom);
    EXPECT_EQ("02:00:00:00:00:0a\t<&>", entry.deviceMAC);
    EXPECT_TRUE(log.Contains("(name: Peer One, MAC: 02:00:00:00:00:0a\\09<&>)"));

    ASSERT_TRUE(peer->Stop());
    EXPECT_TRUE(WaitForNoEntry(peer->Uuid()));
    EXPECT_EQ(1u, log.Count("OnDeviceRemoved: Peer One Device"));

    EXPECT_EQ(0u, log.Count("OnDeviceAdded: Unit"));
    EXPECT_EQ(0u, log.Occurrences(device->GetUUID()));
}

TEST_F(PeerUnitTest, APeerWithAnEmptyXmlServiceDescriptionIsNeverAdded) {
    qtest::LogCapture log;
    auto ignored = StartPeer({"--empty-xml", "Ignored Peer", "9eef0000-0000-4000-8000-000000000002"},
                             "Ignored", "Living Room", "02:00:00:00:00:02");
    const std::string ignoring = "Ignoring UPnP device 'Ignored Peer' [uuid:" + ignored->Uuid() + "]";
    ASSERT_TRUE(qtest::WaitUntil([&] { return log.Contains(ignoring); }));
    EXPECT_EQ(0u, qtest::RoomTable(*controller).count(ignored->Uuid()));
    EXPECT_EQ(0u, log.Count("OnDeviceAdded: Ignored Peer"));
    EXPECT_EQ(0u, log.Occurrences("Subscribed: "));
}

TEST_F(PeerUnitTest, APeerThatVanishesWithoutByebyeLeavesWhenItsLeaseExpires) {
    qtest::LogCapture log;
    auto peer = StartPeer({"--lease", "8", "Vanishing Peer", "9eef0000-0000-4000-8000-000000000004"},
                          "Vanishing", "Living Room", "02:00:00:00:00:04");
    ASSERT_TRUE(WaitForEntry(peer->Uuid(), Complete)) << Seen(log, *peer);
    peer->Signal(SIGKILL);
    // Nothing says it went: only its expired announcement removes it.
    EXPECT_FALSE(WaitForNoEntry(peer->Uuid(), 2s));
    EXPECT_TRUE(WaitForNoEntry(peer->Uuid(), 2 * qtest::kNetworkPatience));
    EXPECT_EQ(1u, log.Count("OnDeviceRemoved: Vanishing Peer"));
}

TEST_F(PeerUnitTest, TheControllerGoesWithoutWaitingForAPeerThatNoLongerAnswers) {
    qtest::LogCapture log;
    auto peer = StartPeer({"Stuck Peer", "9eef0000-0000-4000-8000-000000000005"}, "Stuck", "Living Room",
                          "02:00:00:00:00:05");
    ASSERT_TRUE(WaitForEntry(peer->Uuid(), Complete)) << Seen(log, *peer);
    peer->Signal(SIGSTOP);
    controller.reset();
    EXPECT_TRUE(log.Contains("Unsubscribing from Stuck"));
    EXPECT_EQ(0u, log.Occurrences("Problem unsubscribing"));
    // The cancellations are on their way, and the engine thread is free.
    EXPECT_TRUE(engine.GetEngineThread()->RunAndWait([] {}, qnet::UpnpEngine::kWaitLimit));
    engine.Stop();
    peer->Signal(SIGCONT);
}

// Takes event messages on 127.0.0.1 and answers each with 200, as a live
// subscriber does.
class EventSink {
public:
    EventSink() {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof where;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&where), length) != 0 || listen(listener_, 64) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &length) != 0)
            throw std::runtime_error("event sink: cannot listen");
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(where.sin_port)) + "/event";
        thread_ = std::thread([this] {
            for (int client; (client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;
                 close(client)) {
                char request[4096];
                recv(client, request, sizeof request, 0);
                const std::string answer =
                    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
                send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
        });
    }
    ~EventSink() {
        shutdown(listener_, SHUT_RDWR);  // ends the accept
        thread_.join();
        close(listener_);
    }
    const std::string& Url() const { return url_; }

private:
    int listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string url_;
    std::thread thread_;
};

// Another subscriber holds every place the peer gives this unit's address:
// the unit's subscriptions are refused, and made anew once the places are free.
TEST_F(PeerUnitTest, APeerWhosePlacesWereTakenIsFilledInOnceTheyAreFree) {
    qtest::LogCapture log;
    qnet::GupnpCtrlPoint::Retries retries;
    retries.resubscribeWait = 1s;
    ctrlPoint->SetRetries(retries);
    EventSink sink;
    std::string eventUrl;
    std::vector<std::string> taken;  // the other subscriber's SIDs
    auto peer =
        StartPeer({"Busy Peer Device", "9eef0000-0000-4000-8000-000000000006"}, "Busy Peer", "Living Room",
                  "02:00:00:00:00:06", [&](const qtest::RigProcess& started) {
                      eventUrl = ProductEventUrl(started);
                      ASSERT_FALSE(eventUrl.empty());
                      for (qtest::HttpAnswer answer;
                           (answer = qtest::HttpRequest(
                                eventUrl, "SUBSCRIBE",
                                {"CALLBACK: <" + sink.Url() + ">", "NT: upnp:event", "TIMEOUT: Second-300"}))
                               .status == 200;) {
                          const size_t sid = answer.head.find("\r\nSID: ") + 7;
                          taken.push_back(answer.head.substr(sid, answer.head.find("\r\n", sid) - sid));
                      }
                  });
    ASSERT_EQ(qnet::ServerGuard::kMaxSubscriptionsPerHost, taken.size());
    ASSERT_TRUE(
        qtest::WaitUntil([&] { return log.Contains("lost: Service Unavailable: subscribing anew in "); },
                         qtest::kNetworkPatience))
        << Seen(log, *peer);
    EXPECT_EQ(0u, qtest::RoomTable(*controller).at(peer->Uuid()).deviceName.size());

    for (const std::string& sid : taken)
        EXPECT_EQ(200, qtest::HttpRequest(eventUrl, "UNSUBSCRIBE", {"SID: " + sid}).status);
    ASSERT_TRUE(WaitForEntry(peer->Uuid(), Complete, 2 * qtest::kNetworkPatience)) << Seen(log, *peer);
    const RoomDevice entry = qtest::RoomTable(*controller).at(peer->Uuid());
    EXPECT_EQ("Busy Peer", entry.deviceName);
    EXPECT_EQ("Living Room", entry.deviceRoom);
    EXPECT_EQ("02:00:00:00:00:06", entry.deviceMAC);
}

// Event callbacks on `count` ports of 127.0.0.30 that take every event
// message and answer it a byte every 20 s, for as long as they live.
class TricklingCallbacks {
public:
    explicit TricklingCallbacks(int count) {
        if (pipe(stop_) != 0) throw std::runtime_error("trickling callbacks: no pipe");
        for (int i = 0; i < count; ++i) {
            int port = 0;
            listeners_.push_back(qtest::ListenOn("127.0.0.30", port));
            urls_.push_back("http://127.0.0.30:" + std::to_string(port) + "/event");
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~TricklingCallbacks() {
        close(stop_[1]);
        thread_.join();
        for (int fd : listeners_) close(fd);
        for (int fd : clients_) close(fd);
        close(stop_[0]);
    }
    const std::vector<std::string>& Urls() const { return urls_; }

private:
    void Run() {
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        for (size_t sent = 0;; sent = (sent + 1) % answer.size()) {
            std::vector<pollfd> ready{{stop_[0], POLLIN, 0}};
            for (int fd : listeners_) ready.push_back({fd, POLLIN, 0});
            if (poll(ready.data(), ready.size(), 20000) < 0 || ready[0].revents != 0) return;
            for (size_t i = 1; i < ready.size(); ++i)
                if (ready[i].revents != 0)
                    clients_.push_back(accept4(ready[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
            for (int fd : clients_) send(fd, answer.data() + sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }

    int stop_[2] = {-1, -1};
    std::vector<int> listeners_;
    std::vector<int> clients_;  // the event messages taken
    std::vector<std::string> urls_;
    std::thread thread_;
};

// Another host subscribes to the peer's services with callbacks that trickle
// their answers, as often as the peer takes it, on ports enough to take every
// event connection of the first service: the
// unit's events still come, and its entry for the peer fills in during the
// attack.
TEST_F(PeerUnitTest, APeerWhoseEventConnectionsATrickleHoldsIsFilledInDuringTheAttack) {
    qtest::LogCapture log;
    TricklingCallbacks callbacks(12);
    auto peer = StartPeer(
        {"Trickled Peer Device", "9eef0000-0000-4000-8000-000000000008"}, "Trickled Peer", "Living Room",
        "02:00:00:00:00:08", [&](const qtest::RigProcess& started) {
            qtest::Probe probe;
            ASSERT_TRUE(probe.WaitForDevice("uuid:" + started.Uuid()));
            for (const qtest::ServiceFacts& service : probe.Describe("uuid:" + started.Uuid()).services) {
                if (service.eventUrl.empty()) continue;
                const size_t at = service.eventUrl.rfind(':') + 1, path = service.eventUrl.find('/', at);
                const std::string port = service.eventUrl.substr(at, path - at);
                for (const std::string& callback : callbacks.Urls()) {
                    qtest::HttpConnection connection(std::stoi(port), "127.0.0.30");
                    const std::string answer =
                        connection.Exchange("SUBSCRIBE " + service.eventUrl.substr(path) +
                                            " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nCALLBACK: <" +
                                            callback + ">\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n");
                    // Till the host's places are full.
                    if (answer.find("HTTP/1.1 200") != 0) return;
                }
            }
        });
    ASSERT_TRUE(WaitForEntry(peer->Uuid(), Complete, 2 * qtest::kNetworkPatience)) << Seen(log, *peer);
    EXPECT_EQ("Trickled Peer", qtest::RoomTable(*controller).at(peer->Uuid()).deviceName);
}

// An attacker on sixteen addresses takes a peer's places with callbacks that
// answer, and renews them. Its share of the places is the same on each
// address; here one of them is this unit's own, which then gets no place for
// as long as the attack lasts.
class Attacker {
public:
    static constexpr int kAddresses = 16;
    // Subscribes to `eventUrl` ("http://127.0.0.1:<port>/<path>") from each
    // address as often as the peer takes it, this unit's address last.
    Attacker(const std::string& eventUrl, const std::string& callback) : callback_(callback) {
        const size_t port = eventUrl.rfind(':') + 1, path = eventUrl.find('/', port);
        port_ = std::stoi(eventUrl.substr(port, path - port));
        path_ = eventUrl.substr(path);
        for (int address = 1; address <= kAddresses; ++address)
            for (unsigned i = 0; i < qnet::ServerGuard::kMaxSubscriptionsPerHost; ++i)
                Subscribe(address < kAddresses ? "127.0.0." + std::to_string(19 + address) : "127.0.0.1");
    }
    // Renews each place, and subscribes anew for each that the peer refuses
    // to renew: a place it gave to another address may be taken back.
    void Renew() {
        std::map<std::string, std::string> held;
        held.swap(held_);
        for (const auto& [sid, from] : held) {
            const std::string answer = Exchange(from, "SUBSCRIBE", "SID: " + sid + "\r\nTIMEOUT: Second-300");
            if (answer.find("HTTP/1.1 200") == 0)
                held_[sid] = from;
            else
                Subscribe(from);
        }
    }
    // Ends the attack: every place held is cancelled.
    void End() {
        for (const auto& [sid, from] : held_) Exchange(from, "UNSUBSCRIBE", "SID: " + sid);
        held_.clear();
    }

private:
    std::string Exchange(const std::string& from, const std::string& method, const std::string& headers) {
        qtest::HttpConnection connection(port_, from);
        return connection.Exchange(method + " " + path_ + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                   std::to_string(port_) + "\r\n" + headers + "\r\n\r\n");
    }
    void Subscribe(const std::string& from) {
        const std::string answer = Exchange(
            from, "SUBSCRIBE", "CALLBACK: <" + callback_ + ">\r\nNT: upnp:event\r\nTIMEOUT: Second-300");
        const size_t sid = answer.find("\r\nSID: ");
        if (answer.find("HTTP/1.1 200") == 0 && sid != std::string::npos)
            held_[answer.substr(sid + 7, answer.find("\r\n", sid + 7) - sid - 7)] = from;
    }

    const std::string callback_;
    int port_ = 0;
    std::string path_;
    std::map<std::string, std::string> held_;  // the address of each SID
};

// The subscriptions that the unit's session saw refused (503), by address.
struct Refusals {
    std::mutex mutex;
    std::map<std::string, int> byUrl;  // guarded by mutex

    int Fewest() {
        std::lock_guard<std::mutex> lock(mutex);
        int fewest = byUrl.size() < 2 ? 0 : std::numeric_limits<int>::max();
        for (const auto& [url, count] : byUrl) fewest = std::min(fewest, count);
        return fewest;
    }
    // Counts them on the engine's contexts from now on.
    static std::shared_ptr<Refusals> On(qnet::UpnpEngine& engine) {
        auto refusals = std::make_shared<Refusals>();
        std::vector<GUPnPContext*> contexts;
        EXPECT_TRUE(qtest::WaitUntil([&] {
            engine.GetEngineThread()->RunAndWait(
                [&] {
                    for (GUPnPContext* context : engine.GetContexts())
                        g_signal_connect_data(
                            gupnp_context_get_session(context), "request-unqueued", G_CALLBACK(&Unqueued),
                            new std::shared_ptr<Refusals>(refusals),
                            [](gpointer data, GClosure*) noexcept {
                                delete static_cast<std::shared_ptr<Refusals>*>(data);
                            },
                            GConnectFlags(0));
                    contexts = engine.GetContexts();
                },
                qtest::kFaultPatience);
            return !contexts.empty();
        }));
        return refusals;
    }

private:
    static void Unqueued(SoupSession*, SoupMessage* msg, gpointer data) noexcept {
        if (g_strcmp0(soup_message_get_method(msg), "SUBSCRIBE") != 0 ||
            soup_message_get_status(msg) != SOUP_STATUS_SERVICE_UNAVAILABLE)
            return;
        gchar* url = g_uri_to_string(soup_message_get_uri(msg));
        Refusals& refusals = **static_cast<std::shared_ptr<Refusals>*>(data);
        std::lock_guard<std::mutex> lock(refusals.mutex);
        ++refusals.byUrl[url];
        g_free(url);
    }
};

// While an attacker holds a peer's places the unit's subscriptions to both of
// its services are refused, again and again past a few attempts, at waits
// that stop growing at the longest; once the attack ends the peer's entry
// fills in. The waits are short here, as is the attack: it lasts until each
// subscription was refused eight times, two more than the control point once
// tried before it gave up.
TEST_F(PeerUnitTest, APeerHeldByALongAttackIsFilledInOnceTheAttackEnds) {
    qtest::LogCapture log;
    qnet::GupnpCtrlPoint::Retries retries;
    retries.resubscribeWait = 1s;
    retries.longestWait = 4s;
    ctrlPoint->SetRetries(retries);
    EventSink sink;
    std::unique_ptr<Attacker> attacker;
    auto peer = StartPeer({"Attacked Peer Device", "9eef0000-0000-4000-8000-000000000007"}, "Attacked Peer",
                          "Living Room", "02:00:00:00:00:07", [&](const qtest::RigProcess& started) {
                              const std::string eventUrl = ProductEventUrl(started);
                              ASSERT_FALSE(eventUrl.empty());
                              attacker = std::make_unique<Attacker>(eventUrl, sink.Url());
                          });
    ASSERT_TRUE(attacker);
    const std::shared_ptr<Refusals> refusals = Refusals::On(engine);
    for (int refused = 0; (refused = refusals->Fewest()) < 8;) {
        attacker->Renew();
        ASSERT_TRUE(qtest::WaitUntil([&] { return refusals->Fewest() > refused; }, qtest::kNetworkPatience))
            << Seen(log, *peer);
    }
    EXPECT_TRUE(qtest::RoomTable(*controller).at(peer->Uuid()).deviceName.empty());

    attacker->End();
    ASSERT_TRUE(WaitForEntry(peer->Uuid(), Complete, 2 * qtest::kNetworkPatience)) << Seen(log, *peer);
    EXPECT_EQ("Attacked Peer", qtest::RoomTable(*controller).at(peer->Uuid()).deviceName);
    EXPECT_FALSE(log.Contains("no more attempts"));
}

// An attacker on 64 addresses subscribes to a peer's service 16 times from
// each, with callbacks on closed ports of its own addresses, as often as the
// peer takes it: each subscription's events fail, and the peer keeps the
// 1,024 until they expire. This unit, which holds none of them, still gets
// its subscriptions, and its entry for the peer fills in within a minute.
TEST_F(PeerUnitTest, APeerFloodedWithSubscriptionsWhoseCallbacksRefuseIsFilledInWithinAMinute) {
    qtest::LogCapture log;
    std::string eventUrl;
    size_t accepted = 0;
    auto peer = StartPeer(
        {"Flooded Peer Device", "9eef0000-0000-4000-8000-000000000009"}, "Flooded Peer", "Living Room",
        "02:00:00:00:00:09", [&](const qtest::RigProcess& started) {
            eventUrl = ProductEventUrl(started);
            ASSERT_FALSE(eventUrl.empty());
            const size_t at = eventUrl.rfind(':') + 1, path = eventUrl.find('/', at);
            const int port = std::stoi(eventUrl.substr(at, path - at));
            const auto subscribe = [&](const std::string& from) {
                int closed = 0;
                close(qtest::ListenOn(from, closed));
                qtest::HttpConnection connection(port, from);
                const std::string answer =
                    connection.Exchange("SUBSCRIBE " + eventUrl.substr(path) +
                                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                        "\r\nCALLBACK: <http://" + from + ":" + std::to_string(closed) +
                                        "/event>\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n");
                const bool taken = answer.find("HTTP/1.1 200") == 0;
                accepted += taken;
                return taken;
            };
            for (int address = 1; address <= 64; ++address) {
                const std::string from = "127.0.1." + std::to_string(address);
                // A subscription refused while the peer's places are taken
                // is made again once the failures have freed them.
                for (unsigned i = 0; i < qnet::ServerGuard::kMaxSubscriptionsPerHost; ++i)
                    ASSERT_TRUE(qtest::WaitUntil([&] { return subscribe(from); }, qtest::kNetworkPatience))
                        << from << " got no place";
            }
            // The attack goes on until the peer refuses it: the failures came.
            ASSERT_TRUE(qtest::WaitUntil([&] { return !subscribe("127.0.1.64"); }, qtest::kNetworkPatience));
        });
    ASSERT_GE(accepted, 1024u);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitForEntry(peer->Uuid(), Complete, 60s * qtest::kTimeScale)) << Seen(log, *peer);
    std::cout << accepted << " subscriptions whose callbacks refuse: the peer filled in after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       start)
                     .count()
              << " ms" << std::endl;
    EXPECT_EQ("Flooded Peer", qtest::RoomTable(*controller).at(peer->Uuid()).deviceName);
}

}  // namespace
