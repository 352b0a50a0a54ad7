// What the engine's HTTP server keeps of a connection and of a request, over
// tens of thousands of them on the private network's loopback: memory and
// descriptors stay flat, on new connections that the client closes after
// the answer and on one connection kept alive; and the libsoup that serves
// them is the build's own. The figures go to standard output.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quellon-net-common/engine/upnpengine.h"
#include "tests/quellon-net-common/pingdevice.h"
#include "tests/support/httpconnection.h"
#include "tests/support/loopbackhttp.h"
#include "tests/support/privatenetwork.h"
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
#if defined(__arm__)
// The ARM build's tests run under qemu-user, whose own memory grows by about
// 230 KiB with each thread started and ended.
constexpr bool kEndedThreadsKeepMemory = true;
#else
constexpr bool kEndedThreadsKeepMemory = false;
#endif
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

// Once the server has let go of every connection the client closed: the
// count seen then, since a sanitizer build may open descriptors of its own
// (its symbolizer's pipes) at any moment after.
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

// `threadsStarted`: the rounds between the two started threads of their own.
void ExpectFlat(const char* what, const Usage& before, const Usage& after, bool threadsStarted = false) {
    std::cout << what << ": RSS " << before.rssKiB << " KiB -> " << after.rssKiB << " KiB, descriptors "
              << before.descriptors << " -> " << after.descriptors << std::endl;
    if (kMemoryCounts && !(threadsStarted && kEndedThreadsKeepMemory)) {
        EXPECT_LT(after.rssKiB - before.rssKiB, kFlatKiB) << what;
    }
    EXPECT_LE(after.descriptors, before.descriptors) << what;
}

class ServedConnectionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine.AddDevice(device);
        engine.Start();
        port = qtest::ServerPort(engine);
    }
    void TearDown() override { engine.Stop(); }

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

