// The controller of the maker's devices and its room table, driven through a
// control point of the test's own: which devices it follows and subscribes,
// how events fill the table, its lock, its teardown, and what a derived
// controller gets.
#include "quellon-net-common/quellon-net/quellonnetcontroller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "common/scopedlock.h"
#include "quellon-net-common/engine/resultcodes.h"
#include "quellon-net-common/quellon-net/servicetypes.h"
#include "tests/quellon-net-common/fakectrlpoint.h"
#include "tests/quellon-net-common/roomtable.h"
#include "tests/support/logcapture.h"

namespace {

using namespace std::chrono_literals;
using qtest::FakeCtrlPoint;
using qtest::MakeDevice;
using qtest::RoomTable;
using qtest::ServiceSpec;

// A service the controller subscribes to but never reads. Its events show that only the maker's
// IDs change the table.
const std::string kConnectionManagerId = "urn:upnp-org:serviceId:ConnectionManager";
// The default UUID of Peer(), under which KnownPeer's entry is looked up.
const std::string kPeerUuid = "4a1c0000-0000-4000-8000-000000000001";

// Casting to unsigned char keeps std::toupper defined for bytes above 127. The copy gives IDs that
// differ from the real ones only in case.
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// In a spec the bool marks an input argument: SetStandby takes Value, while Standby only returns
// it. CtrlPointTest shows that only inputs can be set.
ServiceSpec Product() {
    return {PRODUCT_SERVICE_TYPE,
            PRODUCT_SERVICE_ID,
            {{"SetStandby", {{"Value", true}}}, {"Standby", {{"Value", false}}}}};
}
ServiceSpec ConnectionManager() {
    return {"urn:schemas-upnp-org:service:ConnectionManager:1", kConnectionManagerId};
}
// The ID can be varied while the service type stays the maker's. This lets tests show that
// following depends on the ID.
ServiceSpec MakersDevice(const std::string& id = QUELLONNETDEVICE_SERVICE_ID) {
    return {QUELLONNETDEVICE_SERVICE_TYPE, id};
}

// Another unit of the maker's, as the network describes it.
qnet::DeviceReference Peer(const std::string& uuid = kPeerUuid, const std::string& name = "Peer") {
    // Product, ConnectionManager, then the maker's service: this description order is the order
    // the subscription checks expect.
    return MakeDevice(uuid, name, {Product(), ConnectionManager(), MakersDevice()});
}

// Every event built here carries a maker, which the controller compares before it takes name and
// room.
qnet::EventVariables ProductEvent(const std::string& maker, const std::string& name,
                                  const std::string& room) {
    return {{"ManufacturerName", maker}, {"ProductName", name}, {"ProductRoom", room}, {"Standby", "false"}};
}

class QuellonNetControllerTest : public ::testing::Test {
protected:
    // Returns the service IDs of the recorded calls for one UUID in call order. With cancel set,
    // it returns the unsubscribes instead.
    std::vector<std::string> Subscribed(const std::string& uuid, bool cancel = false) const {
        std::vector<std::string> ids;
        for (const auto& call : ctrlPoint->subscribes)
            if (call.uuid == uuid && call.cancel == cancel) ids.push_back(call.serviceId);
        return ids;
    }
    // Follows a peer and fills its entry from its first events.
    qnet::DeviceReference KnownPeer(const std::string& room = "Kitchen") {
        // Afterwards the entry reads name "Old", the given room and MAC 00:1a:2b:3c:4d:5e, with
        // the device reference set.
        qnet::DeviceReference peer = Peer();
        ctrlPoint->NotifyDeviceAdded(peer);
        ctrlPoint->NotifyEvent(peer, PRODUCT_SERVICE_ID, ProductEvent("Quellon Amplifiers", "Old", room));
        ctrlPoint->NotifyEvent(peer, QUELLONNETDEVICE_SERVICE_ID, {{"MAC", "00:1a:2b:3c:4d:5e"}});
        return peer;
    }

