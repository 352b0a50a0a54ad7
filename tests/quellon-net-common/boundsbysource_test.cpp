// The bounds of the UPnP code, each shared by source. Descriptions fetched
// again: peers whose servers are busy or slow for a while are followed soon
// after they answer, at the control point's own waits, however many devices
// another host has announced that never answer. Then one table: each bound
// filled from many addresses and from one, after which an honest peer of
// another address, and one of the filling address, still gets through within
// a stated time. The figures go to standard output.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/thread.h"
#include "quellon-net-common/engine/guardtools.h"
#include "quellon-net-common/engine/resultcodes.h"
#include "quellon-net-common/engine/serverguard.h"
#include "quellon-net-common/engine/undescribed.h"
#include "tests/quellon-net-common/netrig.h"
#include "tests/quellon-net-common/pingdevice.h"
#include "tests/quellon-net-common/rawdevices.h"
#include "tests/support/httpconnection.h"
#include "tests/support/logcapture.h"
#include "tests/support/privatenetwork.h"
#include "tests/support/testsupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Loopback(int host) { return "127.0.0." + std::to_string(host); }

std::string Uuid(int host, int device) {
    char uuid[64];  // room for any int, though hosts and devices stay under six digits
    std::snprintf(uuid, sizeof uuid, "fe7c0000-0000-4000-8000-%06d%06d", host, device);
    return uuid;
}

// The description server of one host: "GET /<uuid>.xml" is answered with that
// root device's description (one service, its description at
// "/<uuid>/scpd.xml") after `pause`, and so is the service description; or
// with 503 while the device is busy: for `busy` from its first request, if
// its number is a multiple of `busyEvery`. Any other request (an event
// message: the host is a subscriber's callback too, and counts them) gets 200 at once. Answers after a pause
// are sent side by side, as a host serves its devices.
class DescriptionHost {
public:
    DescriptionHost(std::string address, std::chrono::milliseconds pause, std::chrono::seconds busy = {},
                    int busyEvery = 1)
        : address_(std::move(address)), pause_(pause), busy_(busy), busyEvery_(busyEvery) {
        int port = 0;
        listener_ = qtest::ListenOn(address_, port);
        if (pipe(stop_) != 0) throw std::runtime_error("description host: no pipe");
        url_ = "http://" + address_ + ":" + std::to_string(port);
        accepting_ = std::thread([this] { Accept(); });
    }
    ~DescriptionHost() {
        close(stop_[1]);
        accepting_.join();
        close(stop_[0]);
        close(listener_);
    }
    std::string Location(const std::string& uuid) const { return url_ + "/" + uuid + ".xml"; }
    std::string Callback() const { return url_ + "/event"; }
    // When the busy time of its first device ends; only once a request came.
    Clock::time_point AnswersFrom() {
        std::lock_guard<std::mutex> guard(mutex_);
        return first_ + busy_;
    }
    // The devices whose description was asked for.
    size_t Asked() {
        std::lock_guard<std::mutex> guard(mutex_);
        return asked_.size();
    }
    size_t EventsTaken() const { return events_; }

private:
    bool Readable(int fd) {
        pollfd ready[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        return poll(ready, 2, -1) > 0 && ready[1].revents == 0;
    }
    // A paused answer's thread keeps its stack until the host goes: small
    // stacks, so that hundreds of them fit a 32-bit process.
    void Accept() {
        std::vector<Common::StartedThread> serving;
        while (Readable(listener_)) {
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string answer;
            // Only an answer after a pause takes a thread: refusals come at once.
            if (!Answer(client, answer) || pause_.count() == 0) {
                send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
                close(client);
                continue;
            }
            serving.push_back(Common::StartThread(Common::stack::kWorker, [this, client, answer] {
                std::this_thread::sleep_for(pause_);
                send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
                close(client);
            }));
        }
        for (Common::StartedThread& thread : serving) thread.join();
    }
    // Reads the request and makes its answer; false for a refusal.
    bool Answer(int client, std::string& answer) {
        answer = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        char buffer[4096];
        ssize_t got = 0;
        if (!Readable(client) || (got = recv(client, buffer, sizeof buffer, 0)) <= 0) return false;
        const std::string request(buffer, static_cast<size_t>(got));
        if (request.rfind("NOTIFY ", 0) == 0) ++events_;
        const size_t start = request.find(" /") + 2, end = request.find(".xml ");
        if (request.rfind("GET ", 0) != 0 || end == std::string::npos) return false;
        std::string uuid = request.substr(start, end - start);
        const bool scpd = uuid.size() > 5 && uuid.compare(uuid.size() - 5, 5, "/scpd") == 0;
        if (scpd) uuid.resize(uuid.size() - 5);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            const Clock::time_point now = Clock::now();
            if (asked_.empty()) first_ = now;
            const Clock::time_point asked = asked_.emplace(uuid, now).first->second;
            if (std::stoi(uuid.substr(uuid.size() - 6)) % busyEvery_ == 0 && now < asked + busy_) {
                answer = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
                return false;
            }
        }
        const std::string body =
            scpd ? "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion>"
                   "<major>1</major><minor>0</minor></specVersion><actionList/><serviceStateTable>"
                   "<stateVariable sendEvents=\"yes\"><name>Level</name><dataType>string</dataType>"
                   "</stateVariable></serviceStateTable></scpd>"
                 : qtest::RawRoot(qtest::RawDevice(
                       "uuid:" + uuid,
                       qtest::RawService("urn:test-example-com:service:Level:1", "/" + uuid + "/scpd.xml")));
        answer = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body;
        return true;
    }

