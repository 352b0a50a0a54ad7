// The UPnP libraries' log records in the process log.
#include "quellon-net-common/engine/enginelog.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "quellon-net-common/engine/upnpengine.h"
#include "tests/quellon-net-common/rawdevices.h"
#include "tests/quellon-net-common/netrig.h"
#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"

namespace {

// One library log record to emit and whether it should reach the process log; a null domain stands
// for GLib's default domain.
struct RecordCase {
    const char* domain;
    GLogLevelFlags level;
    bool routed;
};

// Each record is emitted under its own capture, so a routed one must yield exactly one line; a
// second handler left by the repeated installation would make that two and fail the size check.
TEST(EngineLogTest, OnlyCriticalRecordsOfTheUpnpLibrariesReachTheLogOnceAtInformationLevel) {
    qnet::RouteEngineLogs();
    qnet::RouteEngineLogs();  // a second installation changes nothing
    // Only CRITICAL records are routed, and only for these library domains and the null domain;
    // lower levels are dropped, and so are CRITICAL records of "quellon".
    const RecordCase cases[] = {
        {"gupnp-service", G_LOG_LEVEL_CRITICAL, true},
        {"gssdp-client", G_LOG_LEVEL_CRITICAL, true},
        {"libsoup", G_LOG_LEVEL_CRITICAL, true},
        {nullptr, G_LOG_LEVEL_CRITICAL, true},
        {"gupnp-context", G_LOG_LEVEL_WARNING, false},
        {"gssdp-client", G_LOG_LEVEL_WARNING, false},
        {"libsoup", G_LOG_LEVEL_WARNING, false},
        {nullptr, G_LOG_LEVEL_WARNING, false},
        {"gupnp-context", G_LOG_LEVEL_MESSAGE, false},
        {"gssdp-client", G_LOG_LEVEL_INFO, false},
        {"gupnp-control-point", G_LOG_LEVEL_DEBUG, false},
        {"GLib-GIO", G_LOG_LEVEL_WARNING, false},
        {"quellon", G_LOG_LEVEL_CRITICAL, false},
    };
    int index = 0;
    for (const RecordCase& c : cases) {
        // The index makes each message unique, and SCOPED_TRACE names the case that fails.
        const std::string message = "library record " + std::to_string(index++);
        qtest::LogCapture log;
        g_log(c.domain, c.level, "%s", message.c_str());
        const std::vector<qtest::LogLine> lines = log.Lines();
        SCOPED_TRACE(message);
        // For dropped records only the absence of the message is checked, because the capture may
        // hold unrelated lines.
        if (!c.routed) {
            EXPECT_EQ(0u, log.Occurrences(message));
            continue;
        }
        // Routed records are lowered to INFO and show up as written by HandlerLog in NptLogging.
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ("INFO", lines[0].level);
        EXPECT_EQ("HandlerLog", lines[0].function);
        EXPECT_NE(std::string::npos, lines[0].text.find(message));
        EXPECT_EQ("NptLogging", lines[0].file);
    }
}

// Sends SSDP datagrams to the multicast group on loopback and reads the
// unicast answers.
class SsdpSocket {
public:
    // IP_MULTICAST_IF sends the datagrams out on loopback, and SO_RCVTIMEO of 200000 µs (200 ms)
    // makes recv give up instead of blocking.
    SsdpSocket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
        timeval wait{0, 200000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~SsdpSocket() { close(fd_); }
    void Send(const std::string& datagram) {
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(1900);
        group.sin_addr.s_addr = inet_addr("239.255.255.250");
        sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    }
    // The next answer, "" when none came within 200 ms.
    std::string Receive() {
        char buffer[4096];
        const ssize_t size = recv(fd_, buffer, sizeof buffer, 0);
        // A timeout or error returns -1, which maps to the empty string.
        return size > 0 ? std::string(buffer, static_cast<size_t>(size)) : "";
    }

private:
    int fd_;
};

TEST(EngineLogTest, MalformedSearchRequestsLeaveNoLineInTheLog) {
    QTEST_SKIP_IF_REFUSED(RefusedMulticastInterface);
    const std::string udn = "uuid:00000000-0000-0000-0000-0000000000e1";
    qtest::TempDir folder;
    // The engine serves one device with this UDN, so a search naming it gets an answer carrying
    // "USN: " and the UDN.
    qtest::WriteFile(folder / "device.xml", qtest::RawRoot(qtest::RawDevice(udn, "")));
    qnet::UpnpEngine engine;
    ASSERT_TRUE(engine.AddCtrlPoint(std::make_shared<qtest::RawDevices>(folder.path(),
                                                                        std::vector<std::string>{"device.xml"})));
    ASSERT_TRUE(engine.Start());

    qtest::LogCapture log;
    SsdpSocket ssdp;
    const std::string search = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n";
    // Each of these makes the library warn.
    for (int i = 0; i < 100; ++i) {
        ssdp.Send(search + "MX: 1\r\n\r\n");                   // no ST
        ssdp.Send(search + "MX: soon\r\nST: ssdp:all\r\n\r\n");  // no valid MX
        ssdp.Send(search + "ST: ssdp:all\r\n\r\n");             // no MX
    }
    // The datagrams of one socket are read in order: once a good request
    // is answered, the ones before it were handled.
    bool answered = false;
    const auto end = std::chrono::steady_clock::now() + qtest::kNetworkPatience;
    // The good search is re-sent until an answer arrives or qtest::kNetworkPatience runs out. The
    // inner loop drains every answer waiting, since other answers may come first.
    while (!answered && std::chrono::steady_clock::now() < end) {
        ssdp.Send(search + "MX: 1\r\nST: " + udn + "\r\n\r\n");
        for (std::string answer = ssdp.Receive(); !answered && !answer.empty(); answer = ssdp.Receive())
            answered = answer.find("USN: " + udn) != std::string::npos;
    }
    ASSERT_TRUE(answered);
    // "Discovery request" would appear only if the library's warnings about the bad searches
    // reached the log.
    EXPECT_EQ(0u, log.Occurrences("Discovery request")) << log.Text();
    EXPECT_EQ(0u, log.Occurrences("NptLogging"));
}

TEST(EngineLogTest, TheTextIsTheLibrarysOwnFormattingWithColours) {
    const std::string text = qnet::FormatEngineLogRecord("gssdp-client", G_LOG_LEVEL_WARNING, "socket gone");
    EXPECT_NE(std::string::npos, text.find("gssdp-client"));
    EXPECT_NE(std::string::npos, text.find("WARNING"));
    EXPECT_NE(std::string::npos, text.find("\x1b["));
    // The message must end the text, so the library's prefix and colour codes all come before it.
    EXPECT_EQ("socket gone", text.substr(text.size() - std::string("socket gone").size()));
}

TEST(EngineLogTest, AnErrorRecordIsLoggedBeforeTheProcessEnds) {
    qtest::LogCapture log;
    const qtest::ChildResult child = qtest::RunInChild([] {
        qnet::RouteEngineLogs();
        // GLib always treats G_LOG_LEVEL_ERROR as fatal, so the child aborts instead of returning
        // 0.
        g_log("gupnp-root-device", G_LOG_LEVEL_ERROR, "engine cannot go on");
        return 0;
    });
    // The child must not exit normally with status 0, and the capture must still hold the record
    // exactly once.
    EXPECT_FALSE(child.exited && child.status == 0);
    EXPECT_EQ(1u, log.Occurrences("engine cannot go on"));
}

}  // namespace