    // Declared before the controller, so it is built first and destroyed after the controller's
    // teardown, which cancels through it.
    std::shared_ptr<FakeCtrlPoint> ctrlPoint = std::make_shared<FakeCtrlPoint>();
    std::unique_ptr<QuellonNetController> controller = std::make_unique<QuellonNetController>(ctrlPoint);
};

TEST_F(QuellonNetControllerTest, FollowsOnlyDevicesThatOfferOneOfTheMakersServicesInAnyCase) {
    // The maker's service ID as the device writes it, whether it is followed.
    const std::vector<std::pair<std::string, bool>> cases = {
        {QUELLONNETDEVICE_SERVICE_ID, true},
        {Upper(QUELLONNETDEVICE_SERVICE_ID), true},
        {QUELLONNET_SERVICE_ID, true},
        {QUELLONNETAMPLIFIER_SERVICE_ID, false},
        {QUELLONNETDEVICE_SERVICE_ID + "2", false},
    };
    // Each case gets its own UUID so that entries from earlier cases never hide the current one.
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& [id, followed] = cases[i];
        const std::string uuid = "uuid-" + std::to_string(i);
        ctrlPoint->NotifyDeviceAdded(
            MakeDevice(uuid, "Device", {Product(), ConnectionManager(), MakersDevice(id)}));
        // Every service is subscribed, in the description's order, not only the maker's.
        EXPECT_EQ((followed ? std::vector<std::string>{PRODUCT_SERVICE_ID, kConnectionManagerId, id}
                            : std::vector<std::string>{}),
                  Subscribed(uuid))
            << id;
        // The exact ID, the upper-cased ID and QUELLONNET_SERVICE_ID are followed; the amplifier
        // ID and the ID with "2" appended are not. The match is therefore case-insensitive but on
        // the whole ID.
        EXPECT_EQ(followed, RoomTable(*controller).count(uuid) == 1) << id;
    }
    // A Product service alone is not enough, whatever the maker.
    const qnet::DeviceReference productOnly = MakeDevice("product-only", "Renderer", {Product()});
    ctrlPoint->NotifyDeviceAdded(productOnly);
    // Without an entry, a Product event from another maker makes none. Compare the Quellon events
    // in EventsOfADeviceNotInTheTable..., which do.
    ctrlPoint->NotifyEvent(productOnly, PRODUCT_SERVICE_ID,
                           ProductEvent("Other Maker", "Renderer", "Kitchen"));
    EXPECT_TRUE(Subscribed("product-only").empty());
    EXPECT_EQ(0u, RoomTable(*controller).count("product-only"));
}

TEST_F(QuellonNetControllerTest, AFollowedDeviceGetsAnEmptyEntryAndKeepsItsTextsWhenAddedAgain) {
    qtest::LogCapture log;
    // The first add makes an empty entry, and the two events fill it and point it at this
    // reference.
    const qnet::DeviceReference first = KnownPeer();
    RoomDevice entry = RoomTable(*controller).at(kPeerUuid);
    EXPECT_EQ("Old", entry.deviceName);
    EXPECT_EQ(first, entry.device);

    // A second add of the same UUID with a new reference keeps name, room and MAC but swaps in the
    // new device.
    const qnet::DeviceReference again = Peer();
    ctrlPoint->NotifyDeviceAdded(again);
    entry = RoomTable(*controller).at(kPeerUuid);
    EXPECT_EQ("Old", entry.deviceName);
    EXPECT_EQ("Kitchen", entry.deviceRoom);
    EXPECT_EQ("00:1a:2b:3c:4d:5e", entry.deviceMAC);
    EXPECT_EQ(again, entry.device);

    // The repeated add takes the whole path again: logged, services listed and subscribed once
    // more.
    EXPECT_EQ(2u, log.Count("OnDeviceAdded: Peer"));
    EXPECT_EQ(2u, log.Count("Device 'Peer' has service '" + kConnectionManagerId + "'"));
    EXPECT_EQ(2u, log.Count("Subscribed: " + QUELLONNETDEVICE_SERVICE_ID + " of device Peer"));
    // "(, )" is how the empty entry of the first add is logged.
    EXPECT_TRUE(log.Contains("Adding new device to table [" + kPeerUuid + "]: (, )"));
    EXPECT_TRUE(log.Contains("Updated existing device in table [" + kPeerUuid +
                             "]: (name: Old, MAC: 00:1a:2b:3c:4d:5e)"));
}