    const std::string address_;
    const std::chrono::milliseconds pause_;
    const std::chrono::seconds busy_;
    const int busyEvery_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::string url_;
    std::mutex mutex_;
    Clock::time_point first_;                         // guarded by mutex_
    std::map<std::string, Clock::time_point> asked_;  // likewise: when each device was first asked for
    std::atomic<size_t> events_{0};
    std::thread accepting_;
};

// This unit's control point at its own waits; it records when it reports each device.
class FetchAgainTest : public qtest::ListeningCtrlPointTest {
protected:
    // Announces `devices` devices of the host until it has been asked for
    // `asked` of them (each, unless fewer are named).
    bool AnnounceFailing(DescriptionHost& server, int host, int devices, int asked = 0) {
        const size_t wanted = static_cast<size_t>(asked > 0 ? asked : devices);
        return qtest::AnnounceUntil(
            [&] {
                for (int device = 0; device < devices; ++device)
                    qtest::Announce(server.Location(Uuid(host, device)), Uuid(host, device));
            },
            [&] { return server.Asked() >= wanted; }, 4 * qtest::kNetworkPatience);
    }
    int OnDeviceAdded(const qnet::DeviceReference& device) override {
        added.emplace(device->GetUUID(), Clock::now());
        return qnet::kSuccess;
    }
    size_t Followed(int host, int devices) {
        return Read([&] {
            size_t count = 0;
            for (int device = 0; device < devices; ++device) count += added.count(Uuid(host, device));
            return count;
        });
    }
    Clock::time_point FollowedAt(const std::string& uuid) {
        return Read([&] { return added.at(uuid); });
    }
    // How long after `start` the last of the devices followed was.
    std::chrono::milliseconds LastFollowed(int host, int devices, Clock::time_point start) {
        return Read([&] {
            Clock::time_point last = start;
            for (int device = 0; device < devices; ++device) {
                auto found = added.find(Uuid(host, device));
                if (found != added.end()) last = std::max(last, found->second);
            }
            return std::chrono::duration_cast<std::chrono::milliseconds>(last - start);
        });
    }
    // Announces `devices` devices of the host until all are followed or the limit has passed.
    bool FollowAll(DescriptionHost& server, int host, int devices, std::chrono::milliseconds limit) {
        return qtest::AnnounceUntil(
            [&] {
                for (int device = 0; device < devices; ++device)
                    qtest::Announce(server.Location(Uuid(host, device)), Uuid(host, device));
            },
            [&] { return Followed(host, devices) == static_cast<size_t>(devices); }, limit);
    }

