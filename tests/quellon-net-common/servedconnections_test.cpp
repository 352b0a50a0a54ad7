// What the engine's HTTP server keeps of a connection and of a request, over
// tens of thousands of them on the private network's loopback: memory and
// descriptors stay flat, on new connections that the client closes after
// the answer and on one connection kept alive; and the libsoup that serves
// them is the build's own. The figures go to standard output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <string>

#include "quellon-net-common/engine/upnpengine.h"
#include "tests/quellon-net-common/pingdevice.h"
#include "tests/support/httpconnection.h"
#include "tests/support/loopbackhttp.h"
#include "tests/support/testsupport.h"

namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's quarantine holds freed memory back: only descriptors count.
constexpr bool kMemoryCounts = false;
#else
constexpr bool kMemoryCounts = true;
#endif
constexpr long kFlatKiB = 1024;
constexpr int kRound = 10000;
constexpr int kPairs = 5000;

std::string SubscribeRequest(int port, const std::string& callback) {
    return std::string("SUBSCRIBE ") + qtest::PingDevice::kEventPath +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nCALLBACK: <" + callback +
           ">\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n";
}

// The cancellation of the subscription that `granted` (an answer) granted.
std::string UnsubscribeRequest(int port, const std::string& granted) {
    const size_t sid = granted.find("\r\nSID: ") + 7;
    return std::string("UNSUBSCRIBE ") + qtest::PingDevice::kEventPath +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nSID: " + granted.substr(sid, granted.find("\r\n", sid) - sid) + "\r\n\r\n";
}

struct Usage {
    long rssKiB;
    size_t descriptors;
};

class ServedConnectionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine.AddDevice(device);
        engine.Start();
        port = qtest::ServerPort(engine);
    }
    void TearDown() override { engine.Stop(); }

    // Once the server has let go of every connection the client closed: the
    // count seen then, since a sanitizer build may open descriptors of its
    // own (its symbolizer's pipes) at any moment after.
    Usage Settled(size_t descriptorsBefore) {
        size_t descriptors = 0;
        qtest::WaitUntil(
            [&] {
                descriptors = qtest::OpenDescriptors();
                return descriptors <= descriptorsBefore;
            },
            30s);
        return {qtest::ResidentKiB(), descriptors};
    }

    void ExpectFlat(const char* what, const Usage& before, const Usage& after) {
        std::cout << what << ": RSS " << before.rssKiB << " KiB -> " << after.rssKiB << " KiB, descriptors "
                  << before.descriptors << " -> " << after.descriptors << std::endl;
        if (kMemoryCounts) {
            EXPECT_LT(after.rssKiB - before.rssKiB, kFlatKiB) << what;
        }
        EXPECT_LE(after.descriptors, before.descriptors) << what;
    }

    std::shared_ptr<qtest::PingDevice> device = std::make_shared<qtest::PingDevice>();
    qnet::UpnpEngine engine;
    int port = 0;
};

TEST_F(ServedConnectionsTest, TheLibsoupOfTheDependencyFolderServes) {
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> folders;
    for (std::string line; std::getline(maps, line);)
        if (line.find("/libsoup-3.0.so") != std::string::npos)
            folders.insert(std::filesystem::path(line.substr(line.find('/'))).parent_path().string());
    EXPECT_EQ(std::set<std::string>{std::filesystem::canonical(QUELLON_LIBSOUP_LIB_DIR).string()}, folders);
}

// Each client reads the description on a connection of its own (which
// HTTP/1.1 keeps open) and closes it, as the unit's peers do.
TEST_F(ServedConnectionsTest, NewConnectionsKeepNothing) {
    const size_t idle = qtest::OpenDescriptors();
    auto round = [&] {
        for (int i = 0; i < kRound; ++i) {
            qtest::HttpConnection client(port);
            ASSERT_EQ(0u, client.Exchange(qtest::DescriptionRequest(port)).find("HTTP/1.1 200"));
        }
    };
    round();  // the allocator and the library's caches settle
    const Usage first = Settled(idle);
    round();
    round();
    ExpectFlat("2 x 10,000 new connections after the first 10,000", first, Settled(first.descriptors));
}

