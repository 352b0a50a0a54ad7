// The control point against hostile hosts on the network: description
// servers that never answer or never end, and keep-alive connections that
// the peer closes; and the unit's device against a subscriber whose callback
// answers its event messages compressed. The figures (memory, descriptors, time to follow a good
// peer) go to standard output.
#include <arpa/inet.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/scopedlock.h"
#include "quellon-net-common/engine/eventconnections.h"
#include "quellon-net-common/engine/guardtools.h"
#include "quellon-net-common/engine/gupnpctrlpoint.h"
#include "quellon-net-common/engine/resultcodes.h"
#include "quellon-net-common/engine/upnpengine.h"
#include "tests/quellon-net-common/netrig.h"
#include "tests/quellon-net-common/pingdevice.h"
#include "tests/quellon-net-common/rawdevices.h"
#include "tests/support/httpconnection.h"
#include "tests/support/logcapture.h"
#include "tests/support/privatenetwork.h"
#include "tests/support/testsupport.h"

namespace {

using namespace std::chrono_literals;
constexpr size_t kMiB = 1024 * 1024;

// What `write` writes, compressed by gzip.
std::string Gzipped(const std::function<bool(GOutputStream*)>& write) {
    GZlibCompressor* compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 9);
    GOutputStream* memory = g_memory_output_stream_new_resizable();
    GOutputStream* gzip = g_converter_output_stream_new(memory, G_CONVERTER(compressor));
    const bool written = write(gzip) && g_output_stream_close(gzip, nullptr, nullptr);
    auto* output = G_MEMORY_OUTPUT_STREAM(memory);
    std::string result(static_cast<const char*>(g_memory_output_stream_get_data(output)),
                       g_memory_output_stream_get_data_size(output));
    g_object_unref(gzip);
    g_object_unref(memory);
    g_object_unref(compressor);
    if (!written) throw std::runtime_error("cannot gzip");
    return result;
}

bool Write(GOutputStream* stream, const std::string& text) {
    return g_output_stream_write_all(stream, text.data(), text.size(), nullptr, nullptr, nullptr);
}

// A description of `size` MiB once both of its gzip layers are decoded, and
// a few KiB before; made a MiB at a time, so the test's own peak stays low.
std::string GzipBomb(size_t size) {
    const std::string inner = Gzipped([size](GOutputStream* stream) {
        const std::string spaces(kMiB, ' ');
        bool written = Write(stream, "<root>");
        for (size_t i = 0; written && i < size; ++i) written = Write(stream, spaces);
        return written;
    });
    return Gzipped([&](GOutputStream* stream) { return Write(stream, inner); });
}