    std::map<std::string, Clock::time_point> added;  // guarded by the control point's lock
};

// A host announces more devices than the unit keeps to fetch again, and
// their descriptions all fail; a peer busy for 40 s after is followed within
// a minute of answering.
TEST_F(FetchAgainTest, APeerBusyFor40sIsFollowedWithinAMinuteOfAnsweringAfterAHostAnnounced1100Fakes) {
    const int fakes = 1100;
    DescriptionHost fakeHost(Loopback(60), 0ms, 24h);  // busy all day
    // Past the devices the unit keeps undescribed, the first ones wait for
    // places that the later ones' failures free: enough of them for the
    // list to be full is asked for, not each.
    ASSERT_TRUE(AnnounceFailing(fakeHost, 60, fakes, qnet::UndescribedDevices::kMaxDevices))
        << fakeHost.Asked() << " fakes fetched";

    const std::chrono::seconds busy = 40s;
    DescriptionHost peer(Loopback(61), 0ms, busy);
    const bool followed = FollowAll(peer, 61, 1, busy + 60s + qtest::kNetworkPatience);
    ASSERT_TRUE(followed) << "not followed " << busy.count() << " s after its first fetch";
    const auto late = FollowedAt(Uuid(61, 0)) - peer.AnswersFrom();
    std::cout << "a peer busy for " << busy.count() << " s after " << fakes << " fakes of one host: followed "
              << std::chrono::duration_cast<std::chrono::milliseconds>(late).count() << " ms after it answers"
              << std::endl;
    EXPECT_LT(late, 60s);
}

// Peers whose servers take 1.5 s over a description, more of them than the
// unit has connections for: their fetches are cut as silent while others
// wait, and each is followed within 30 s all the same.
TEST_F(FetchAgainTest, TwelvePeersAnsweringAfter1500msAreAllFollowedWithin30s) {
    const int first = 70, peers = 12;
    std::vector<std::unique_ptr<DescriptionHost>> hosts;
    for (int host = first; host < first + peers; ++host)
        hosts.push_back(std::make_unique<DescriptionHost>(Loopback(host), 1500ms));
    const auto start = Clock::now();
    const auto followed = [&] {
        size_t count = 0;
        for (int host = first; host < first + peers; ++host) count += Followed(host, 1);
        return count;
    };
    const bool all = qtest::AnnounceUntil(
        [&] {
            for (int host = first; host < first + peers; ++host)
                qtest::Announce(hosts[host - first]->Location(Uuid(host, 0)), Uuid(host, 0));
        },
        [&] { return followed() == peers; }, 30s + 2 * qtest::kNetworkPatience);
    std::cout << peers << " peers answering after 1500 ms, followed after:";
    std::chrono::milliseconds latest{};
    for (int host = first; host < first + peers; ++host) {
        const std::chrono::milliseconds took = LastFollowed(host, 1, start);
        latest = std::max(latest, took);
        std::cout << " " << (Followed(host, 1) != 0 ? std::to_string(took.count()) + " ms" : "-");
    }
    std::cout << std::endl;
    ASSERT_TRUE(all) << followed() << " of " << peers << " followed";
    EXPECT_LT(latest, 30s);
}