TEST_F(QuellonNetControllerTest, AFailedSubscriptionIsLoggedAndTheRestGoesOn) {
    qtest::LogCapture log;
    // Only the Product subscription fails. The other two are still attempted after it, and the
    // entry is still made.
    ctrlPoint->failingServices = {PRODUCT_SERVICE_ID};
    ctrlPoint->NotifyDeviceAdded(Peer());
    EXPECT_EQ(
        (std::vector<std::string>{PRODUCT_SERVICE_ID, kConnectionManagerId, QUELLONNETDEVICE_SERVICE_ID}),
        Subscribed(kPeerUuid));
    EXPECT_EQ(1u, RoomTable(*controller).count(kPeerUuid));
    EXPECT_EQ(1u, log.Count("Problem subscribing to service " + PRODUCT_SERVICE_ID));
    EXPECT_EQ(0u, log.Count("Subscribed: " + PRODUCT_SERVICE_ID + " of device Peer"));
    EXPECT_EQ(1u, log.Count("Subscribed: " + kConnectionManagerId + " of device Peer"));
}

TEST_F(QuellonNetControllerTest, CallbacksAnswerWithTheMediaControllersRendererList) {
    EXPECT_EQ(qnet::kSuccess, ctrlPoint->NotifyDeviceAdded(Peer()));
    // The return value does not tell whether the device was followed. "Plain" has the maker's
    // service but gets kFailure, yet a device with only that service is subscribed, as the
    // teardown test shows.
    EXPECT_EQ(qnet::kFailure, ctrlPoint->NotifyDeviceAdded(Peer()));  // listed already
    EXPECT_EQ(qnet::kFailure, ctrlPoint->NotifyDeviceAdded(MakeDevice("plain", "Plain", {MakersDevice()})));
    EXPECT_EQ(qnet::kSuccess, ctrlPoint->NotifyDeviceRemoved(Peer()));
    // After removal the same device is accepted as new again.
    EXPECT_EQ(qnet::kSuccess, ctrlPoint->NotifyDeviceAdded(Peer()));
}

