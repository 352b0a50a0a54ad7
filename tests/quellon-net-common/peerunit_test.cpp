// This unit with its control point and room table, and peer units of the
// maker's in processes of their own (the device rig) on the same private
// network: which peers it follows, how their events fill the table, and how
// peers leave it.
#include <gtest/gtest.h>
#include <signal.h>

#include "preamp/core/ampsubsystemmanager.h"
#include "quellon-net-common/engine/gupnpctrlpoint.h"
#include "quellon-net-common/engine/upnpengine.h"
#include "quellon-net-common/quellon-net/quellonnetcontroller.h"
#include "quellon-net-common/quellon-net/quellonnetdevice.h"
#include "quellon-net-common/quellon-net/servicetypes.h"
#include "tests/quellon-net-common/netrig.h"
#include "tests/support/logcapture.h"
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

    RoomDeviceMap Table() const {
        RoomDeviceMap table;
        controller->GetRoomDevices(table);
        return table;
    }
    // Waits until the peer's entry is there and satisfies `check`.
    bool WaitForEntry(const std::string& uuid, const std::function<bool(const RoomDevice&)>& check,
                      std::chrono::milliseconds limit = qtest::kNetworkPatience) const {
        return qtest::WaitUntil(
            [&] {
                const RoomDeviceMap table = Table();
                return table.count(uuid) != 0 && check(table.at(uuid));
            },
            limit);
    }
    bool WaitForNoEntry(const std::string& uuid,
                        std::chrono::milliseconds limit = qtest::kNetworkPatience) const {
        return qtest::WaitUntil([&] { return Table().count(uuid) == 0; }, limit);
    }
    // A peer unit whose product name, room and MAC address are these; the
    // unit starts after the first one's first alive.
    std::unique_ptr<qtest::RigProcess> StartPeer(const std::vector<std::string>& arguments,
                                                 const std::string& productName, const std::string& room,
                                                 const std::string& mac) {
        peerRoots.push_back(std::make_unique<qtest::TempDir>());
        qtest::WriteUnitRoot(peerRoots.back()->path(), productName, room, mac);
        qtest::AnnouncementListener announcements;
        auto peer = std::make_unique<qtest::RigProcess>(arguments, peerRoots.back()->path());
        EXPECT_TRUE(announcements.WaitForAlive(peer->Uuid()));
        if (!started) {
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
    static bool Complete(const RoomDevice& entry) {
        return !entry.deviceName.empty() && !entry.deviceMAC.empty() && entry.device != nullptr;
    }

    qtest::UnitRig unit{"upnp_friendly_name Unit\nproduct_room Living Room\n"};
    std::shared_ptr<qnet::GupnpCtrlPoint> ctrlPoint = qnet::GupnpCtrlPoint::Create("upnp:rootdevice");
    std::shared_ptr<QuellonNetDevice> device = std::make_shared<QuellonNetDevice>("Unit", "", *amp::AmpSubsystemManager::Instance()->config);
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
    RoomDevice entry = Table().at(peer->Uuid());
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
    entry = Table().at(peer->Uuid());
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
    EXPECT_EQ(0u, Table().count(ignored->Uuid()));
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

}  // namespace