// One host with many devices, some of them busy for a minute: each is followed
// soon after its server answers it, at the waits of a host that answers.
TEST_F(FetchAgainTest, ThreeHundredDevicesOfOneHostSomeBusyForAMinuteAreAllFollowedWithin240s) {
    const int host = 90, devices = 300;
    DescriptionHost server(Loopback(host), 150ms, 60s, 15);
    const auto start = Clock::now();
    const bool all = FollowAll(server, host, devices, 240s + qtest::kNetworkPatience);
    const std::chrono::milliseconds latest = LastFollowed(host, devices, start);
    std::cout << devices << " devices of one host answering after 150 ms, every 15th busy for 60 s: "
              << Followed(host, devices) << " followed, the last after " << latest.count() << " ms"
              << std::endl;
    ASSERT_TRUE(all) << Followed(host, devices) << " of " << devices << " followed";
    EXPECT_LT(latest, 240s);
}

// One table for the rule: each bound filled from many addresses or from one
// (127.0.1.<n>); then an honest peer of another address (127.0.2.1), or of
// the filling address 127.0.1.1 with a server of its own, gets through
// within the stated time. Past the given-back subscriptions the unit keeps in
// all, the oldest of the hosts holding the most end, and only hosts holding
// none get through: the same address's peer is a row of the bound of one
// callback.
enum class Bound {
    kSubscriptionPlaces,  // 16 subscriptions a host, 128 in all
    kFetchAgain,          // devices whose descriptions are fetched again: 64 a host, 1,024 in all
    kServedConnections,   // connections to the unit's server that never send a request
    kGivenBack,           // subscriptions whose callbacks refuse their events: 16 a callback, 1,024 kept in all
    kEventConnections,    // the connections of a service's event messages: 10, half a host
};
struct BoundRow {
    const char* name;
    Bound bound;
    bool fromOne;  // the bound is filled from one address, else from many
    bool sameAddress;
    std::chrono::seconds within;
};

void PrintTo(const BoundRow& row, std::ostream* out) { *out << row.name; }

std::string Address(int host) { return "127.0.1." + std::to_string(host); }

// The value of a header of an HTTP answer; empty when it has none.
std::string HeaderOf(const std::string& answer, const std::string& name) {
    const std::string line = "\r\n" + name + ": ";
    const size_t at = answer.find(line);
    if (at == std::string::npos) return "";
    const size_t start = at + line.size();
    return answer.substr(start, answer.find("\r\n", start) - start);
}

// Event callbacks that read each event message whole and never answer it,
// one at each of the addresses and ports asked for, until the test ends.
class SilentCallbacks {
public:
    SilentCallbacks() {
        if (pipe(stop_) != 0) throw std::runtime_error("silent callbacks: no pipe");
    }
    ~SilentCallbacks() {
        close(stop_[1]);
        if (serving_.joinable()) serving_.join();
        close(stop_[0]);
        for (const Peer& peer : peers_) close(peer.fd);
    }
    // A new callback on `address`; all are made before the first Serve.
    std::string Add(const std::string& address) {
        int port = 0;
        peers_.push_back({qtest::ListenOn(address, port), true, {}});
        return "http://" + address + ":" + std::to_string(port) + "/event";
    }
    void Serve() {
        serving_ = Common::StartThread(Common::stack::kWorker, [this] { Run(); });
    }
    // The event messages read whole.
    size_t Reached() const { return reached_; }

private:
    struct Peer {
        int fd;
        bool listening;
        std::string request;
    };
    void Run() {
        for (;;) {
            std::vector<pollfd> ready{{stop_[0], POLLIN, 0}};
            for (const Peer& peer : peers_) ready.push_back({peer.fd, POLLIN, 0});
            if (poll(ready.data(), ready.size(), -1) <= 0 || ready[0].revents != 0) return;
            for (size_t i = ready.size() - 1; i > 0; --i) {
                if (ready[i].revents == 0) continue;
                Peer& peer = peers_[i - 1];
                if (peer.listening) {
                    const int client = accept4(peer.fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (client >= 0) peers_.push_back({client, false, {}});
                    continue;
                }
                char buffer[4096];
                const ssize_t got = recv(peer.fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    close(peer.fd);
                    peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(i - 1));
                    continue;
                }
                const bool whole = qtest::IsWholeMessage(peer.request);
                peer.request.append(buffer, static_cast<size_t>(got));
                if (!whole && qtest::IsWholeMessage(peer.request)) ++reached_;
            }
        }
    }