TEST_F(ServedConnectionsTest, KeepAliveRequestsKeepNothing) {
    qtest::HttpConnection client(port);
    auto round = [&](int count) {
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(0u, client.Exchange(qtest::PingRequest(port)).find("HTTP/1.1 200"));
    };
    round(kRound / 10);
    const Usage first{qtest::ResidentKiB(), qtest::OpenDescriptors()};
    round(kRound);
    ExpectFlat("10,000 actions on one kept-alive connection", first,
               {qtest::ResidentKiB(), qtest::OpenDescriptors()});
    EXPECT_EQ(1u, client.Connections());
}

// A peer that subscribes and cancels at once, again and again, costs the
// unit nothing that outlasts the pairs. Each cancellation comes right after
// the subscription's answer, while its first event is still on its way.
TEST_F(ServedConnectionsTest, SubscribeUnsubscribePairsKeepNothing) {
    qtest::LoopbackHttpServer sink;
    sink.Set("/event", {});
    const std::string subscribe = SubscribeRequest(port, sink.Url() + "/event");
    qtest::HttpConnection client(port);
    auto round = [&](int pairs) {
        for (int i = 0; i < pairs; ++i) {
            const std::string answer = client.Exchange(subscribe);
            ASSERT_EQ(0u, answer.find("HTTP/1.1 200")) << answer;
            ASSERT_EQ(0u, client.Exchange(UnsubscribeRequest(port, answer)).find("HTTP/1.1 200"));
        }
    };
    round(kPairs / 5);
    const Usage first{qtest::ResidentKiB(), qtest::OpenDescriptors()};
    round(kPairs);
    round(kPairs);
    ExpectFlat("2 x 5,000 pairs after the first 1,000", first,
               {qtest::ResidentKiB(), qtest::OpenDescriptors()});
}

// A subscriber whose callback never answers still gets an answer to each
// cancellation, though its first event is on its way for good: within the
// engine's request time limit, which is short here. What such pairs leave
// stays bounded: beyond a few, the host's new subscriptions are refused.
TEST_F(ServedConnectionsTest, CancellationsAreAnsweredWhileTheirEventIsOnItsWay) {
    qnet::UpnpEngine limited(2s);
    limited.AddDevice(std::make_shared<qtest::PingDevice>());
    ASSERT_TRUE(limited.Start());
    const int limitedPort = qtest::ServerPort(limited);
    qtest::LoopbackHttpServer silent;
    qtest::LoopbackHttpServer::Reply never;
    never.held = true;
    silent.Set("/event", never);
    const std::string subscribe = SubscribeRequest(limitedPort, silent.Url() + "/event");
    qtest::HttpConnection client(limitedPort);
    int cancelled = 0;
    auto round = [&](int pairs) {
        for (int i = 0; i < pairs; ++i) {
            const std::string answer = client.Exchange(subscribe);
            if (answer.find("HTTP/1.1 503") == 0) continue;
            ASSERT_EQ(0u, answer.find("HTTP/1.1 200")) << answer;
            ASSERT_EQ(0u, client.Exchange(UnsubscribeRequest(limitedPort, answer)).find("HTTP/1.1 200"));
            ++cancelled;
        }
    };
    round(kPairs / 5);
    const Usage first{qtest::ResidentKiB(), qtest::OpenDescriptors()};
    round(kPairs);
    round(kPairs);
    std::cout << cancelled << " of " << kPairs / 5 + 2 * kPairs << " subscriptions accepted and cancelled"
              << std::endl;
    EXPECT_GT(cancelled, 0);
    ExpectFlat("2 x 5,000 pairs to a callback that never answers, after the first 1,000", first,
               {qtest::ResidentKiB(), qtest::OpenDescriptors()});
}

// The server waits for a kept-alive connection's next request only as long
// as for a request on a new one: an idle client gives its descriptor back.
// An engine of its own has a short limit, which the wait for the close
// outlasts many times over.
TEST_F(ServedConnectionsTest, AnIdleKeptAliveConnectionIsClosedAfterTheTimeLimit) {
    qnet::UpnpEngine limited(2s);
    limited.AddDevice(std::make_shared<qtest::PingDevice>());
    ASSERT_TRUE(limited.Start());
    const int limitedPort = qtest::ServerPort(limited);
    qtest::HttpConnection client(limitedPort);
    ASSERT_EQ(0u, client.Exchange(qtest::PingRequest(limitedPort)).find("HTTP/1.1 200"));
    EXPECT_TRUE(client.WaitForClose());
}

}  // namespace
