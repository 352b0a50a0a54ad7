// The devices kept to be described again, against a flood of announcements:
// they are handed to the control point as GSSDP hands them over (its
// "resource-available" signal), on a context of the test's own thread, with
// no search and no packet, so that a thousand of them cost next to nothing
// even under a sanitizer or emulation. Sent as SSDP packets in one burst, most
// would be dropped by the socket's receive buffer before the control point
// reads them.
#include "quellon-net-common/engine/undescribed.h"

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <string>

#include "quellon-net-common/engine/refusallog.h"
#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"

namespace {

using namespace std::chrono_literals;

std::string Uuid(size_t device) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "0bad0000-0000-4000-8000-%012zu", device);
    return uuid;
}

// A control point on the loopback interface of the private network, on a
// main context of the test's thread that nothing runs: its description
// fetches are queued and never sent.
class UndescribedDevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        QTEST_SKIP_IF_REFUSED(RefusedMulticastInterface);
        g_main_context_push_thread_default(loop);
        GError* error = nullptr;
        context = gupnp_context_new_full("lo", nullptr, 0, GSSDP_UDA_VERSION_1_0, &error);
        ASSERT_NE(nullptr, context) << (error != nullptr ? error->message : "");
        point = gupnp_control_point_new(context, "upnp:rootdevice");
    }
    void TearDown() override {
        devices.reset();
        if (point != nullptr) g_object_unref(point);
        if (context != nullptr) g_object_unref(context);
        g_main_context_pop_thread_default(loop);
        g_main_context_unref(loop);
    }
    static std::string Location(size_t device, const std::string& server) {
        return "http://" + server + "/d" + std::to_string(device) + ".xml";
    }
    // As GSSDP reports a root device at an address where nothing listens.
    void Announce(size_t device, const std::string& server = "127.0.0.16:9") {
        const std::string usn = "uuid:" + Uuid(device) + "::upnp:rootdevice";
        std::string location = Location(device, server);
        GList locations{location.data(), nullptr, nullptr};
        g_signal_emit_by_name(point, "resource-available", usn.c_str(), &locations);
    }
    // As the session reports a fetch of its description that got no answer.
    void Fail(size_t device, const std::string& server = "127.0.0.16:9") {
        SoupSession* session = gupnp_context_get_session(context);
        SoupMessage* msg = soup_message_new("GET", Location(device, server).c_str());
        g_signal_emit_by_name(session, "request-queued", msg);
        g_signal_emit_by_name(session, "request-unqueued", msg);
        g_object_unref(msg);
    }
    void Keep() {
        devices = std::make_unique<qnet::UndescribedDevices>(
            point,
            [] {
                return qnet::UndescribedDevices::Waits{1h, 1h};
            },
            [](const std::string&) { return false; }, lines);
    }
    void Gone(size_t device) {
        const std::string usn = "uuid:" + Uuid(device) + "::upnp:rootdevice";
        g_signal_emit_by_name(point, "resource-unavailable", usn.c_str());
    }

    GMainContext* loop = g_main_context_new();
    GUPnPContext* context = nullptr;
    GUPnPControlPoint* point = nullptr;
    qnet::RefusalLog lines{60s};
    std::unique_ptr<qnet::UndescribedDevices> devices;
};

constexpr size_t kShare = qnet::UndescribedDevices::kMaxPerHost;

TEST_F(UndescribedDevicesTest, AHostFillsOnlyItsShareAndItsOtherServersAndOtherHostsFindRoom) {
    qtest::LogCapture log;
    Keep();
    for (size_t device = 0; device < kShare + 8; ++device) {
        Announce(device);
        Fail(device);
    }
    EXPECT_EQ(kShare, devices->Waiting());
    EXPECT_FALSE(devices->Keeps(Uuid(kShare)));
    const std::string refused =
        ": its description could not be fetched while 64 others of 127.0.0.16 wait to be fetched again: it "
        "is "
        "not fetched again";
    EXPECT_EQ(1u, log.Occurrences(refused)) << log.Text();
    EXPECT_EQ(1u, log.Count("UPnP device [" + Uuid(kShare) + "]" + refused)) << log.Text();

    // A kept device announced again stays one; one that is gone makes room.
    Announce(0);
    EXPECT_EQ(kShare, devices->Waiting());
    Gone(1);
    EXPECT_EQ(kShare - 1, devices->Waiting());
    Announce(kShare + 100);
    Fail(kShare + 100);
    EXPECT_TRUE(devices->Keeps(Uuid(kShare + 100)));

    // Another server of the host takes the place of the full one's oldest device.
    Announce(5000, "127.0.0.16:8080");
    Fail(5000, "127.0.0.16:8080");
    EXPECT_TRUE(devices->Keeps(Uuid(5000)));
    EXPECT_FALSE(devices->Keeps(Uuid(0)));
    EXPECT_EQ(kShare, devices->Waiting());
    // Another host holds nothing: it finds room.
    Announce(6000, "127.0.0.17:9");
    Fail(6000, "127.0.0.17:9");
    EXPECT_TRUE(devices->Keeps(Uuid(6000)));
    EXPECT_EQ(kShare + 1, devices->Waiting());
    EXPECT_EQ(1u, log.Occurrences(refused));
}

TEST_F(UndescribedDevicesTest, AFullListMakesRoomForAHostHoldingNoneAtTheHostHoldingTheMost) {
    qtest::LogCapture log;
    Keep();
    const size_t kept = qnet::UndescribedDevices::kMaxDevices, hosts = kept / kShare;
    for (size_t device = 0; device < kept; ++device)
        Announce(device, "10.0." + std::to_string(device / kShare) + ".1:9");
    ASSERT_EQ(kept, devices->Waiting());
    // One more device of the first host: beyond its share's newest, taking its own oldest.
    Announce(kept, "10.0.0.1:9");
    EXPECT_FALSE(devices->Keeps(Uuid(kept)));
    // A new host: the oldest device of a host holding the most gives way.
    Announce(kept + 1, "10.1.0.1:9");
    EXPECT_TRUE(devices->Keeps(Uuid(kept + 1)));
    EXPECT_FALSE(devices->Keeps(Uuid(0)));
    EXPECT_EQ(kept, devices->Waiting());
    // Each next one takes from another full host, never from one holding less.
    for (size_t device = kept + 2; device < kept + 1 + hosts; ++device) {
        Announce(device, "10.1.0.1:9");
        EXPECT_TRUE(devices->Keeps(Uuid(device)));
    }
    for (size_t host = 0; host < hosts; ++host) {
        size_t holds = 0;
        for (size_t device = host * kShare; device < (host + 1) * kShare; ++device)
            holds += devices->Keeps(Uuid(device));
        EXPECT_EQ(kShare - 1, holds) << "host " << host;
    }
    EXPECT_EQ(kept, devices->Waiting());
}

}  // namespace