    int stop_[2] = {-1, -1};
    std::vector<Peer> peers_;  // only the serving thread's once it runs
    std::atomic<size_t> reached_{0};
    Common::StartedThread serving_;
};

// The event messages that the process's services could not deliver to
// their subscribers: those that the service reports failed, and those that
// reached the unit's own server (the server guard's callback, which a
// service tries once the subscriber's have failed).
std::atomic<unsigned> failedEvents{0};
std::atomic<int> unitPort{0};

bool ToTheUnit(GUri* uri) { return g_uri_get_port(uri) == unitPort; }

gboolean CountFailedEvent(GSignalInvocationHint*, guint, const GValue* values, gpointer) noexcept {
    for (GList* item = static_cast<GList*>(g_value_get_pointer(&values[1])); item != nullptr;
         item = item->next)
        if (ToTheUnit(static_cast<GUri*>(item->data))) return TRUE;  // counted once it reached the guard
    ++failedEvents;
    return TRUE;
}

gboolean CountEventToTheUnit(GSignalInvocationHint*, guint, const GValue* values, gpointer) noexcept {
    auto* msg = static_cast<SoupMessage*>(g_value_get_object(&values[1]));
    if (std::strcmp(soup_message_get_method(msg), "NOTIFY") == 0 && ToTheUnit(soup_message_get_uri(msg)))
        ++failedEvents;
    return TRUE;
}

class BoundsTest : public FetchAgainTest, public ::testing::WithParamInterface<BoundRow> {
protected:
    void SetUp() override {
        ASSERT_TRUE(engine.AddDevice(std::make_shared<qtest::PingDevice>()));
        FetchAgainTest::SetUp();
    }
    void TearDown() override {
        for (int fd : idle) close(fd);
        FetchAgainTest::TearDown();
    }
    // The unit's answer to a subscription from `from` whose callback is `callback`.
    std::string Subscribe(int port, const std::string& from, const std::string& callback) {
        qtest::HttpConnection client(port, from);
        return client.Exchange(std::string("SUBSCRIBE ") + qtest::PingDevice::kEventPath +
                               " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nCALLBACK: <" +
                               callback + ">\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n");
    }
    // A connection from `from` to the unit's server that sends nothing.
    void HoldIdle(int port, const std::string& from) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{}, to{};
        local.sin_family = to.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        to.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            ADD_FAILURE() << "no idle connection from " << from;
        idle.push_back(fd);
    }

    // Subscribes 16 times from each of the first `addresses` addresses with
    // a callback on that address that refuses every event (a closed port),
    // until each subscription's first event failed: the places were given
    // back. A subscription refused while the places are full is made again
    // once the failures came; past the given-back subscriptions the unit
    // keeps, a host that holds some is refused, and goes on to the next
    // address. Returns the SIDs.
    std::vector<std::pair<std::string, std::string>> GiveBack(int port, int addresses) {
        std::vector<std::pair<std::string, std::string>> sids;  // SID and address
        unitPort = port;
        EXPECT_TRUE(engine.GetEngineThread()->RunAndWait(
            [] {
                static const gulong failed = g_signal_add_emission_hook(
                    g_signal_lookup("notify-failed", static_cast<GType>(GUPNP_TYPE_SERVICE)), 0,
                    &CountFailedEvent, nullptr, nullptr);
                static const gulong done =
                    g_signal_add_emission_hook(g_signal_lookup("request-unqueued", SOUP_TYPE_SESSION), 0,
                                               &CountEventToTheUnit, nullptr, nullptr);
                (void)failed;
                (void)done;
            },
            qtest::kFaultPatience));
        failedEvents = 0;
        unsigned accepted = 0;
        const auto failuresCame = [&] {
            return qtest::WaitUntil([&] { return failedEvents >= accepted; }, qtest::kNetworkPatience);
        };
        for (int host = 1; host <= addresses; ++host) {
            int closed = 0;
            close(qtest::ListenOn(Address(host), closed));
            const std::string refusing = "http://" + Address(host) + ":" + std::to_string(closed) + "/event";
            for (unsigned i = 0; i < qnet::ServerGuard::kMaxGivenBackPerCallback; ++i) {
                bool taken = false;
                for (int attempt = 0; !taken && attempt < 3; ++attempt) {
                    const std::string answer = Subscribe(port, Address(host), refusing);
                    taken = answer.find("HTTP/1.1 200") == 0;
                    if (taken) {
                        sids.emplace_back(HeaderOf(answer, "SID"), Address(host));
                    } else if (accepted >= qnet::ServerGuard::kMaxGivenBack &&
                               answer.find("HTTP/1.1 503") == 0) {
                        break;
                    } else if (!failuresCame()) {
                        ADD_FAILURE() << failedEvents << " of " << accepted << " failed";
                        return sids;
                    }
                }
                if (!taken && accepted >= qnet::ServerGuard::kMaxGivenBack) break;
                if (!taken) {
                    ADD_FAILURE() << Address(host) << " got no place";
                    return sids;
                }
                ++accepted;
            }
        }
        EXPECT_TRUE(failuresCame()) << failedEvents << " of " << accepted << " failed";
        // The guard's own handler of the last failure has run.
        EXPECT_TRUE(engine.GetEngineThread()->RunAndWait([] {}, qtest::kFaultPatience));
        return sids;
    }
    // The unit's answer to a renewal of `sid` from `from`.
    std::string Renew(int port, const std::string& from, const std::string& sid) {
        qtest::HttpConnection client(port, from);
        return client.Exchange(std::string("SUBSCRIBE ") + qtest::PingDevice::kEventPath +
                               " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nSID: " + sid +
                               "\r\nTIMEOUT: Second-300\r\n\r\n");
    }

    std::vector<int> idle;
};