TEST_F(QuellonNetControllerTest, EventsChangeTheEntryExactlyAsTheirServiceAndMakerSay) {
    struct Case {
        const char* what;
        std::string serviceId;
        qnet::EventVariables vars;
        bool present;
        // Left empty for cases where the entry is expected gone; they are never compared.
        std::string name = "", room = "", mac = "";
    };
    const std::string mac = "00:1a:2b:3c:4d:5e";
    const std::vector<Case> cases = {
        {"the maker's product", PRODUCT_SERVICE_ID, ProductEvent("Quellon Amplifiers", "New", "Hall"), true,
         "New", "Hall", mac},
        {"an empty room keeps the earlier one", PRODUCT_SERVICE_ID,
         ProductEvent("Quellon Amplifiers", "New", ""), true, "New", "Kitchen", mac},
        {"no room at all",
         PRODUCT_SERVICE_ID,
         {{"ManufacturerName", "Quellon Amplifiers"}, {"ProductName", "New"}},
         true,
         "New",
         "Kitchen",
         mac},
        {"the maker in other case", PRODUCT_SERVICE_ID, ProductEvent("quellon amplifiers", "New", "Hall"),
         false},
        {"another maker", PRODUCT_SERVICE_ID, ProductEvent("Other Maker", "New", "Hall"), false},
        {"no maker",
         PRODUCT_SERVICE_ID,
         {{"ProductRoom", "Hall"}, {"ProductName", "New"}},
         true,
         "Old",
         "Kitchen",
         mac},
        {"Product in other case", Upper(PRODUCT_SERVICE_ID),
         ProductEvent("Quellon Amplifiers", "New", "Hall"), true, "Old", "Kitchen", mac},
        {"the device service",
         QUELLONNETDEVICE_SERVICE_ID,
         {{"MAC", "02:00:00:00:00:09"}, {"DeviceType", "master"}, {"DeviceRole", "master"}, {"Serial", "77"}},
         true,
         "Old",
         "Kitchen",
         "02:00:00:00:00:09"},
        {"an empty MAC",
         QUELLONNETDEVICE_SERVICE_ID,
         {{"MAC", ""}, {"Serial", "77"}},
         true,
         "Old",
         "Kitchen",
         mac},
        {"the device service in other case",
         Upper(QUELLONNETDEVICE_SERVICE_ID),
         {{"MAC", "02:00:00:00:00:09"}},
         true,
         "Old",
         "Kitchen",
         mac},
        {"another service", kConnectionManagerId, ProductEvent("Other Maker", "New", "Hall"), true, "Old",
         "Kitchen", mac},
    };
    // A fresh control point and controller per case, so a case that removes the entry does not
    // affect the next.
    for (const Case& c : cases) {
        auto ctrlPoint = std::make_shared<FakeCtrlPoint>();
        QuellonNetController controller(ctrlPoint);
        // The upper-case IDs are listed as real services, so upper-case events come from services
        // the device has.
        const qnet::DeviceReference peer =
            MakeDevice(kPeerUuid, "Peer",
                       {Product(),
                        ConnectionManager(),
                        MakersDevice(),
                        {PRODUCT_SERVICE_TYPE, Upper(PRODUCT_SERVICE_ID)},
                        {QUELLONNETDEVICE_SERVICE_TYPE, Upper(QUELLONNETDEVICE_SERVICE_ID)}});
        // Baseline before each case: Old, Kitchen and the MAC. For "an empty room keeps the
        // earlier one", the event brings New and "", giving New, Kitchen and the MAC.
        ctrlPoint->NotifyDeviceAdded(peer);
        ctrlPoint->NotifyEvent(peer, PRODUCT_SERVICE_ID,
                               ProductEvent("Quellon Amplifiers", "Old", "Kitchen"));
        ctrlPoint->NotifyEvent(peer, QUELLONNETDEVICE_SERVICE_ID, {{"MAC", mac}});

        // A maker that differs, even only in case, drops the entry. With no maker, or with a
        // Product ID in other case, nothing changes. An empty MAC keeps the earlier one.
        ctrlPoint->NotifyEvent(peer, c.serviceId, c.vars);
        const RoomDeviceMap table = RoomTable(controller);
        // ASSERT inside the loop stops the whole test at the first case whose presence is wrong.
        ASSERT_EQ(c.present, table.count(kPeerUuid) == 1) << c.what;
        if (!c.present) continue;
        const RoomDevice& entry = table.at(kPeerUuid);
        EXPECT_EQ(c.name, entry.deviceName) << c.what;
        EXPECT_EQ(c.room, entry.deviceRoom) << c.what;
        EXPECT_EQ(c.mac, entry.deviceMAC) << c.what;
        EXPECT_EQ(peer, entry.device) << c.what;
    }
}

TEST_F(QuellonNetControllerTest, EventsOfADeviceNotInTheTableMakeAnEntryWithoutDeviceReference) {
    qtest::LogCapture log;
    // Not followed, so not in the table: its events alone make the entries.
    const qnet::DeviceReference first = MakeDevice("first", "First", {Product()});
    const qnet::DeviceReference second = MakeDevice("second", "Second", {MakersDevice()});
    const qnet::DeviceReference third = MakeDevice("third", "Third", {Product()});
    ctrlPoint->NotifyEvent(first, PRODUCT_SERVICE_ID, ProductEvent("Quellon Amplifiers", "First", "Hall"));
    ctrlPoint->NotifyEvent(second, QUELLONNETDEVICE_SERVICE_ID, {{"MAC", "02:00:00:00:00:02"}});
    ctrlPoint->NotifyEvent(third, PRODUCT_SERVICE_ID, ProductEvent("Other Maker", "Third", "Hall"));

    const RoomDeviceMap table = RoomTable(*controller);
    // Two entries, first and second. Third's other maker makes none, and no removal is tried,
    // since no "Cannot remove" appears.
    ASSERT_EQ(2u, table.size());
    EXPECT_EQ("First", table.at("first").deviceName);
    EXPECT_EQ("Hall", table.at("first").deviceRoom);
    EXPECT_EQ("", table.at("first").deviceMAC);
    // Entries made by events alone have a null device reference.
    EXPECT_FALSE(table.at("first").device);
    EXPECT_EQ("02:00:00:00:00:02", table.at("second").deviceMAC);
    EXPECT_FALSE(table.at("second").device);
    EXPECT_EQ(0u, log.Occurrences("Cannot remove"));
    EXPECT_TRUE(log.Contains("Got a " + PRODUCT_SERVICE_ID + " event from First [first]"));
    EXPECT_TRUE(log.Contains("State var 'ProductRoom' has value 'Hall'"));
    EXPECT_TRUE(log.Contains("State var 'ProductName' has value 'Third'"));
    EXPECT_FALSE(log.Contains("State var 'MAC' has value ''"));  // only what an event carries is logged
}

