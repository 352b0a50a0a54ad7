// The UPnP subsystem on a private network: its start-up and shutdown in
// order, its getters once stopped, restart, several instances in one process,
// and what it hands to and answers for the settings model. Peer units run as
// device rigs in processes of their own.
#include "preamp/upnp/upnpsubsystem.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/scopedlock.h"
#include "preamp/control/preampsetting.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/upnp/preampnetcontroller.h"
#include "preamp/upnp/upnphooks.h"
#include "tests/preamp/control/settingsrig.h"
#include "tests/quellon-net-common/netrig.h"
#include "tests/quellon-net-common/roomtable.h"
#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"

namespace {

using namespace std::chrono_literals;

const std::string kUnitUuid = "5eb50000-0000-4000-8000-000000000001";
const std::string kSecondUuid = "5eb50000-0000-4000-8000-000000000002";

const std::string kUnitConfig =
    "upnp_friendly_name Unit One\nupnp_uuid " + kUnitUuid + "\nproduct_room Living Room\n";

// The unit's host name, MAC and wake tool, its settings model and the UPnP hooks.
PreampSetting& PrepareUnit(qtest::SettingsRig& rig) {
    qtest::WriteFile(rig.Path("/etc/hostname"), "preamp-0042\n");
    qtest::WriteFile(rig.Path("/sys/class/net/eth0/address"), "00:1a:2b:3c:4d:5e\n");
    qtest::MakeFakeTool(rig.bin, "ether-wake", "echo \"$@\" >> '" + rig.Path("/woken") + "'");
    PreampSetting& settings = rig.Make();
    amp::ConnectUpnpHooks();
    return settings;
}

class UpnpSubsystemTest : public ::testing::Test {
protected:
    void SetUp() override { settings = &PrepareUnit(rig); }

    RoomDeviceMap Table(amp::UpnpSubsystem& upnp) {
        Common::ScopedLock lock(upnp);
        std::shared_ptr<PreampNetController> controller = upnp.GetController();
        return controller ? qtest::RoomTable(*controller) : RoomDeviceMap{};
    }
    // Waits until `uuid` has a complete entry in the subsystem's room table.
    bool WaitForPeer(amp::UpnpSubsystem& upnp, const std::string& uuid) {
        return qtest::WaitUntil(
            [&] {
                const RoomDeviceMap table = Table(upnp);
                auto found = table.find(uuid);
                return found != table.end() && !found->second.deviceMAC.empty() &&
                       !found->second.deviceName.empty() && found->second.device != nullptr;
            },
            qtest::kNetworkPatience);
    }
    // Returns once the peer's first alive is out. A starting device sends a
    // byebye round before it, so a unit that found the peer in between loses
    // it again for a moment: a test that needs the peer in the table at a
    // given moment starts it before the subsystem.
    std::unique_ptr<qtest::RigProcess> StartPeer(const std::string& uuid, const std::string& room,
                                                 const std::string& mac) {
        peerRoots.push_back(std::make_unique<qtest::TempDir>());
        qtest::WriteUnitRoot(peerRoots.back()->path(), "Peer", room, mac);
        qtest::AnnouncementListener announcements;
        auto peer = std::make_unique<qtest::RigProcess>(std::vector<std::string>{"Peer Device", uuid},
                                                        peerRoots.back()->path());
        EXPECT_TRUE(announcements.WaitForAlive(uuid)) << peer->Output();
        return peer;
    }
    std::string Woken() { return qtest::ReadFile(rig.Path("/woken")); }