TEST_P(BoundsTest, AnHonestPeerGetsThroughOnceTheBoundIsFilled) {
    const BoundRow& row = GetParam();
    const int port = qtest::ServerPort(engine);
    const int addresses = row.fromOne                       ? 1
                          : row.bound == Bound::kFetchAgain ? 20
                          : row.bound == Bound::kGivenBack  ? 96
                                                            : 16;
    const std::string honest = row.sameAddress ? Address(1) : "127.0.2.1";
    std::vector<std::unique_ptr<DescriptionHost>> fillers;
    SilentCallbacks silent;
    std::optional<qtest::LogCapture> log;
    if (row.bound == Bound::kEventConnections) log.emplace();
    const auto filling = Clock::now();
    for (int host = 1; host <= addresses; ++host)
        fillers.push_back(std::make_unique<DescriptionHost>(Address(host), 0ms, 24h));
    switch (row.bound) {
        case Bound::kSubscriptionPlaces: {
            // Callbacks that take every event: the places are held, none given back.
            const int each = row.fromOne ? 16 : 128 / addresses;
            for (int host = 1; host <= addresses; ++host) {
                for (int i = 0; i < each; ++i)
                    ASSERT_EQ(
                        0u,
                        Subscribe(port, Address(host), fillers[host - 1]->Callback()).find("HTTP/1.1 200"));
            }
            break;
        }
        case Bound::kFetchAgain: {
            const int each = row.fromOne ? 1100 : 60;
            // One address is filled once twice its share failed: the rest
            // of its fetches go on through the honest peer's turn, at the
            // pace its time budget allows on a loaded machine.
            const int asked = row.fromOne ? 2 * static_cast<int>(qnet::UndescribedDevices::kMaxPerHost) : 0;
            for (int host = 1; host <= addresses; ++host)
                ASSERT_TRUE(AnnounceFailing(*fillers[host - 1], 100 + host, each, asked)) << Address(host);
            break;
        }
        case Bound::kServedConnections:
            for (int host = 1; host <= addresses; ++host)
                for (int i = 0; i < (row.fromOne ? 300 : 300 / addresses); ++i) HoldIdle(port, Address(host));
            break;
        case Bound::kGivenBack: {
            const auto sids = GiveBack(port, addresses);
            ASSERT_FALSE(HasFailure());
            if (row.fromOne) break;
            // The service keeps those whose renewals it answers (200), no more
            // than the unit keeps; those ended are refused (412): the service
            // has let go of most of them already (its refusal names its
            // reason; the guard's is the status's own text), and of the
            // others, the oldest of the hosts that held the most, at their
            // next event or when they expire.
            ASSERT_TRUE(engine.GetEngineThread()->RunAndWait([] {}, qtest::kFaultPatience));
            size_t kept = 0, ended = 0, letGo = 0;
            for (const auto& [sid, from] : sids) {
                const std::string answer = Renew(port, from, sid);
                if (answer.find("HTTP/1.1 200") == 0) {
                    ++kept;
                } else if (answer.find("HTTP/1.1 412") == 0) {
                    ++ended;
                    if (answer.find("Precondition Failed") == std::string::npos) ++letGo;
                } else {
                    ADD_FAILURE() << answer;
                }
            }
            std::cout << row.name << ": " << sids.size() << " given back, " << kept << " kept, " << ended
                      << " ended, " << letGo << " of them let go of by the service already" << std::endl;
            EXPECT_LE(kept, qnet::ServerGuard::kMaxGivenBack);
            EXPECT_LE(ended - letGo, qnet::ServerGuard::kMaxEnding);
            break;
        }
        case Bound::kEventConnections: {
            // Each subscription's first event holds a connection unanswered:
            // the host's half of them from one address, all from many.
            std::vector<std::pair<std::string, std::string>> subscribers;
            for (int i = 0; i < 16; ++i) {
                const std::string from = Address(row.fromOne ? 1 : 1 + i);
                subscribers.emplace_back(from, silent.Add(from));
            }
            silent.Serve();
            for (const auto& subscriber : subscribers)
                ASSERT_EQ(0u, Subscribe(port, subscriber.first, subscriber.second).find("HTTP/1.1 200"));
            const size_t held = row.fromOne ? 5 : 10;
            ASSERT_TRUE(
                qtest::WaitUntil([&] { return silent.Reached() >= held; }, 4 * qtest::kNetworkPatience))
                << silent.Reached() << " event messages reached the callbacks";
            break;
        }
    }

    DescriptionHost peer(honest, 0ms, row.bound == Bound::kFetchAgain ? 40s : 0s);
    const auto start = Clock::now();
    switch (row.bound) {
        case Bound::kSubscriptionPlaces:
            EXPECT_EQ(0u, Subscribe(port, honest, peer.Callback()).find("HTTP/1.1 200"));
            break;
        case Bound::kFetchAgain:
            ASSERT_TRUE(FollowAll(peer, 200, 1, 40s + row.within + qtest::kNetworkPatience));
            break;
        case Bound::kServedConnections: {
            qtest::HttpConnection client(port, honest);
            EXPECT_EQ(0u, client.Exchange(qtest::DescriptionRequest(port)).find("HTTP/1.1 200"));
            break;
        }
        case Bound::kGivenBack:
        case Bound::kEventConnections:
            // Through once its first event came.
            {
                const std::string answer = Subscribe(port, honest, peer.Callback());
                ASSERT_EQ(0u, answer.find("HTTP/1.1 200")) << answer;
                EXPECT_TRUE(qtest::WaitUntil([&] { return peer.EventsTaken() > 0; },
                                             row.within + qtest::kNetworkPatience));
                break;
            }
    }
    // From when the peer answers: a busy one only after a while.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        (row.bound == Bound::kFetchAgain ? FollowedAt(Uuid(200, 0)) - peer.AnswersFrom()
                                         : Clock::now() - start));
    std::cout << row.name << ": the honest peer got through after " << took.count() << " ms" << std::endl;
    EXPECT_LT(took, row.within);
    if (row.bound == Bound::kEventConnections && !row.fromOne) {
        // The cuts for hosts holding none: one line a log interval.
        const auto intervals = static_cast<size_t>((Clock::now() - filling) / qnet::guard::kLogInterval);
        const size_t cuts = log->Occurrences("unanswered after 10 s while each host held one");
        EXPECT_GE(cuts, 1u) << log->Text();
        EXPECT_LE(cuts, 1u + intervals) << log->Text();
    }
}