TEST_F(QuellonNetControllerTest, PeerTextsEnterTheTableAsSentAndTheLogEscaped) {
    qtest::LogCapture log;
    // Holds an escape sequence and a newline, so the log has to escape them while the table keeps
    // them raw.
    const std::string name = "Evil\x1b[2J\nName";
    const qnet::DeviceReference peer = MakeDevice("odd\tuuid", "Odd\rPeer", {MakersDevice(), Product()});
    ctrlPoint->NotifyDeviceAdded(peer);
    ctrlPoint->NotifyEvent(peer, PRODUCT_SERVICE_ID, ProductEvent("Quellon Amplifiers", name, "Room\x07"));
    EXPECT_EQ(name, RoomTable(*controller).at("odd\tuuid").deviceName);
    EXPECT_EQ("Room\x07", RoomTable(*controller).at("odd\tuuid").deviceRoom);

    // Control bytes are logged as a backslash and two lowercase hex digits: \r as \0d, \n as \0a,
    // ESC as \1b and tab as \09.
    EXPECT_TRUE(log.Contains("OnDeviceAdded: Odd\\0dPeer"));
    EXPECT_TRUE(log.Contains("State var 'ProductName' has value 'Evil\\1b[2J\\0aName'"));
    EXPECT_TRUE(
        log.Contains("Updated existing device in table [odd\\09uuid]: (name: Evil\\1b[2J\\0aName, MAC: )"));
    // The raw name and room never reach the log text.
    const std::string text = log.Text();
    EXPECT_EQ(std::string::npos, text.find(name));
    EXPECT_EQ(std::string::npos, text.find("Room\x07"));
}

TEST(ExtractVarTest, FindsTheFirstVariableOfExactlyThatName) {
    const qnet::EventVariables vars = {
        {"productname", "lower"}, {"ProductName", "first"}, {"ProductName", "second"}, {"Empty", ""}};
    std::string value = "untouched";
    // Lookup is exact in case: PRODUCTNAME matches nothing, returns false and leaves value as it
    // was.
    EXPECT_FALSE(extract_var(vars, "PRODUCTNAME", value, true));
    EXPECT_EQ("untouched", value);
    // The first of two equal names wins. A variable with an empty value still counts as found.
    EXPECT_TRUE(extract_var(vars, "ProductName", value, false));
    EXPECT_EQ("first", value);
    EXPECT_TRUE(extract_var(vars, "Empty", value, false));
    EXPECT_EQ("", value);

    qtest::LogCapture log;
    // The last argument decides logging: only the call with true logs its find.
    extract_var(vars, "productname", value, true);
    extract_var(vars, "ProductName", value, false);
    EXPECT_EQ((std::vector<std::string>{"State var 'productname' has value 'lower'"}), log.Texts());
}

TEST_F(QuellonNetControllerTest, RemovalsEraseTheEntryAndAnUnknownOneOnlyWarns) {
    KnownPeer();
    qtest::LogCapture log;
    {
        // RemoveRoomDevice needs the control point's lock, as
        // TableOperationsRequireTheControlPointsLock shows.
        Common::ScopedLock lock(ctrlPoint->GetLock());
        controller->RemoveRoomDevice("unknown");
    }
    EXPECT_EQ(1u, RoomTable(*controller).size());
    const std::vector<qtest::LogLine> lines = log.Lines();
    // The unknown UUID yields exactly one WARN line and leaves the peer's entry in place.
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("WARN", lines[0].level);
    EXPECT_EQ("Cannot remove, unable to find device with UUID 'unknown' in device table", lines[0].text);

    ctrlPoint->NotifyDeviceRemoved(Peer());
    EXPECT_TRUE(RoomTable(*controller).empty());
    EXPECT_TRUE(log.Contains("OnDeviceRemoved: Peer"));
    // The removal log names the entry by the product name from its event ("Old"), not by the
    // device name.
    EXPECT_TRUE(log.Contains("Removing device 'Old' [" + kPeerUuid + "] from device table."));
}