    qtest::SettingsRig rig{kUnitConfig};
    PreampSetting* settings = nullptr;
    std::vector<std::unique_ptr<qtest::TempDir>> peerRoots;
};

// Positions of `texts` in the log, each searched after the one before.
bool InOrder(const std::string& log, const std::vector<std::string>& texts) {
    size_t at = 0;
    for (const std::string& text : texts) {
        at = log.find(text, at);
        if (at == std::string::npos) {
            ADD_FAILURE() << "not found in order: " << text;
            return false;
        }
        at += text.size();
    }
    return true;
}

TEST_F(UpnpSubsystemTest, StartsUpPublishingTheUnitAndShutsDownInOrder) {
    QTEST_SKIP_IF_REFUSED(RefusedMulticastInterface);
    qtest::LogCapture log;
    qtest::Probe probe;
    {
        amp::UpnpSubsystem upnp;
        EXPECT_TRUE(InOrder(log.Text(), {"Unit serial number is 0042", "UpnpSubsystem started",
                                         "GetMAC mac_address: 00:1a:2b:3c:4d:5e"}));
        EXPECT_TRUE(probe.WaitForDevice("uuid:" + kUnitUuid));
        EXPECT_EQ("Unit One", probe.Describe("uuid:" + kUnitUuid).friendlyName);
        {
            Common::ScopedLock lock(*settings);
            EXPECT_EQ(kUnitUuid, settings->GetUUID());
            EXPECT_EQ("00:1a:2b:3c:4d:5e", settings->GetMAC());
        }
        Common::ScopedLock lock(upnp);
        EXPECT_EQ("Living Room", upnp.GetRoom());
        // The unit's own service has no such variable.
        EXPECT_EQ("", upnp.GetCtrlPointIPAddress());
    }
    EXPECT_TRUE(InOrder(log.Text(), {"About to call upnp stop", "RENDERER DTOR", "Done upnp stop"}));
    EXPECT_TRUE(probe.WaitForGone("uuid:" + kUnitUuid));
}

TEST_F(UpnpSubsystemTest, OnceShutDownItFindsNothingAndASecondShutdownOnlyLogs) {
    amp::UpnpSubsystem upnp;
    upnp.Shutdown();
    {
        Common::ScopedLock lock(upnp);
        EXPECT_EQ("", upnp.GetRoom());
        EXPECT_EQ("", upnp.GetCtrlPointIPAddress());
        EXPECT_EQ(nullptr, upnp.GetController());
        upnp.UpdateKeepAwake(true);
        upnp.WakeUpRoom();
    }
    // The settings model's forwarders answer nothing and leave no stale table.
    amp::AmpSubsystemManager::Instance()->upnpSubsystem.reset(&upnp, [](amp::UpnpSubsystem*) {});
    RoomDeviceMap table;
    table.emplace("stale", RoomDevice("a", "b", "c", nullptr));
    settings->GetRoomDevices(table);
    EXPECT_TRUE(table.empty());
    EXPECT_EQ("", settings->GetRoom());
    EXPECT_EQ("", settings->GetMostRecentError());
    amp::AmpSubsystemManager::Instance()->upnpSubsystem.reset();
    EXPECT_EQ("", Woken());

    qtest::LogCapture log;
    upnp.Shutdown();
    EXPECT_EQ((std::vector<std::string>{"About to call upnp stop", "Done upnp stop"}), log.Texts());
}

TEST_F(UpnpSubsystemTest, WithoutASettingsModelStartUpSkipsTheHandOverWithAnErrorLine) {
    amp::AmpSubsystemManager::Instance()->preampSetting.reset();
    qtest::LogCapture log;
    amp::UpnpSubsystem upnp;
    EXPECT_EQ(1u, log.Count("UpnpSubsystem: no settings model, the UUID not handed over"));
    EXPECT_EQ(1u, log.Count("UpnpSubsystem: no settings model, the MAC address not handed over"));
    Common::ScopedLock lock(upnp);
    EXPECT_EQ("Living Room", upnp.GetRoom());
}

TEST_F(UpnpSubsystemTest, RestartMakesANewControllerWithTheBookReadAgain) {
    const std::string book = rig.Path("/writeable/amplifier_errors.csv");
    qtest::WriteFile(book, "amp-1,Q-2200,A17,LEFT_CLIPPING,2,2017-Mar-05 14:02:09\n");
    amp::UpnpSubsystem upnp;
    AmplifierMap amplifiers;
    std::shared_ptr<PreampNetController> before;
    {
        Common::ScopedLock lock(upnp);
        before = upnp.GetController();
        before->GetAmplifiers(amplifiers);
    }
    ASSERT_EQ(1u, amplifiers.count("amp-1"));
    EXPECT_EQ("Q-2200_A17", amplifiers.at("amp-1")->GetDisplayName());

    qtest::WriteFile(book, "amp-2,Q-2400,B3,DIAG,1,2017-Mar-06 09:00:00\n");
    qtest::LogCapture log;
    upnp.Restart();
    EXPECT_TRUE(InOrder(log.Text(), {"About to call upnp stop", "Done upnp stop", "UpnpSubsystem started"}));
    Common::ScopedLock lock(upnp);
    std::shared_ptr<PreampNetController> after = upnp.GetController();
    ASSERT_NE(nullptr, after);
    EXPECT_NE(before, after);
    after->GetAmplifiers(amplifiers);
    EXPECT_EQ(1u, amplifiers.size());
    EXPECT_EQ(1u, amplifiers.count("amp-2"));
    EXPECT_EQ("Living Room", upnp.GetRoom());
}

TEST_F(UpnpSubsystemTest, SetRoomKeepsItsCaseSoThatAfterARestartTheRoomStillWakes) {
    QTEST_SKIP_IF_REFUSED(RefusedMulticastInterface);
    auto peer = StartPeer("5eb50000-0000-4000-8000-0000000000a1", "Kitchen Left", "02:00:00:00:00:a1");
    auto other = StartPeer("5eb50000-0000-4000-8000-0000000000a2", "Living Room", "02:00:00:00:00:a2");
    amp::UpnpSubsystem upnp;
    upnp.SetRoom("Kitchen Left");
    EXPECT_NE(std::string::npos, rig.ConfigText().find("product_room Kitchen Left\n"));
    upnp.Restart();
    {
        Common::ScopedLock lock(upnp);
        EXPECT_EQ("Kitchen Left", upnp.GetRoom());
    }
    ASSERT_TRUE(WaitForPeer(upnp, peer->Uuid()));
    ASSERT_TRUE(WaitForPeer(upnp, other->Uuid()));

    // Leaving standby wakes the room through the settings model.
    amp::AmpSubsystemManager::Instance()->upnpSubsystem.reset(&upnp, [](amp::UpnpSubsystem*) {});
    {
        Common::ScopedLock lock(*settings);
        settings->SetStandby(false);
        EXPECT_EQ("Kitchen Left", settings->GetRoom());
    }
    amp::AmpSubsystemManager::Instance()->upnpSubsystem.reset();
    EXPECT_EQ("02:00:00:00:00:a1\n", Woken());
}

TEST_F(UpnpSubsystemTest, LeavingStandbyHoldsNoLockWhileTheWakeUpToolHangs) {
    QTEST_SKIP_IF_REFUSED(RefusedMulticastInterface);
    // Each run hangs until the test lets it go (or its deadline ends it).
    const std::string go = rig.Path("/go");
    qtest::MakeFakeTool(rig.bin, "ether-wake",
                        "echo \"$@\" >> '" + rig.Path("/woken") + "'\nfor i in $(seq 400); do [ -e '" + go +
                            "' ] && exit 0; sleep 0.05; done");
    auto first = StartPeer("5eb50000-0000-4000-8000-0000000000c1", "Living Room", "02:00:00:00:00:c1");
    auto second = StartPeer("5eb50000-0000-4000-8000-0000000000c2", "Living Room", "02:00:00:00:00:c2");
    amp::UpnpSubsystem upnp;
    ASSERT_TRUE(WaitForPeer(upnp, first->Uuid()));
    ASSERT_TRUE(WaitForPeer(upnp, second->Uuid()));

    amp::AmpSubsystemManager::Instance()->upnpSubsystem.reset(&upnp, [](amp::UpnpSubsystem*) {});
    std::thread leave([&] {
        Common::ScopedLock lock(*settings);
        settings->SetStandby(false);
    });
    ASSERT_TRUE(qtest::WaitUntil([&] { return !Woken().empty(); }, qtest::kNetworkPatience));
    // While the first run hangs the subsystem's lock is free, and leaving
    // standby ends (releasing the settings lock) without waiting for the tool.
    EXPECT_TRUE(qtest::WaitUntil(
        [&] {
            if (!upnp.TryLock()) return false;
            upnp.Unlock();
            return true;
        }));
    leave.join();
    amp::AmpSubsystemManager::Instance()->upnpSubsystem.reset();

    qtest::WriteFile(go, "");
    EXPECT_TRUE(qtest::WaitUntil([&] { return Woken() == "02:00:00:00:00:c1\n02:00:00:00:00:c2\n"; },
                                 qtest::kNetworkPatience))
        << Woken();
}

TEST_F(UpnpSubsystemTest, InstancesShareTheEngineThreadAndStoppingOneLeavesTheOthersWorking) {
    QTEST_SKIP_IF_REFUSED(RefusedMulticastInterface);
    // The first has no UUID configured and no friendly name: a random UUID
    // and the default name.
    qtest::WriteFile(rig.Path("/writeable/config"), "product_room Living Room\n");
    rig.ReloadConfig();
    auto first = std::make_unique<amp::UpnpSubsystem>();
    {
        Common::ScopedLock lock(*settings);
        EXPECT_EQ("", settings->GetUUID());
    }
    qtest::WriteFile(rig.Path("/writeable/config"),
                     "upnp_uuid " + kSecondUuid + "\nproduct_room Living Room\n");
    rig.ReloadConfig();
    amp::UpnpSubsystem second;

    // The second sees the first as a peer; the first is never in its own table.
    std::string firstUuid;
    ASSERT_TRUE(qtest::WaitUntil(
        [&] {
            for (const auto& [uuid, entry] : Table(second))
                if (entry.device != nullptr && !entry.deviceMAC.empty()) firstUuid = uuid;
            return !firstUuid.empty();
        },
        qtest::kNetworkPatience));
    EXPECT_EQ("Quellon Amplifiers 8416", Table(second).at(firstUuid).device->GetFriendlyName());
    EXPECT_TRUE(WaitForPeer(*first, kSecondUuid));
    EXPECT_EQ(0u, Table(*first).count(firstUuid));

    // A restart of the first, whose UUID is still not configured, publishes
    // a new one.
    qtest::WriteFile(rig.Path("/writeable/config"), "product_room Living Room\n");
    rig.ReloadConfig();
    first->Restart();
    ASSERT_TRUE(
        qtest::WaitUntil([&] { return Table(second).count(firstUuid) == 0 && Table(second).size() == 1; },
                         qtest::kNetworkPatience));
    EXPECT_NE(firstUuid, Table(second).begin()->first);

    first.reset();
    ASSERT_TRUE(qtest::WaitUntil([&] { return Table(second).empty(); }, qtest::kNetworkPatience));
    // The second still answers on the network and still follows peers.
    qtest::Probe probe;
    EXPECT_TRUE(probe.WaitForDevice("uuid:" + kSecondUuid));
    auto peer = StartPeer("5eb50000-0000-4000-8000-0000000000b1", "Living Room", "02:00:00:00:00:b1");
    EXPECT_TRUE(WaitForPeer(second, peer->Uuid()));
}

// The unit is made in the child: forked while the threads of a unit made
// before were allocating, the child of a sanitizer build could find the
// allocator's lock taken for good, and its own threads would wait on it.
TEST(UpnpSubsystemAloneTest, WithoutANetworkInterfaceTheConfiguredRoomIsStillReturned) {
    qtest::ChildResult r = qtest::RunInChild([] {
        // A namespace of its own whose loopback stays down: no interface at all.
        if (unshare(CLONE_NEWNET) != 0) return 90;
        qtest::SettingsRig rig{kUnitConfig};
        PrepareUnit(rig);
        amp::UpnpSubsystem upnp;
        Common::ScopedLock lock(upnp);
        return upnp.GetRoom() == "Living Room" ? 0 : 1;
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(0, r.status) << r.output;
}

}  // namespace
