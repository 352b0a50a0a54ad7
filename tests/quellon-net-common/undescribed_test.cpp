// The devices kept to be described again, against a flood of announcements:
// they are handed to the control point as GSSDP hands them over (its
// "resource-available" signal), on a context of the test's own thread, with
// no search and no packet, so that a thousand of them cost next to nothing
// even under a sanitizer or emulation. Sent as SSDP packets in one burst, most
// would be dropped by the socket's receive buffer before the control point
// reads them.
#include "quellon-net-common/engine/undescribed.h"

#include <gtest/gtest.h>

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
    // As GSSDP reports a root device at an address where nothing listens.
    void Announce(size_t device) {
        const std::string usn = "uuid:" + Uuid(device) + "::upnp:rootdevice";
        char location[] = "http://127.0.0.16:9/d.xml";
        GList locations{location, nullptr, nullptr};
        g_signal_emit_by_name(point, "resource-available", usn.c_str(), &locations);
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

TEST_F(UndescribedDevicesTest, OnlySoManyAreKeptAndTheFirstRefusedIsNamedInOneLine) {
    qtest::LogCapture log;
    devices = std::make_unique<qnet::UndescribedDevices>(
        point,
        [] {
            return qnet::UndescribedDevices::Waits{1h, 1h};
        },
        [](const std::string&) { return false; }, lines);
    const size_t kept = qnet::UndescribedDevices::kMaxDevices;
    for (size_t device = 0; device < kept + 8; ++device) Announce(device);
    EXPECT_EQ(kept, devices->Waiting());
    const std::string refused =
        " announced while 1024 others wait to be described: its description is "
        "not fetched again if it fails";
    EXPECT_EQ(1u, log.Occurrences(refused)) << log.Text();
    EXPECT_EQ(1u, log.Count("UPnP device [" + Uuid(kept) + "]" + refused)) << log.Text();

    // A kept device announced again stays one; one that is gone makes room.
    Announce(0);
    EXPECT_EQ(kept, devices->Waiting());
    Gone(1);
    EXPECT_EQ(kept - 1, devices->Waiting());
    Announce(kept + 100);
    EXPECT_EQ(kept, devices->Waiting());
    EXPECT_EQ(1u, log.Occurrences(refused));
}

}  // namespace