TEST_F(QuellonNetControllerTest, AValidDeviceHasNameAndMacAndExactlyTheUnitsRoom) {
    // Validity compares against this room exactly: other case or a trailing space fails. Name and
    // MAC must also be non-empty.
    controller->SetRoom("Living Room");
    const qnet::DeviceReference none;
    const std::vector<std::pair<RoomDevice, bool>> cases = {
        {RoomDevice("Peer", "Living Room", "00:1a:2b:3c:4d:5e", none), true},
        {RoomDevice("", "Living Room", "00:1a:2b:3c:4d:5e", none), false},
        {RoomDevice("Peer", "Living Room", "", none), false},
        {RoomDevice("Peer", "living room", "00:1a:2b:3c:4d:5e", none), false},
        {RoomDevice("Peer", "Living Room ", "00:1a:2b:3c:4d:5e", none), false},
    };
    Common::ScopedLock lock(ctrlPoint->GetLock());
    for (const auto& [entry, valid] : cases)
        EXPECT_EQ(valid, controller->IsValidDevice(entry)) << entry.deviceName << "/" << entry.deviceRoom;
}

TEST_F(QuellonNetControllerTest, GetRoomDevicesReplacesTheCallersMapWithACopy) {
    RoomDeviceMap out;
    out.emplace("stale", RoomDevice("Stale", "", "", nullptr));
    // The caller's map is cleared first, so the stale entry goes even when the table is empty.
    controller->GetRoomDevices(out);
    EXPECT_TRUE(out.empty());

    const qnet::DeviceReference peer = KnownPeer();
    controller->GetRoomDevices(out);
    // Texts are copied: changing the copy leaves the table's name "Old".
    out.at(kPeerUuid).deviceName = "changed";
    EXPECT_EQ("Old", RoomTable(*controller).at(kPeerUuid).deviceName);
    EXPECT_EQ(peer, out.at(kPeerUuid).device);  // shared, not copied
}

TEST_F(QuellonNetControllerTest, TableOperationsRequireTheControlPointsLock) {
    const RoomDevice entry("Peer", "", "00:1a:2b:3c:4d:5e", nullptr);
    // Without the lock these four throw std::logic_error. GetRoomDevices and SetRoom are not among
    // them, as they wait for the lock themselves.
    EXPECT_THROW(controller->UpdateRoomDevices("x", "", "", "", nullptr), std::logic_error);
    EXPECT_THROW(controller->RemoveRoomDevice("x"), std::logic_error);
    EXPECT_THROW(controller->IsDeviceInTable("x"), std::logic_error);
    EXPECT_THROW(controller->IsValidDevice(entry), std::logic_error);

    Common::ScopedLock lock(ctrlPoint->GetLock());
    controller->UpdateRoomDevices("x", "Name", "", "", nullptr);
    EXPECT_TRUE(controller->IsDeviceInTable("x"));
}

TEST_F(QuellonNetControllerTest, ReadersAndWritersWaitForTheLockThatCallbacksRunUnder) {
    std::atomic<int> done{0};
    std::thread reader;
    {
        Common::ScopedLock lock(ctrlPoint->GetLock());
        // The reader blocks in GetRoomDevices while this scope holds the lock. The 50 ms sleep
        // only shows it had not finished by then.
        reader = std::thread([&] {
            RoomDeviceMap table;
            controller->GetRoomDevices(table);
            ++done;
            controller->SetRoom("Hall");
            ++done;
        });
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(0, done.load());
    }
    // Leaving the scope releases the lock, after which both calls complete.
    reader.join();
    EXPECT_EQ(2, done.load());
}