// Past the given-back subscriptions the unit keeps, the guard adds a
// callback of its own to each new subscription. A subscriber whose CALLBACK
// leaves an item open would get the guard's inside its own, and the event
// message sent there would show the guard's path: such a subscription gets
// none, and its event names only what the subscriber gave.
class OwnCallbackTest : public BoundsTest {};

TEST_F(OwnCallbackTest, ACallbackLeftOpenNeverCarriesTheGuardsOwn) {
    const int port = qtest::ServerPort(engine);
    ASSERT_NO_FATAL_FAILURE(GiveBack(port, 96));
    int spyPort = 0;
    const int spy = qtest::ListenOn("127.0.3.1", spyPort);
    qtest::HttpConnection client(port, "127.0.3.1");
    const std::string answer = client.Exchange(
        std::string("SUBSCRIBE ") + qtest::PingDevice::kEventPath + " HTTP/1.1\r\nHost: 127.0.0.1:" +
        std::to_string(port) + "\r\nCALLBACK: <http://127.0.3.1:" + std::to_string(spyPort) +
        "/x\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n");
    if (answer.find("HTTP/1.1 200") == 0) {
        pollfd ready{spy, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, static_cast<int>(qtest::kNetworkPatience.count())), 1);
        const int notify = accept4(spy, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(notify, 0);
        std::string request;
        char buffer[4096];
        for (ssize_t got; request.find("\r\n") == std::string::npos &&
                          (got = recv(notify, buffer, sizeof buffer, 0)) > 0;)
            request.append(buffer, static_cast<size_t>(got));
        close(notify);
        EXPECT_EQ(request.substr(0, request.find("\r\n")), "NOTIFY /x HTTP/1.1");
    }
    close(spy);
}