// A subscriber's callback on a loopback address that takes event messages
// (NOTIFY) on many connections at once and answers each 200 once it was read
// whole: after `delay`, or, with no delay, only when Answer() is called.
class SlowCallback {
public:
    SlowCallback(const std::string& address, std::chrono::milliseconds delay) : delay_(delay) {
        int port = 0;
        listener_ = qtest::ListenOn(address, port, SOCK_NONBLOCK);
        if (pipe(stop_) != 0) throw std::runtime_error("callback: no pipe");
        url_ = "http://" + address + ":" + std::to_string(port) + "/event";
        if (delay_.count() > 0) thread_ = std::thread([this] { Serve(); });
    }
    ~SlowCallback() {
        close(stop_[1]);
        if (thread_.joinable()) thread_.join();
        for (const Message& message : messages_) close(message.fd);
        close(stop_[0]);
        close(listener_);
    }
    const std::string& Url() const { return url_; }
    // Answers the event messages whose connections wait to be accepted now,
    // once each was read.
    void Answer() {
        Take();
        const auto end = std::chrono::steady_clock::now() + qtest::kFaultPatience;
        while (std::any_of(messages_.begin(), messages_.end(),
                           [](const Message& m) { return !m.ended && !m.Read(); }) &&
               std::chrono::steady_clock::now() < end) {
            Wait(10ms);
            Take();
        }
        AnswerRead(std::chrono::steady_clock::time_point::max());
    }

private:
    struct Message {
        int fd;
        std::chrono::steady_clock::time_point due;
        std::string request;
        bool ended = false;  // the sender closed the connection
        // Its head and the body that the head announces came.
        bool Read() const { return qtest::IsWholeMessage(request); }
    };
    void Take() {
        const auto due = std::chrono::steady_clock::now() + delay_;
        for (int fd; (fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
            messages_.push_back({fd, due, ""});
        for (Message& message : messages_) {
            char buffer[4096];
            ssize_t got;
            while ((got = recv(message.fd, buffer, sizeof buffer, 0)) > 0)
                message.request.append(buffer, static_cast<size_t>(got));
            if (got == 0) message.ended = true;
        }
    }
    // Answers what was read and is due by `now`, and lets go of what ended.
    void AnswerRead(std::chrono::steady_clock::time_point now) {
        const std::string ok = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        auto done = std::partition(messages_.begin(), messages_.end(), [&](const Message& message) {
            return !message.ended && !(message.Read() && (message.due <= now || delay_.count() == 0));
        });
        for (auto message = done; message != messages_.end(); ++message) {
            if (!message->ended) send(message->fd, ok.data(), ok.size(), MSG_NOSIGNAL);
            close(message->fd);
        }
        messages_.erase(done, messages_.end());
    }
    // Until a connection, a request's bytes or the stop come, or `limit` passed;
    // false on the stop.
    bool Wait(std::chrono::milliseconds limit) {
        std::vector<pollfd> ready{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const Message& message : messages_)
            if (!message.ended && !message.Read()) ready.push_back({message.fd, POLLIN, 0});
        return !(poll(ready.data(), ready.size(), static_cast<int>(limit.count())) > 0 &&
                 ready[0].revents != 0);
    }
    void Serve() {
        do {
            Take();
            AnswerRead(std::chrono::steady_clock::now());
        } while (Wait(50ms));
    }

    const std::chrono::milliseconds delay_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::string url_;
    std::vector<Message> messages_;  // the serving thread's, or else the caller's of Answer
    std::thread thread_;
};

// Subscribers whose callbacks are slow to answer the first event message of
// each subscription, which is on its way when they cancel. Each cancellation
// is answered 200 (after the guard's short hold, never after the message: a
// late callback would hold it past the request time limit, and a
// single-threaded subscriber would never answer), and the pairs keep
// nothing. The hold costs each pair its time, so single-threaded subscribers
// on addresses of their own run side by side, fewer than the ten connections
// the unit sends event messages on: more would leave messages waiting for a
// connection, their cancellations held until they go out, and a host holding
// 16 such is refused (503) until they are done. A late subscriber runs alone,
// as the unit sends one event message at a time to each callback address
// and the next waits for the late one. The figures go to standard output.
enum class SlowSubscriber {
    kLateCallback,          // its callbacks answer after twice the request time limit
    kReadsAfterCancelling,  // one thread: it reads its callback once its UNSUBSCRIBE has returned
};

struct SlowSubscribers {
    const char* name;
    SlowSubscriber kind;
    int subscribers;
    int firstPairs, pairs;  // each subscriber's, before the usage is counted and in each round after
};

void PrintTo(const SlowSubscribers& subscribers, std::ostream* out) { *out << subscribers.name; }

class SlowSubscriberTest : public ::testing::TestWithParam<SlowSubscribers> {};

TEST_P(SlowSubscriberTest, EachCancellationIsAnsweredAndThePairsKeepNothing) {
    const SlowSubscribers& param = GetParam();
    // A short limit only where the test must see it passed: a late callback
    // answers after it. A cancellation is answered in the guard's hold, well
    // within it, but a loaded machine may take seconds to serve it.
    const bool late = param.kind == SlowSubscriber::kLateCallback;
    const std::chrono::seconds requestTimeLimit =
        late ? 2s : std::chrono::duration_cast<std::chrono::seconds>(qtest::kFaultPatience);
    qnet::UpnpEngine limited(requestTimeLimit);
    limited.AddDevice(std::make_shared<qtest::PingDevice>());
    ASSERT_TRUE(limited.Start());
    const int limitedPort = qtest::ServerPort(limited);
    // A late subscriber's callbacks on addresses of their own take turns, so
    // that its event messages need not wait for one another.
    std::vector<std::unique_ptr<SlowCallback>> lateCallbacks;
    for (int address = 1; late && address <= 16; ++address)
        lateCallbacks.push_back(
            std::make_unique<SlowCallback>("127.0.1." + std::to_string(address), 2 * requestTimeLimit));

    std::mutex mutex;
    std::vector<std::chrono::steady_clock::duration> took;  // guarded by mutex: each cancellation's answer
    std::vector<std::string> faults;                        // guarded by mutex
    auto pairs = [&](int subscriber, int count) {
        const std::string address = "127.0.0." + std::to_string(2 + subscriber);
        try {
            std::unique_ptr<SlowCallback> own;
            if (!late) own = std::make_unique<SlowCallback>(address, 0ms);
            qtest::HttpConnection client(limitedPort, address);
            for (int i = 0; i < count; ++i) {
                const std::string callback =
                    late ? lateCallbacks[i % lateCallbacks.size()]->Url() : own->Url();
                const std::string answer = client.Exchange(SubscribeRequest(limitedPort, callback));
                if (answer.find("HTTP/1.1 200") != 0) throw std::runtime_error("subscription: " + answer);
                const auto start = std::chrono::steady_clock::now();
                const std::string cancelled = client.Exchange(UnsubscribeRequest(limitedPort, answer));
                const auto cancelledAfter = std::chrono::steady_clock::now() - start;
                if (cancelled.find("HTTP/1.1 200") != 0)
                    throw std::runtime_error("cancellation: " + cancelled);
                if (own) own->Answer();
                std::lock_guard<std::mutex> lock(mutex);
                took.push_back(cancelledAfter);
            }
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> lock(mutex);
            faults.push_back(address + ": " + e.what());
        }
    };
    auto round = [&](int count) {
        std::vector<std::thread> subscribers;
        for (int subscriber = 0; subscriber < param.subscribers; ++subscriber)
            subscribers.emplace_back(pairs, subscriber, count);
        for (std::thread& subscriber : subscribers) subscriber.join();
    };
    // Counted once the event messages on their way are done.
    const size_t idle = qtest::OpenDescriptors();
    round(param.firstPairs);
    const Usage first = Settled(idle);
    round(param.pairs);
    round(param.pairs);
    const Usage after = Settled(first.descriptors);
    ASSERT_EQ(std::vector<std::string>{}, faults);
    std::sort(took.begin(), took.end());
    const auto ms = [](std::chrono::steady_clock::duration time) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(time).count();
    };
    std::cout << param.name << ": " << took.size() << " cancellations of " << param.subscribers
              << " subscribers at once answered 200: median " << ms(took[took.size() / 2]) << " ms, longest "
              << ms(took.back()) << " ms" << std::endl;
    ExpectFlat(("2 x " + std::to_string(param.subscribers * param.pairs) + " pairs after the first " +
                std::to_string(param.subscribers * param.firstPairs))
                   .c_str(),
               first, after, true);
}

INSTANTIATE_TEST_SUITE_P(
    Subscribers, SlowSubscriberTest,
    ::testing::Values(SlowSubscribers{"LateCallback", SlowSubscriber::kLateCallback, 1, 16, 32},
                      SlowSubscribers{"ReadsAfterCancelling", SlowSubscriber::kReadsAfterCancelling, 8, 8,
                                      16}),
    [](const ::testing::TestParamInfo<SlowSubscribers>& info) { return info.param.name; });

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