TEST_F(QuellonNetControllerTest, TeardownCancelsEveryServiceOfFollowedEntriesWithoutTheLock) {
    const qnet::DeviceReference peer = KnownPeer();
    const qnet::DeviceReference other = MakeDevice("other", "Other", {MakersDevice()});
    ctrlPoint->NotifyDeviceAdded(other);
    ctrlPoint->NotifyEvent(MakeDevice("eventonly", "Event Only", {Product()}), PRODUCT_SERVICE_ID,
                           ProductEvent("Quellon Amplifiers", "Event Only", "Hall"));
    // Cancelling ConnectionManager fails, to show that the remaining cancels still go out after
    // it.
    ctrlPoint->failingServices = {kConnectionManagerId};
    // Cleared so that only the cancels made by teardown are counted.
    ctrlPoint->subscribes.clear();

    qtest::LogCapture log;
    controller.reset();
    EXPECT_EQ(
        (std::vector<std::string>{PRODUCT_SERVICE_ID, kConnectionManagerId, QUELLONNETDEVICE_SERVICE_ID}),
        Subscribed(kPeerUuid, true));
    EXPECT_EQ(std::vector<std::string>{QUELLONNETDEVICE_SERVICE_ID}, Subscribed("other", true));
    // Every cancel is sent with the lock released.
    for (const auto& call : ctrlPoint->subscribes) EXPECT_FALSE(call.lockHeld) << call.serviceId;
    // In key order; the entry without a device reference has nothing to cancel.
    EXPECT_EQ((std::vector<std::string>{"Unsubscribing from Old",
                                        "Problem unsubscribing from service " + kConnectionManagerId,
                                        "Unsubscribing from Event Only", "Unsubscribing from "}),
              log.Texts());

    // Nobody listens any more.
    EXPECT_EQ(qnet::kSuccess,
              ctrlPoint->NotifyEvent(peer, PRODUCT_SERVICE_ID, ProductEvent("Other", "", "")));
    EXPECT_EQ(qnet::kSuccess, ctrlPoint->NotifyDeviceAdded(peer));
}

// A controller of its own kind on top: what the error book and the room's
// standby are built as.
class DerivedController : public QuellonNetController {
public:
    using QuellonNetController::QuellonNetController;
    // Stops the callbacks while events and answers still exist.
    ~DerivedController() override { StopListening(); }

    struct Event {
        std::string serviceId, uuid;
        qnet::EventVariables vars;
        std::string nameInTable;  // the base's work is done when the derived class runs
        // Whether the callback ran under the control point's lock.
        bool lockHeld;
    };
    struct Answer {
        int result;
        std::string action, uuid;
        int errorCode;
        void* userdata;
        bool lockHeld;
    };

    int OnEventNotify(const qnet::RemoteService& service, const qnet::EventVariables& vars) override {
        // The base runs first, so nameInTable shows the name it just stored.
        const int result = QuellonNetController::OnEventNotify(service, vars);
        const RoomDeviceMap table = RoomTable(*this);
        const std::string& uuid = service.GetDevice().GetUUID();
        events.push_back({service.GetServiceID(), uuid, vars,
                          table.count(uuid) ? table.at(uuid).deviceName : "",
                          GetLock().IsHeldByThisThread()});
        return result;
    }
    int OnActionResponse(int result, const qnet::ActionReference& action, void* userdata) override {
        // Recorded before the base sees the answer. userdata is what SendStandby passed to
        // InvokeAction.
        answers.push_back({result, action->GetActionDesc().name, action->GetDevice()->GetUUID(),
                           action->GetErrorCode(), userdata, GetLock().IsHeldByThisThread()});
        return QuellonNetController::OnActionResponse(result, action, userdata);
    }
    // The standby request to one device of the table.
    int SendStandby(const std::string& uuid) {
        const RoomDeviceMap table = RoomTable(*this);
        qnet::ActionReference action;
        // table.at throws for a UUID that is not in the table. The action is found by the Product
        // service type.
        const int created =
            GetCtrlPoint()->CreateAction(table.at(uuid).device, PRODUCT_SERVICE_TYPE, "SetStandby", action);
        if (created != qnet::kSuccess) return created;
        action->SetArgumentValue("Value", "true");
        // Passes the controller as userdata; the answer test checks that it comes back unchanged.
        return GetCtrlPoint()->InvokeAction(action, this);
    }
    // Exposes the protected room so the test can read what SetRoom stored.
    std::string Room() const { return GetRoom(); }

    std::vector<Event> events;
    std::vector<Answer> answers;
};