size_t Descriptors() {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// A description server or event callback of a hostile or a slow host: it
// takes every connection and reads the request, then either never answers,
// answers with `status` and a body that comes until `limit` bytes were sent
// (without a length, with 300 MiB announced, or chunked), answers with
// `compressed`, gzip twice over, whatever the request asks, or answers
// "GET /<uuid>.xml" with that device's description after `pause`, as a busy
// host with many devices does; or, as an event callback, answers a byte at a
// time every `pause` (a trickle), or answers whole after `pause` (a slow
// subscriber).
class HostileServer {
public:
    enum class Answer { kNone, kEndless, kHuge, kChunked, kGzipTwice, kSlowDescriptions, kTrickle, kLate };

    HostileServer(const std::string& address, Answer answer, size_t limit = 0, std::string compressed = "",
                  std::chrono::milliseconds pause = {}, std::string status = "200 OK")
        : answer_(answer),
          limit_(limit),
          compressed_(std::move(compressed)),
          pause_(pause),
          status_(std::move(status)) {
        int port = 0;
        listener_ = qtest::ListenOn(address, port);
        if (pipe(stop_) != 0) throw std::runtime_error("hostile server: no pipe");
        url_ = "http://" + address + ":" + std::to_string(port);
        threads_.emplace_back([this] { Accept(); });
    }
    ~HostileServer() {
        close(stop_[1]);
        for (std::thread& thread : threads_) thread.join();
        close(stop_[0]);
        close(listener_);
    }
    const std::string& Url() const { return url_; }
    size_t Connections() const { return connections_; }
    // Connections that the client closed while the body was still coming.
    size_t Abandoned() const { return abandoned_; }
    size_t Sent() const { return sent_; }
    // Requests that asked for a compressed answer.
    size_t AskedForEncoding() const { return askedForEncoding_; }
    // Compressed answers that the client was done with.
    size_t Finished() const { return finished_; }

private:
    // Waits for `fd` to be ready for `events`; false once the server stops.
    bool Wait(int fd, short events) {
        pollfd ready[2] = {{fd, events, 0}, {stop_[0], POLLIN, 0}};
        return poll(ready, 2, -1) > 0 && ready[1].revents == 0;
    }
    void Accept() {
        std::vector<std::thread> serving;
        while (Wait(listener_, POLLIN)) {
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ++connections_;
            serving.emplace_back([this, client] {
                Serve(client);
                close(client);
            });
        }
        for (std::thread& thread : serving) thread.join();
    }
    // The request's head and the body it announces, which may come in
    // pieces: a trickling answer takes any later byte for the client's close.
    bool Read(int client, std::string& request) {
        char buffer[4096];
        for (ssize_t got = 0; !qtest::IsWholeMessage(request);) {
            if (!Wait(client, POLLIN) || (got = recv(client, buffer, sizeof buffer, 0)) <= 0) return false;
            request.append(buffer, static_cast<size_t>(got));
        }
        return true;
    }
    void Serve(int client) {
        std::string request;
        if (!Read(client, request)) return;
        if (answer_ == Answer::kSlowDescriptions) {
            const size_t start = request.find(" /") + 2, end = request.find(".xml ");
            const std::string body =
                qtest::RawRoot(qtest::RawDevice("uuid:" + request.substr(start, end - start), ""));
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
            std::this_thread::sleep_for(pause_);
            send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            return;
        }
        if (answer_ == Answer::kTrickle || answer_ == Answer::kLate) {
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            for (size_t sent = 0; sent < answer.size();) {
                // The client closes (readable at its end) or the pause passes.
                pollfd ready[2] = {{client, POLLIN, 0}, {stop_[0], POLLIN, 0}};
                const int polled = poll(ready, 2, static_cast<int>(pause_.count()));
                if (polled != 0) {
                    if (ready[0].revents != 0) ++abandoned_;
                    return;
                }
                const size_t size = answer_ == Answer::kTrickle ? 1 : answer.size();
                if (send(client, answer.data() + sent, size, MSG_NOSIGNAL) <= 0) return;
                sent += size;
            }
            if (Wait(client, POLLIN)) ++finished_;
            return;
        }
        std::transform(request.begin(), request.end(), request.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (request.find("\r\naccept-encoding:") != std::string::npos) ++askedForEncoding_;
        if (answer_ == Answer::kNone) {
            Wait(client, POLLIN);  // until the client gives up or the server stops
            return;
        }
        if (answer_ == Answer::kGzipTwice) {
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Encoding: gzip, gzip\r\n"
                "Connection: close\r\nContent-Length: " +
                std::to_string(compressed_.size()) + "\r\n\r\n" + compressed_;
            if (Wait(client, POLLOUT)) send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            // The client closes once it is done with the answer.
            if (Wait(client, POLLIN)) ++finished_;
            return;
        }
        std::string head = "HTTP/1.1 " + status_ + "\r\nContent-Type: text/xml\r\n";
        if (answer_ == Answer::kHuge) head += "Content-Length: " + std::to_string(300 * kMiB) + "\r\n";
        if (answer_ == Answer::kChunked) head += "Transfer-Encoding: chunked\r\n";
        const std::string body = "<root>" + std::string(64 * 1024, ' ');
        std::ostringstream size;
        size << std::hex << body.size() << "\r\n";
        const std::string piece = answer_ == Answer::kChunked ? size.str() + body + "\r\n" : body;
        std::string chunk = head + "\r\n" + piece;
        for (size_t sent = 0; sent < limit_; chunk = piece) {
            for (size_t at = 0; at < chunk.size();) {
                if (!Wait(client, POLLOUT)) return;
                const ssize_t wrote = send(client, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
                if (wrote <= 0) {
                    ++abandoned_;
                    return;
                }
                at += static_cast<size_t>(wrote);
                sent += static_cast<size_t>(wrote);
                sent_ += static_cast<size_t>(wrote);
            }
        }
        Wait(client, POLLIN);
    }

    const Answer answer_;
    const size_t limit_;
    const std::string compressed_;
    const std::chrono::milliseconds pause_;
    const std::string status_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::string url_;
    std::atomic<size_t> connections_{0}, abandoned_{0}, sent_{0}, askedForEncoding_{0}, finished_{0};
    std::vector<std::thread> threads_;
};

// Subscribes `callback` to the ping device's service on the unit's `port`;
// the unit's answer.
std::string SubscribeTo(int port, const std::string& callback) {
    qtest::HttpConnection client(port);
    return client.Exchange(std::string("SUBSCRIBE ") + qtest::PingDevice::kEventPath +
                           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nCALLBACK: <" +
                           callback + "/event>\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n");
}

std::string HostileUuid(int host, int device) {
    char uuid[64];  // room for any int, though hosts and devices stay under six digits
    std::snprintf(uuid, sizeof uuid, "0bad0000-0000-4000-8000-%06d%06d", host, device);
    return uuid;
}

// This unit's control point; it records the UUIDs of the devices it reports.
class HostileHostsTest : public qtest::ListeningCtrlPointTest {
protected:
    int OnDeviceAdded(const qnet::DeviceReference& device) override {
        added.insert(device->GetUUID());
        return qnet::kSuccess;
    }
    bool Added(const std::string& uuid) {
        return Read([&] { return added.count(uuid) != 0; });
    }
    // The port of the unit's server, on which its control point takes
    // events, once its network context came; 0 if none came.
    int ServerPort() {
        int port = 0;
        qtest::WaitUntil([&] {
            engine.GetEngineThread()->RunAndWait(
                [&] {
                    for (GUPnPContext* context : engine.GetContexts())
                        port = static_cast<int>(gupnp_context_get_port(context));
                },
                qtest::kFaultPatience);
            return port != 0;
        });
        return port;
    }

    struct FollowedAfterSilence {
        bool followed;
        std::chrono::milliseconds took;  // from the good peer's start
        size_t silentFetches;
    };
    // Silent servers on 127.0.0.<first> and on, `devices` each, are announced
    // until they hold the session's connections; then a good peer starts.
    FollowedAfterSilence FollowAfterSilentHosts(int first, int hosts, int devices, const std::string& good) {
        std::vector<std::unique_ptr<HostileServer>> silent;
        for (int host = first; host < first + hosts; ++host)
            silent.push_back(std::make_unique<HostileServer>("127.0.0." + std::to_string(host),
                                                             HostileServer::Answer::kNone));
        const auto silentFetches = [&] {
            size_t fetches = 0;
            for (const auto& server : silent) fetches += server->Connections();
            return fetches;
        };
        EXPECT_TRUE(qtest::AnnounceUntil(
            [&] {
                for (int host = first; host < first + hosts; ++host)
                    for (int device = 0; device < devices; ++device)
                        qtest::Announce(silent[host - first]->Url() + "/d" + std::to_string(device) + ".xml",
                                        HostileUuid(host, device));
            },
            [&] { return silentFetches() >= 10; }, qtest::kNetworkPatience));

        qtest::TempDir folder;
        qtest::WriteFile(folder / "description.xml", qtest::RawRoot(qtest::RawDevice("uuid:" + good, "")));
        qnet::UpnpEngine peer;
        EXPECT_TRUE(peer.AddCtrlPoint(
            std::make_shared<qtest::RawDevices>(folder.path(), std::vector<std::string>{"description.xml"})));
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(peer.Start());
        const bool followed = qtest::WaitUntil([&] { return Added(good); }, 2 * qtest::kNetworkPatience);
        return {
            followed,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started),
            silentFetches()};
    }

    std::set<std::string> added;  // guarded by the control point's lock
};

TEST_F(HostileHostsTest, SilentDescriptionServersDoNotKeepAGoodPeerFromBeingFollowed) {
    qtest::LogCapture log;
    const FollowedAfterSilence seen =
        FollowAfterSilentHosts(2, 6, 30, "600d0000-0000-4000-8000-000000000001");
    std::cout << "six silent servers with 30 devices each: the good peer was "
              << (seen.followed ? "followed after " : "not followed within ") << seen.took.count() << " ms"
              << std::endl;
    EXPECT_TRUE(seen.followed);
    // Silent fetches, cut while others wait: one cause, one line.
    EXPECT_EQ(1u, log.Occurrences(" more requests wait; "));
}

TEST_F(HostileHostsTest, FiftySilentHostsDoNotDelayAGoodPeerFor15Seconds) {
    const FollowedAfterSilence seen =
        FollowAfterSilentHosts(20, 50, 6, "600d0000-0000-4000-8000-000000000003");
    std::cout << "fifty silent hosts with 6 devices each: the good peer was "
              << (seen.followed ? "followed after " : "not followed within ") << seen.took.count() << " ms; "
              << seen.silentFetches << " fetches of the silent hosts" << std::endl;
    EXPECT_TRUE(seen.followed);
    // The bound the network sets, not a speed: what a round of silent
    // fetches may cost before the peer's.
    EXPECT_LT(seen.took, std::chrono::seconds(15));
}

// A host may serve several devices on ports of their own, a silent one among
// them: only the silent server's requests are cut.
TEST_F(HostileHostsTest, ASilentServerDoesNotKeepAGoodOneOnTheSameHostFromBeingFollowed) {
    qtest::LogCapture log;
    HostileServer silent("127.0.0.1", HostileServer::Answer::kNone);
    ASSERT_TRUE(qtest::AnnounceUntil(
        [&] {
            for (int device = 0; device < 6; ++device)
                qtest::Announce(silent.Url() + "/d" + std::to_string(device) + ".xml",
                                HostileUuid(1, device));
        },
        [&] { return log.Contains(" held connections "); }, 2 * qtest::kNetworkPatience))
        << log.Text();

    qtest::TempDir folder;
    const std::string good = "600d0000-0000-4000-8000-000000000002";
    qtest::WriteFile(folder / "description.xml", qtest::RawRoot(qtest::RawDevice("uuid:" + good, "")));
    qnet::UpnpEngine peer;  // on 127.0.0.1 too
    ASSERT_TRUE(peer.AddCtrlPoint(
        std::make_shared<qtest::RawDevices>(folder.path(), std::vector<std::string>{"description.xml"})));
    ASSERT_TRUE(peer.Start());
    EXPECT_TRUE(qtest::WaitUntil([&] { return Added(good); }, qtest::kNetworkPatience)) << log.Text();
}

// A host whose answers all come within the request time limit, however
// slowly, however many devices it holds and however busy the unit is, has
// every device followed and is never cut.
struct AnsweringHost {
    const char* name;
    int host;  // 127.0.0.<host>
    int devices;
    std::chrono::milliseconds pause;  // before each description's answer
    bool busy;                        // the unit's engine thread stalls again and again meanwhile
};

void PrintTo(const AnsweringHost& host, std::ostream* out) { *out << host.name; }

class AnsweringHostTest : public HostileHostsTest, public ::testing::WithParamInterface<AnsweringHost> {};

TEST_P(AnsweringHostTest, EveryDeviceIsFollowedAndTheHostIsNeverCut) {
    const AnsweringHost& host = GetParam();
    qtest::LogCapture log;
    HostileServer busy("127.0.0." + std::to_string(host.host), HostileServer::Answer::kSlowDescriptions, 0,
                       "", host.pause);
    std::atomic<bool> stalling{host.busy};
    std::thread stalls([&] {
        // A unit busy with other work reads its answers late.
        while (stalling) {
            engine.GetEngineThread()->RunAndWait([] { std::this_thread::sleep_for(400ms); },
                                                 qtest::kFaultPatience);
            std::this_thread::sleep_for(100ms);
        }
    });
    const auto followed = [&] {
        return Read([&] {
            int count = 0;
            for (int device = 0; device < host.devices; ++device)
                count += added.count(HostileUuid(host.host, device));
            return count;
        });
    };
    // Each fetch takes the pause on one of the host's two connections: the
    // limit allows them one at a time.
    const bool all = qtest::AnnounceUntil(
        [&] {
            for (int device = 0; device < host.devices; ++device)
                qtest::Announce(busy.Url() + "/" + HostileUuid(host.host, device) + ".xml",
                                HostileUuid(host.host, device));
        },
        [&] { return followed() == host.devices; }, host.devices * host.pause + 2 * qtest::kNetworkPatience);
    stalling = false;
    stalls.join();
    std::cout << host.devices << " devices on a host answering each description after " << host.pause.count()
              << " ms" << (host.busy ? " to a busy unit" : "") << ": " << followed() << " followed, "
              << busy.Connections() << " fetches" << std::endl;
    EXPECT_TRUE(all) << log.Text();
    EXPECT_EQ(0u, log.Occurrences(" held connections "));
    EXPECT_EQ(0u, log.Occurrences(" more requests wait; "));
    EXPECT_EQ(0u, log.Occurrences(" could not be fetched"));
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, AnsweringHostTest,
    ::testing::Values(AnsweringHost{"HundredDevicesIn150ms", 12, 100, 150ms, false},
                      AnsweringHost{"HundredDevicesIn1200ms", 13, 100, 1200ms, false},
                      AnsweringHost{"FortyDevicesIn800msToABusyUnit", 14, 40, 800ms, true},
                      AnsweringHost{"ThreeHundredDevicesIn150ms", 15, 300, 150ms, false}),
    [](const ::testing::TestParamInfo<AnsweringHost>& info) { return info.param.name; });

TEST_F(HostileHostsTest, AnAnswerBeyondTheLimitIsCutOffAndLoggedOnce) {
    qtest::LogCapture log;
    for (const auto& [answer, what] :
         {std::make_pair(HostileServer::Answer::kEndless, "a description without end"),
          std::make_pair(HostileServer::Answer::kHuge, "a description of 300 MiB")}) {
        SCOPED_TRACE(what);
        const int host = answer == HostileServer::Answer::kEndless ? 8 : 9;
        HostileServer server("127.0.0." + std::to_string(host), answer, 64 * kMiB);
        const long before = qtest::ResidentKiB();
        const bool cut = qtest::AnnounceUntil(
            [&] {
                for (int device = 0; device < 3; ++device)
                    qtest::Announce(server.Url() + "/d" + std::to_string(device) + ".xml",
                                    HostileUuid(host, device));
            },
            [&] { return server.Abandoned() >= 3; }, 30s);
        const long after = qtest::ResidentKiB();
        std::cout << what << ": " << server.Sent() / kMiB << " MiB sent before the unit closed "
                  << server.Abandoned() << " connections for 3 devices; RSS " << before / 1024 << " MB -> "
                  << after / 1024 << " MB" << std::endl;
        EXPECT_TRUE(cut);
        // Far below the 64 MiB a connection that the server offers, with room
        // for the sanitizers' quarantine of freed memory.
        EXPECT_LT(after - before, 48 * 1024);
    }
    // Six refusals of one cause, one line.
    EXPECT_EQ(1u, log.Occurrences(" is over 262144 bytes"));
}

TEST_F(HostileHostsTest, ACompressedAnswerIsNeitherAskedForNorDecoded) {
    qtest::LogCapture log;
    const size_t decoded = 192;  // MiB
    const std::string bomb = GzipBomb(decoded);
    HostileServer server("127.0.0.10", HostileServer::Answer::kGzipTwice, 0, bomb);
    const long before = qtest::VirtualMemoryKb("VmHWM");
    const char* refused = "), and only plain bodies are taken";
    const bool refusedAll = qtest::AnnounceUntil(
        [&] {
            for (int device = 0; device < 3; ++device)
                qtest::Announce(server.Url() + "/d" + std::to_string(device) + ".xml",
                                HostileUuid(10, device));
        },
        [&] { return server.Connections() >= 3 && log.Contains(refused); }, qtest::kNetworkPatience);
    const long after = qtest::VirtualMemoryKb("VmHWM");
    std::cout << "descriptions of " << decoded << " MiB in two gzip layers of " << bomb.size() << " bytes, "
              << server.Connections() << " fetches: peak RSS " << before / 1024 << " MB -> " << after / 1024
              << " MB" << std::endl;
    EXPECT_TRUE(refusedAll) << log.Text();
    EXPECT_EQ(0u, server.AskedForEncoding());
    EXPECT_LT(after - before, 48 * 1024);
    EXPECT_EQ(1u, log.Occurrences(refused));
    for (int device = 0; device < 3; ++device) EXPECT_FALSE(Added(HostileUuid(10, device)));
}

// The device's event messages go through GUPnP's own sessions, which would
// ask for a compressed answer and decode it.
TEST_F(HostileHostsTest, ACompressedAnswerToAnEventMessageIsNeitherAskedForNorDecoded) {
    const size_t decoded = 96;  // MiB
    const std::string bomb = GzipBomb(decoded);
    HostileServer callback("127.0.0.11", HostileServer::Answer::kGzipTwice, 0, bomb);
    qnet::UpnpEngine unit;
    ASSERT_TRUE(unit.AddDevice(std::make_shared<qtest::PingDevice>()));
    ASSERT_TRUE(unit.Start());
    const int port = qtest::ServerPort(unit);
    const long before = qtest::VirtualMemoryKb("VmHWM");
    const int subscribers = 2;
    for (int i = 0; i < subscribers; ++i) {
        const std::string answer = SubscribeTo(port, callback.Url());
        ASSERT_EQ(0u, answer.find("HTTP/1.1 200")) << answer;
    }
    const bool done =
        qtest::WaitUntil([&] { return callback.Finished() >= subscribers; }, qtest::kNetworkPatience);
    const long after = qtest::VirtualMemoryKb("VmHWM");
    std::cout << "event messages answered with " << decoded << " MiB in two gzip layers of " << bomb.size()
              << " bytes, " << callback.Connections() << " messages: peak RSS " << before / 1024 << " MB -> "
              << after / 1024 << " MB" << std::endl;
    EXPECT_TRUE(done);
    EXPECT_EQ(0u, callback.AskedForEncoding());
    EXPECT_LT(after - before, 48 * 1024);
    unit.Stop();
}

struct BulkyEventAnswer {
    const char* name;
    HostileServer::Answer answer;  // kHuge (300 MiB announced) or kChunked
    const char* status;
    int host;  // 127.0.0.<host>
};

class BulkyEventAnswerTest : public HostileHostsTest,
                             public ::testing::WithParamInterface<BulkyEventAnswer> {};

// GUPnP's services read the answer to each event message whole, through
// sessions of their own: the bound on a body holds for every session.
TEST_P(BulkyEventAnswerTest, IsCutOffAndLoggedOnce) {
    const BulkyEventAnswer& param = GetParam();
    qtest::LogCapture log;
    const size_t body = 300 * kMiB;
    HostileServer callback("127.0.0." + std::to_string(param.host), param.answer, body, "", {}, param.status);
    qnet::UpnpEngine unit;
    ASSERT_TRUE(unit.AddDevice(std::make_shared<qtest::PingDevice>()));
    ASSERT_TRUE(unit.Start());
    const int port = qtest::ServerPort(unit);
    const long before = qtest::VirtualMemoryKb("VmHWM");
    const size_t subscribers = 2;
    for (size_t i = 0; i < subscribers; ++i) {
        const std::string answer = SubscribeTo(port, callback.Url());
        ASSERT_EQ(0u, answer.find("HTTP/1.1 200")) << answer;
    }
    // Either the unit closes each connection, or it takes every byte.
    const bool ended = qtest::WaitUntil(
        [&] { return callback.Abandoned() >= subscribers || callback.Sent() >= subscribers * body; },
        qtest::kNetworkPatience);
    const long after = qtest::VirtualMemoryKb("VmHWM");
    std::cout << param.name << ": " << callback.Sent() / kMiB << " MiB sent before the unit closed "
              << callback.Abandoned() << " of " << callback.Connections() << " event messages; peak RSS "
              << before / 1024 << " MB -> " << after / 1024 << " MB" << std::endl;
    EXPECT_TRUE(ended);
    EXPECT_GE(callback.Abandoned(), subscribers);
    EXPECT_LT(after - before, 16 * 1024);
    // Two refusals of one cause, one line.
    EXPECT_EQ(1u, log.Occurrences(" is over 262144 bytes")) << log.Text();
    unit.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BulkyEventAnswerTest,
    ::testing::Values(
        BulkyEventAnswer{"ContentLength200", HostileServer::Answer::kHuge, "200 OK", 20},
        BulkyEventAnswer{"Chunked200", HostileServer::Answer::kChunked, "200 OK", 21},
        BulkyEventAnswer{"ContentLength500", HostileServer::Answer::kHuge, "500 Internal Server Error", 22},
        BulkyEventAnswer{"Chunked500", HostileServer::Answer::kChunked, "500 Internal Server Error", 23}),
    [](const ::testing::TestParamInfo<BulkyEventAnswer>& info) { return info.param.name; });

// Callbacks of one host that answer a byte every 20 s, on ports enough to
// take every connection of the service's session: another host's subscriber
// gets its first event at once, a slow one (answering after 5 s) gets it too,
// and each trickling event message ends within the deadline.
TEST_F(HostileHostsTest, TricklingCallbacksOfOneHostLeaveOthersTheirEvents) {
    qtest::LogCapture log;
    const auto logging = std::chrono::steady_clock::now();
    qnet::UpnpEngine unit;
    ASSERT_TRUE(unit.AddDevice(std::make_shared<qtest::PingDevice>()));
    ASSERT_TRUE(unit.Start());
    const int port = qtest::ServerPort(unit);
    std::vector<std::unique_ptr<HostileServer>> trickling;
    for (int i = 0; i < 12; ++i) {
        trickling.push_back(
            std::make_unique<HostileServer>("127.0.0.30", HostileServer::Answer::kTrickle, 0, "", 20s));
        const std::string answer = SubscribeTo(port, trickling.back()->Url());
        ASSERT_EQ(0u, answer.find("HTTP/1.1 200")) << answer;
    }
    const auto reached = [&] {
        size_t count = 0;
        for (const auto& server : trickling) count += server->Connections();
        return count;
    };
    // The host holds what it may of the event connections: twelve initial
    // events on their way, which a loaded machine sends late.
    ASSERT_TRUE(qtest::WaitUntil([&] { return reached() >= 5; }, 4 * qtest::kNetworkPatience));

    HostileServer honest("127.0.0.31", HostileServer::Answer::kLate, 0, "", 0ms);
    HostileServer slow("127.0.0.32", HostileServer::Answer::kLate, 0, "", 5s);
    const auto subscribed = std::chrono::steady_clock::now();
    ASSERT_EQ(0u, SubscribeTo(port, honest.Url()).find("HTTP/1.1 200"));
    ASSERT_EQ(0u, SubscribeTo(port, slow.Url()).find("HTTP/1.1 200"));
    const bool came = qtest::WaitUntil([&] { return honest.Connections() >= 1; }, 2 * qnet::kEventDeadline);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - subscribed);
    std::cout << "12 trickling callbacks of one host (" << reached()
              << " event messages reached them): another host's first event after " << took.count() << " ms"
              << std::endl;
    EXPECT_TRUE(came);
    EXPECT_LT(took, qnet::kEventDeadline);
    // The slow subscriber's answer is read whole.
    EXPECT_TRUE(qtest::WaitUntil([&] { return slow.Finished() >= 1; }, 2 * qnet::kEventDeadline));
    // Each trickle ends within the deadline; the host's other callbacks get
    // their turn.
    EXPECT_TRUE(qtest::WaitUntil(
        [&] {
            size_t ended = 0;
            for (const auto& server : trickling) ended += server->Abandoned();
            return ended >= 12;
        },
        3 * qnet::kEventDeadline));
    // One line a log interval, the others counted in it: the wait above
    // may span more than one interval.
    const auto intervals =
        static_cast<size_t>((std::chrono::steady_clock::now() - logging) / qnet::guard::kLogInterval);
    const size_t deadlineLines = log.Occurrences("): not done within 30 s");
    EXPECT_GE(deadlineLines, 1u) << log.Text();
    EXPECT_LE(deadlineLines, 1u + intervals) << log.Text();
    unit.Stop();
}

TEST_F(HostileHostsTest, KeepAliveConnectionsClosedByThePeerFreeTheirDescriptors) {
    const int port = ServerPort();
    ASSERT_NE(0, port);
    const std::string event = "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"/>";
    const size_t before = Descriptors();
    for (int i = 0; i < 200; ++i) {
        // HTTP/1.1 keeps the connection open after the answer, until the peer closes it.
        const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
        ASSERT_EQ(0, connect(sock, reinterpret_cast<sockaddr*>(&where), sizeof where));
        const std::string request =
            "NOTIFY /event HTTP/1.1\r\nHost: 127.0.0.1\r\nNT: upnp:event\r\n"
            "NTS: upnp:propchange\r\nSID: uuid:unknown\r\nSEQ: 0\r\nContent-Type: text/xml\r\n"
            "Content-Length: " +
            std::to_string(event.size()) + "\r\n\r\n" + event;
        ASSERT_EQ(static_cast<ssize_t>(request.size()),
                  send(sock, request.data(), request.size(), MSG_NOSIGNAL));
        char answer[1024];
        pollfd ready{sock, POLLIN, 0};
        ASSERT_EQ(1, poll(&ready, 1, 5000));
        ASSERT_GT(recv(sock, answer, sizeof answer, 0), 0);
        close(sock);
    }
    const bool flat = qtest::WaitUntil([&] { return Descriptors() <= before + 2; }, 20s);
    std::cout << "200 events on keep-alive connections to the control point: descriptors " << before << " -> "
              << Descriptors() << std::endl;
    EXPECT_TRUE(flat);
}

}  // namespace