INSTANTIATE_TEST_SUITE_P(
    Rule, BoundsTest,
    ::testing::Values(
        BoundRow{"SubscriptionPlacesFromManyAddressesThenAnotherHost", Bound::kSubscriptionPlaces, false,
                 false, 5s},
        BoundRow{"SubscriptionPlacesFromOneAddressThenAnotherHost", Bound::kSubscriptionPlaces, true, false,
                 5s},
        BoundRow{"FetchAgainFromOneAddressThenAnotherHost", Bound::kFetchAgain, true, false, 60s},
        BoundRow{"FetchAgainFromOneAddressThenAServerOfTheSameHost", Bound::kFetchAgain, true, true, 60s},
        BoundRow{"ServedConnectionsFromManyAddressesThenAnotherHost", Bound::kServedConnections, false, false,
                 5s},
        BoundRow{"ServedConnectionsFromOneAddressThenTheSameHost", Bound::kServedConnections, true, true, 5s},
        BoundRow{"GivenBackFromManyAddressesThenAnotherHost", Bound::kGivenBack, false, false, 60s},
        BoundRow{"GivenBackFromOneAddressThenTheSameHost", Bound::kGivenBack, true, true, 60s},
        BoundRow{"EventConnectionsFromManyAddressesThenAnotherHost", Bound::kEventConnections, false, false,
                 15s},
        BoundRow{"EventConnectionsFromOneAddressThenAnotherHost", Bound::kEventConnections, true, false,
                 15s}),
    [](const ::testing::TestParamInfo<BoundRow>& info) { return info.param.name; });

}  // namespace