TEST(DerivedControllerTest, HandlesEventsAfterTheBaseAndGetsActionAnswers) {
    auto ctrlPoint = std::make_shared<FakeCtrlPoint>();
    auto controller = std::make_unique<DerivedController>(ctrlPoint);
    controller->SetRoom("Hall");
    EXPECT_EQ("Hall", controller->Room());
    const qnet::DeviceReference peer = Peer();
    ctrlPoint->NotifyDeviceAdded(peer);
    const qnet::EventVariables vars = ProductEvent("Quellon Amplifiers", "Peer One", "Hall");
    ctrlPoint->NotifyEvent(peer, PRODUCT_SERVICE_ID, vars);
    ASSERT_EQ(1u, controller->events.size());
    EXPECT_EQ(PRODUCT_SERVICE_ID, controller->events[0].serviceId);
    EXPECT_EQ(kPeerUuid, controller->events[0].uuid);
    EXPECT_EQ(vars, controller->events[0].vars);
    EXPECT_EQ("Peer One", controller->events[0].nameInTable);
    EXPECT_TRUE(controller->events[0].lockHeld);

    ASSERT_EQ(qnet::kSuccess, controller->SendStandby(kPeerUuid));
    ASSERT_EQ(1u, ctrlPoint->invoked.size());
    const qnet::ActionReference sent = ctrlPoint->invoked[0].first;
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"Value", "true"}}),
              sent->GetInputArguments());
    // The error is set on the action itself, where OnActionResponse reads it through GetErrorCode.
    sent->SetError(401, "Invalid Action");
    ctrlPoint->NotifyActionResponse(qnet::kFailure, sent, ctrlPoint->invoked[0].second);
    ASSERT_EQ(1u, controller->answers.size());
    EXPECT_EQ(qnet::kFailure, controller->answers[0].result);
    EXPECT_EQ("SetStandby", controller->answers[0].action);
    EXPECT_EQ(kPeerUuid, controller->answers[0].uuid);
    EXPECT_EQ(401, controller->answers[0].errorCode);
    EXPECT_EQ(controller.get(), controller->answers[0].userdata);
    EXPECT_TRUE(controller->answers[0].lockHeld);

    controller.reset();
    // With the controller gone, the event still returns kSuccess and is recorded nowhere.
    EXPECT_EQ(qnet::kSuccess, ctrlPoint->NotifyEvent(peer, PRODUCT_SERVICE_ID, vars));
}

TEST(CtrlPointTest, ActionsAreMadeOnlyForWhatTheServiceDescriptionNames) {
    FakeCtrlPoint ctrlPoint;
    const qnet::DeviceReference peer =
        MakeDevice(kPeerUuid, "Peer",
                   {Product(),
                    {"urn:test-example-com:service:Tone:1",
                     "urn:test-example-com:serviceId:Tone",
                     {{"SetTone", {{"Bass", true}, {"Previous", false}, {"Treble", true}}}}}});
    qnet::ActionReference action;
    // A null device, a service type of another version, or the action name in other case each fail
    // and leave the action null.
    EXPECT_EQ(qnet::kFailure, ctrlPoint.CreateAction(nullptr, PRODUCT_SERVICE_TYPE, "SetStandby", action));
    EXPECT_EQ(qnet::kFailure,
              ctrlPoint.CreateAction(peer, "urn:av-openhome-org:service:Product:2", "SetStandby", action));
    EXPECT_EQ(qnet::kFailure, ctrlPoint.CreateAction(peer, PRODUCT_SERVICE_TYPE, "setstandby", action));
    EXPECT_FALSE(action);

    ASSERT_EQ(qnet::kSuccess,
              ctrlPoint.CreateAction(peer, "urn:test-example-com:service:Tone:1", "SetTone", action));
    EXPECT_EQ("urn:test-example-com:serviceId:Tone", action->GetService().GetServiceID());
    EXPECT_EQ(qnet::kSuccess, action->SetArgumentValue("Treble", "3"));
    // Only input arguments can be set. Unset inputs are listed in description order with an empty
    // value.
    EXPECT_EQ(qnet::kFailure, action->SetArgumentValue("Previous", "1"));  // an output
    EXPECT_EQ(qnet::kFailure, action->SetArgumentValue("Mid", "1"));
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"Bass", ""}, {"Treble", "3"}}),
              action->GetInputArguments());
}

}  // namespace
