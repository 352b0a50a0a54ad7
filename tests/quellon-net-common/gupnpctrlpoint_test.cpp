// The control point on the network, with the devices of other engines of
// this process: which devices it reports and how, subscriptions and events,
// actions and their answers, and devices going away.
#include "quellon-net-common/engine/gupnpctrlpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "common/scopedlock.h"
#include "quellon-net-common/engine/fetchedfrom.h"
#include "quellon-net-common/engine/resultcodes.h"
#include "quellon-net-common/engine/upnpengine.h"
#include "tests/quellon-net-common/netrig.h"
#include "tests/quellon-net-common/rawdevices.h"
#include "tests/support/logcapture.h"
#include "tests/support/loopbackhttp.h"
#include "tests/support/testsupport.h"

namespace {

using namespace std::chrono_literals;

// The Tone service's description: SetTone lists an output (Result) between its two inputs, so
// argument order and direction can be checked by position; Fail and Hang take no arguments; Quiet
// is not evented, so events carry only Bass and Treble.
const char* const kToneScpd = R"(<?xml version="1.0"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <actionList>
    <action><name>SetTone</name><argumentList>
      <argument><name>Bass</name><direction>in</direction><relatedStateVariable>Bass</relatedStateVariable></argument>
      <argument><name>Result</name><direction>out</direction><relatedStateVariable>Bass</relatedStateVariable></argument>
      <argument><name>Treble</name><direction>in</direction><relatedStateVariable>Treble</relatedStateVariable></argument>
    </argumentList></action>
    <action><name>Fail</name></action>
    <action><name>Hang</name></action>
  </actionList>
  <serviceStateTable>
    <stateVariable sendEvents="yes"><name>Bass</name><dataType>string</dataType></stateVariable>
    <stateVariable sendEvents="yes"><name>Treble</name><dataType>string</dataType></stateVariable>
    <stateVariable sendEvents="no"><name>Quiet</name><dataType>string</dataType></stateVariable>
  </serviceStateTable>
</scpd>)";
// A service's type is what actions are created against; its ID is what the recorder files events
// under, since OnEventNotify stores GetServiceID.
const char* const kToneType = "urn:test-example-com:service:Tone:1";
const char* const kToneId = "urn:test-example-com:serviceId:Tone";
const char* const kLevelType = "urn:test-example-com:service:Level:1";
const char* const kLevelId = "urn:test-example-com:serviceId:Level";
// The Level service has no actions and one evented variable. It is added first, so it is index 0
// of a reported device's services and Tone is index 1.
const char* const kLevelScpd = R"(<?xml version="1.0"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <serviceStateTable>
    <stateVariable sendEvents="yes"><name>Level</name><dataType>string</dataType></stateVariable>
  </serviceStateTable>
</scpd>)";

// A device with a Level and a Tone service, in that order; it refuses actions.
class ToneDevice : public qnet::DeviceHost {
public:
    // The name becomes the friendly name that other control points report, as the first test
    // checks with "peer".
    explicit ToneDevice(const std::string& name)
        : DeviceHost("urn:schemas-upnp-org:device:Basic:1", name, "") {}

protected:
    int SetupServices() override {
        // Level is set up before Tone, and a reported device keeps this order. A description that
        // fails to parse, or a service that cannot be added, fails the whole setup.
        for (const auto& [type, id, scpd] : {std::make_tuple(kLevelType, kLevelId, kLevelScpd),
                                             std::make_tuple(kToneType, kToneId, kToneScpd)}) {
            auto service = std::make_shared<qnet::Service>(type, id, "Service");
            if (service->SetSCPDXML(scpd) != qnet::kSuccess || AddService(service) != qnet::kSuccess)
                return qnet::kFailure;
        }
        // These are the initial values that the first event after subscribing carries: Bass "3"
        // and Treble "-2".
        FindServiceByType(kToneType)->SetStateVariable("Bass", "3");
        FindServiceByType(kToneType)->SetStateVariable("Treble", "-2");
        return qnet::kSuccess;
    }
};

// What the control point told its listener, and how many callbacks came
// without its lock held; read with the lock held, as it is written.
struct Recorder : qnet::CtrlPointListener {
    // One OnActionResponse call, kept as it arrived so a test can match it to its action and
    // userdata.
    struct Answer {
        int result;
        qnet::ActionReference action;
        void* userdata;
    };
    // Each callback first counts whether it came without the control point's lock, then records
    // what it got. TearDown expects that count to be zero.
    int OnDeviceAdded(const qnet::DeviceReference& device) override {
        CheckLock();
        added.push_back(device);
        return qnet::kSuccess;
    }
    int OnDeviceRemoved(const qnet::DeviceReference& device) override {
        CheckLock();
        removed.push_back(device);
        return qnet::kSuccess;
    }
    int OnActionResponse(int result, const qnet::ActionReference& action, void* userdata) override {
        CheckLock();
        answers.push_back({result, action, userdata});
        return qnet::kSuccess;
    }
    int OnEventNotify(const qnet::RemoteService& service, const qnet::EventVariables& vars) override {
        CheckLock();
        // The variables are kept in the order the event listed them, so readers that compare them
        // sort first.
        events.emplace_back(service.GetServiceID(), vars);
        return qnet::kSuccess;
    }
    // This is a linear scan of the devices reported so far that returns the first with that UUID,
    // or null. Callers go through Read, so the lock is held.
    qnet::DeviceReference Added(const std::string& uuid) const {
        for (const auto& device : added)
            if (device->GetUUID() == uuid) return device;
        return nullptr;
    }

    // This dereferences `lock` unconditionally, so `lock` must be set before any callback can
    // come; SetUp assigns it before adding the listener.
    void CheckLock() {
        if (!lock->IsHeldByThisThread()) ++unlockedCallbacks;
    }

    qnet::CtrlPointLock* lock = nullptr;
    int unlockedCallbacks = 0;
    std::vector<qnet::DeviceReference> added, removed;
    std::vector<std::pair<std::string, qnet::EventVariables>> events;
    std::vector<Answer> answers;
};

// This unit's engine: the control point, its listener and a device of its own.
class GupnpCtrlPointTest : public ::testing::Test {
protected:
    // The order matters: the lock pointer and listener are in place before the control point joins
    // the engine, and the engine starts only after both the control point and the unit's own
    // device are added.
    void SetUp() override {
        QTEST_SKIP_IF_REFUSED(RefusedMulticastInterface);
        recorder.lock = &ctrlPoint->GetLock();
        ctrlPoint->AddListener(&recorder);
        ASSERT_TRUE(engine.AddCtrlPoint(ctrlPoint));
        ASSERT_TRUE(engine.AddDevice(own));
        ASSERT_TRUE(engine.Start());
    }
    // The engine stops before the listener is removed, so the removals that Stop reports still
    // reach the recorder. The unlocked-callback count is checked only once no more callbacks can
    // come.
    void TearDown() override {
        engine.Stop();
        ctrlPoint->RemoveListener(&recorder);
        EXPECT_EQ(0, recorder.unlockedCallbacks);
    }
    // Runs `look` on the recorder with the control point's lock held.
    template <typename Look>
    auto Read(const Look& look) {
        // `look` runs under the lock, and its result is returned by value, so nothing is read from
        // the recorder after the lock is released.
        Common::ScopedLock lock(ctrlPoint->GetLock());
        return look(recorder);
    }
    // This polls until the device is reported or `limit` passes, and returns null on timeout. The
    // assignment inside the predicate keeps the last lookup.
    qnet::DeviceReference WaitForAdded(const std::string& uuid,
                                       std::chrono::milliseconds limit = qtest::kNetworkPatience) {
        qnet::DeviceReference device;
        qtest::WaitUntil(
            [&] { return (device = Read([&](Recorder& r) { return r.Added(uuid); })) != nullptr; }, limit);
        return device;
    }

    // The control point is given the SSDP root-device target, and its lock is the one the recorder
    // checks.
    std::shared_ptr<qnet::GupnpCtrlPoint> ctrlPoint = qnet::GupnpCtrlPoint::Create("upnp:rootdevice");
    Recorder recorder;
    std::shared_ptr<ToneDevice> own = std::make_shared<ToneDevice>("own");
    // The engine is declared last, so it is destroyed first, while the recorder, the control point
    // and the device it holds still exist.
    qnet::UpnpEngine engine;
};

// Tables shared by source count a device against the address its
// description really came from, whatever name or spelling its URL gave the
// server: the peer of the connection, recorded for each server fetched.
TEST(FetchedFromTest, RecordsThePeerOfEachServerFetchedWhateverItsUrlCalledIt) {
    QTEST_SKIP_IF_REFUSED(RefusedMulticastInterface);
    GError* error = nullptr;
    // This creates a context on the loopback interface. Port 0 lets the system pick the port.
    GUPnPContext* context = gupnp_context_new_full("lo", nullptr, 0, GSSDP_UDA_VERSION_1_0, &error);
    ASSERT_NE(nullptr, context) << (error != nullptr ? error->message : "");
    qtest::LoopbackHttpServer server;
    server.Set("/d.xml", {200, "<root/>"});
    // The port is everything after the last colon of the server's URL.
    const std::string port = server.Url().substr(server.Url().rfind(':') + 1);
    // Each GET goes through the context's own session, which is the session the recorder attaches
    // to. The body is freed, and a failed fetch fails the test with its URL.
    auto fetch = [&](const std::string& url) {
        SoupMessage* msg = soup_message_new("GET", url.c_str());
        GBytes* body = soup_session_send_and_read(gupnp_context_get_session(context), msg, nullptr, nullptr);
        EXPECT_NE(nullptr, body) << url;
        if (body != nullptr) g_bytes_unref(body);
        g_object_unref(msg);
    };

    {
        // The recorder lives in its own scope, so it is gone before the fetch below.
        qnet::FetchedFrom fetched;
        fetched.Attach(context);
        fetch("http://localhost:" + port + "/d.xml");
        for (const char* name : {"localhost", "LocalHost"})
            EXPECT_EQ("127.0.0.1",
                      fetched.AddressOf(context,
                                        ("http://" + std::string(name) + ":" + port + "/other.xml").c_str()))
                << name;
        // The same server spelled by its address was never fetched under that name, so nothing is
        // found: the lookup goes by the URL's own host, not by resolving it.
        EXPECT_EQ("", fetched.AddressOf(context, ("http://127.0.0.1:" + port + "/d.xml").c_str()))
            << "a server never fetched";
        // A different port, or text that is not a URL, gives the empty string.
        EXPECT_EQ("", fetched.AddressOf(context, "http://localhost:1/d.xml"));
        EXPECT_EQ("", fetched.AddressOf(context, "not a URL"));

        // Once detached, fetches are no longer recorded, so the address spelling stays unknown.
        fetched.Detach(context);
        fetch("http://127.0.0.1:" + port + "/d.xml");
        EXPECT_EQ("", fetched.AddressOf(context, ("http://127.0.0.1:" + port + "/d.xml").c_str()))
            << "fetched once detached";
    }
    // A fetch on the context after the recorder was destroyed must not reach it.
    fetch("http://localhost:" + port + "/d.xml");  // after the recorder is gone
    g_object_unref(context);
}

// A hand-written device with the Tone service: "description.xml" in the folder.
void WriteToneDevice(const qtest::TempDir& folder, const std::string& udn) {
    // The Tone description is served at /tone.xml, the path the raw device's service points to.
    qtest::WriteFile(folder / "tone.xml", kToneScpd);
    qtest::WriteFile(
        folder / "description.xml",
        qtest::RawRoot(qtest::RawDevice(udn, qtest::RawService(kToneType, "/tone.xml", kToneId))));
}

// A peer in an engine of its own.
struct PeerEngine {
    // This constructor makes an engine holding only a control-point-side user, such as RawDevices.
    // It starts at once, and a failure fails the test rather than throwing.
    explicit PeerEngine(std::shared_ptr<qnet::ContextUser> user) {
        EXPECT_TRUE(engine.AddCtrlPoint(std::move(user)));
        EXPECT_TRUE(engine.Start());
    }
    // This constructor makes an engine publishing one ToneDevice, so the unit's control point
    // finds it on the network.
    explicit PeerEngine(const std::shared_ptr<ToneDevice>& device) {
        EXPECT_TRUE(engine.AddDevice(device));
        EXPECT_TRUE(engine.Start());
    }
    qnet::UpnpEngine engine;
};

TEST_F(GupnpCtrlPointTest, ReportsOtherDevicesOnceFullyDescribedAndNeverItsEnginesOwn) {
    auto peer = std::make_shared<ToneDevice>("peer");
    PeerEngine network(peer);
    const qnet::DeviceReference device = WaitForAdded(peer->GetUUID());
    ASSERT_TRUE(device);
    EXPECT_EQ("peer", device->GetFriendlyName());
    EXPECT_EQ("urn:schemas-upnp-org:device:Basic:1", device->GetType());
    // The host is the address the description was fetched from, not any name its URL used.
    EXPECT_EQ("127.0.0.1", device->GetHost()) << "the address its description came from";
    ASSERT_EQ(2u, device->GetServices().size());
    EXPECT_EQ(kLevelId, device->GetServices()[0]->GetServiceID());
    EXPECT_EQ(kToneType, device->GetServices()[1]->GetServiceType());
    EXPECT_EQ(kToneId, device->GetServices()[1]->GetServiceID());
    // Each service refers back to the very device object that was reported.
    EXPECT_EQ(device.get(), &device->GetServices()[1]->GetDevice());
    const qnet::ActionDescription* setTone = device->GetServices()[1]->FindActionDesc("SetTone");
    ASSERT_NE(nullptr, setTone);
    // The SCPD's argument order and directions are kept: Result second and output, Treble third
    // and input.
    ASSERT_EQ(3u, setTone->arguments.size());
    EXPECT_EQ("Result", setTone->arguments[1].name);
    EXPECT_FALSE(setTone->arguments[1].input);
    EXPECT_TRUE(setTone->arguments[2].input);

    // Each device announces itself several times, the engine's own one too.
    std::this_thread::sleep_for(500ms);
    // After half a second of repeated announcements, the peer is still reported once and the
    // engine's own device never.
    EXPECT_EQ(1u, Read([](Recorder& r) { return r.added.size(); }));
    EXPECT_FALSE(Read([&](Recorder& r) { return r.Added(own->GetUUID()); }));
}

TEST_F(GupnpCtrlPointTest, EventsComeUntilTheSubscriptionIsCancelled) {
    auto peer = std::make_shared<ToneDevice>("peer");
    PeerEngine network(peer);
    const qnet::DeviceReference device = WaitForAdded(peer->GetUUID());
    ASSERT_TRUE(device);
    const qnet::RemoteService& tone = *device->GetServices()[1];

    {
        Common::ScopedLock lock(ctrlPoint->GetLock());
        // Subscribing while holding the control point's lock throws logic_error, so callers must
        // not hold it.
        EXPECT_THROW(ctrlPoint->Subscribe(tone, false), std::logic_error);
    }
    ASSERT_EQ(qnet::kSuccess, ctrlPoint->Subscribe(tone, false));
    // A repeated subscription still succeeds.
    EXPECT_EQ(qnet::kSuccess, ctrlPoint->Subscribe(tone, false));  // once is enough
    auto eventCount = [&] { return Read([](Recorder& r) { return r.events.size(); }); };
    ASSERT_TRUE(qtest::WaitUntil([&] { return eventCount() == 1; }));
    // Every evented variable, in the order the device chose.
    auto [serviceId, initial] = Read([](Recorder& r) { return r.events[0]; });
    EXPECT_EQ(kToneId, serviceId);
    std::sort(initial.begin(), initial.end());
    EXPECT_EQ((qnet::EventVariables{{"Bass", "3"}, {"Treble", "-2"}}), initial);

    // A tab, markup characters and DEL must arrive byte for byte in the next event.
    peer->FindServiceByType(kToneType)->SetStateVariable("Treble", "a\t<b>&\x7f");
    ASSERT_TRUE(qtest::WaitUntil([&] { return eventCount() == 2; }));
    EXPECT_EQ((qnet::EventVariables{{"Treble", "a\t<b>&\x7f"}}),
              Read([](Recorder& r) { return r.events[1].second; }));

    // `true` cancels the subscription. A second cancel fails because nothing is subscribed any
    // more, and no later change arrives within 500 ms.
    ASSERT_EQ(qnet::kSuccess, ctrlPoint->Subscribe(tone, true));
    EXPECT_EQ(qnet::kFailure, ctrlPoint->Subscribe(tone, true));
    peer->FindServiceByType(kToneType)->SetStateVariable("Bass", "9");
    EXPECT_FALSE(qtest::WaitUntil([&] { return eventCount() > 2; }, 500ms));
}

TEST_F(GupnpCtrlPointTest, AByebyeOrTheEnginesStopReportsTheDeviceRemoved) {
    auto first = std::make_shared<ToneDevice>("first");
    auto second = std::make_shared<ToneDevice>("second");
    // A starting device answers searches while its byebye round is still
    // going out, a message at a time: a control point that found it in
    // between reports it removed at that byebye. The removals here are to
    // come from the test's own, so the control point starts looking once
    // both devices' first alive, which follows their byebye round, is out.
    ASSERT_TRUE(engine.RemoveCtrlPoint(ctrlPoint));
    // The listener exists before the peer starts, so it hears both first alives.
    qtest::AnnouncementListener announcements;
    PeerEngine network(first);
    ASSERT_TRUE(network.engine.AddDevice(second));
    ASSERT_TRUE(announcements.WaitForAlive(first->GetUUID()));
    ASSERT_TRUE(announcements.WaitForAlive(second->GetUUID()));
    ASSERT_TRUE(engine.AddCtrlPoint(ctrlPoint));
    const qnet::DeviceReference firstDevice = WaitForAdded(first->GetUUID());
    const qnet::DeviceReference secondDevice = WaitForAdded(second->GetUUID());
    ASSERT_TRUE(firstDevice && secondDevice);
    // Subscribing to the first device's Level service gives its removal a subscription to drop.
    ASSERT_EQ(qnet::kSuccess, ctrlPoint->Subscribe(*firstDevice->GetServices()[0], false));

    // Removing the device from its engine sends its byebye, which the control point reports as a
    // removal.
    ASSERT_TRUE(network.engine.RemoveDevice(first));
    ASSERT_TRUE(qtest::WaitUntil([&] { return Read([](Recorder& r) { return r.removed.size(); }) == 1; }));
    EXPECT_EQ(firstDevice, Read([](Recorder& r) { return r.removed[0]; }));
    // Nothing is left to cancel or to ask of it.
    EXPECT_EQ(qnet::kFailure, ctrlPoint->Subscribe(*firstDevice->GetServices()[0], true));
    EXPECT_EQ(qnet::kFailure, ctrlPoint->Subscribe(*firstDevice->GetServices()[0], false));

    // Stop reports the remaining device removed before it returns, so the check reads at once
    // without waiting.
    engine.Stop();
    EXPECT_EQ(secondDevice, Read([](Recorder& r) { return r.removed.size() == 2 ? r.removed[1] : nullptr; }));
    EXPECT_EQ(qnet::kFailure, ctrlPoint->Subscribe(*secondDevice->GetServices()[0], false));
}

TEST_F(GupnpCtrlPointTest, ActionsCarryTheirArgumentsAndEveryOneGetsItsAnswer) {
    qtest::TempDir folder;
    const std::string udn = "uuid:7e57a000-0000-4000-8000-000000000001";
    WriteToneDevice(folder, udn);
    std::mutex mutex;
    std::vector<std::string> received;  // guarded by mutex
    // The raw device serves the folder and handles SetTone and Fail with the lambda below.
    auto devices = std::make_shared<qtest::RawDevices>(
        folder.path(), std::vector<std::string>{"description.xml"},
        std::vector<std::string>{"SetTone", "Fail"}, [&](GUPnPServiceAction* action) {
            // Fail is refused with UPnP error 501, which the control point should pass on as the
            // action's error.
            if (std::string(gupnp_service_action_get_name(action)) == "Fail") {
                gupnp_service_action_return_error(action, 501, "Action Failed");
                return;
            }
            char* bass = nullptr;
            char* treble = nullptr;
            // This reads both inputs. An input that came empty arrives as "" rather than null, as
            // the expected Bass shows, while a missing one would read "(none)".
            gupnp_service_action_get(action, "Bass", G_TYPE_STRING, &bass, "Treble", G_TYPE_STRING, &treble,
                                     nullptr);
            {
                std::lock_guard<std::mutex> guard(mutex);
                received = {bass != nullptr ? bass : "(none)", treble != nullptr ? treble : "(none)"};
            }
            g_free(bass);
            g_free(treble);
            // Result is set before success is returned, so the answer carries the output argument.
            gupnp_service_action_set(action, "Result", G_TYPE_STRING, "done", nullptr);
            gupnp_service_action_return_success(action);
        });
    PeerEngine network(devices);
    const qnet::DeviceReference device = WaitForAdded(udn.substr(5));
    ASSERT_TRUE(device);

    qnet::ActionReference setTone, fail;
    ASSERT_EQ(qnet::kSuccess, ctrlPoint->CreateAction(device, kToneType, "SetTone", setTone));
    // Only Treble is set. Its markup characters must arrive as written, and the unset Bass arrives
    // empty.
    ASSERT_EQ(qnet::kSuccess, setTone->SetArgumentValue("Treble", "<+4 & up>"));
    ASSERT_EQ(qnet::kSuccess, ctrlPoint->CreateAction(device, kToneType, "Fail", fail));
    // The address of `tag` goes out as userdata and must come back unchanged in SetTone's answer.
    int tag = 0;
    ASSERT_EQ(qnet::kSuccess, ctrlPoint->InvokeAction(setTone, &tag));
    ASSERT_EQ(qnet::kSuccess, ctrlPoint->InvokeAction(fail, nullptr));
    ASSERT_TRUE(qtest::WaitUntil([&] { return Read([](Recorder& r) { return r.answers.size(); }) == 2; }));
    // The two answers may come in either order, so each is matched by its action.
    for (const Recorder::Answer& answer : Read([](Recorder& r) { return r.answers; })) {
        if (answer.action == setTone) {
            EXPECT_EQ(qnet::kSuccess, answer.result);
            EXPECT_EQ(&tag, answer.userdata);
        } else {
            EXPECT_EQ(qnet::kFailure, answer.result);
            EXPECT_EQ(501, answer.action->GetErrorCode());
            EXPECT_EQ("Action Failed", answer.action->GetErrorDescription());
        }
    }
    {
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_EQ((std::vector<std::string>{"", "<+4 & up>"}), received);
    }

    // A device that went away gets nothing sent, and the answer says so.
    ASSERT_TRUE(network.engine.RemoveCtrlPoint(devices));
    ASSERT_TRUE(qtest::WaitUntil([&] { return Read([](Recorder& r) { return r.removed.size(); }) == 1; }));
    // Invoking still returns success. The failure comes through the answer, and the error code
    // stays 0 because no device answered.
    ASSERT_EQ(qnet::kSuccess, ctrlPoint->InvokeAction(setTone, nullptr));
    ASSERT_TRUE(qtest::WaitUntil([&] { return Read([](Recorder& r) { return r.answers.size(); }) == 3; }));
    EXPECT_EQ(qnet::kFailure, Read([](Recorder& r) { return r.answers[2].result; }));
    EXPECT_EQ(0, setTone->GetErrorCode());
}

TEST_F(GupnpCtrlPointTest, AnActionStillOutWhenTheControlPointStopsIsAnsweredThen) {
    qtest::TempDir folder;
    const std::string uuid = "7e57a000-0000-4000-8000-000000000002";
    WriteToneDevice(folder, "uuid:" + uuid);
    // `held` is written by the handler and read only through RunAndWait on the peer's engine
    // thread.
    GUPnPServiceAction* held = nullptr;  // engine thread only
    auto devices = std::make_shared<qtest::RawDevices>(
        folder.path(), std::vector<std::string>{"description.xml"}, std::vector<std::string>{"Hang"},
        [&](GUPnPServiceAction* action) { held = action; });
    PeerEngine network(devices);
    const qnet::DeviceReference device = WaitForAdded(uuid);
    ASSERT_TRUE(device);
    qnet::ActionReference hang;
    ASSERT_EQ(qnet::kSuccess, ctrlPoint->CreateAction(device, kToneType, "Hang", hang));
    ASSERT_EQ(qnet::kSuccess, ctrlPoint->InvokeAction(hang, nullptr));
    // This checks `held` on the peer's engine thread, where the handler writes it.
    auto taken = [&] {
        bool seen = false;
        network.engine.GetEngineThread()->RunAndWait([&] { seen = held != nullptr; }, qtest::kFaultPatience);
        return seen;
    };
    ASSERT_TRUE(qtest::WaitUntil(taken));

    // Stopping the unit answers the outstanding action before Stop returns, so exactly one answer
    // is read at once with the interface-gone description.
    engine.Stop();
    ASSERT_EQ(1u, Read([](Recorder& r) { return r.answers.size(); }));
    EXPECT_EQ(qnet::kFailure, Read([](Recorder& r) { return r.answers[0].result; }));
    EXPECT_EQ("no answer: the network interface went away", hang->GetErrorDescription());
    // The held action is answered last, on the peer's own thread, so it is not left open when the
    // peer engine goes.
    network.engine.GetEngineThread()->RunAndWait([&] { gupnp_service_action_return_success(held); },
                                                 qtest::kFaultPatience);
}

TEST_F(GupnpCtrlPointTest, DevicesWhoseServiceDescriptionsCannotBeFetchedAreNotReported) {
    qtest::TempDir folder;
    const std::string missing = "uuid:7e57a000-0000-4000-8000-00000000000a";
    const std::string ignored = "uuid:7e57a000-0000-4000-8000-00000000000b";
    const std::string sound = "uuid:7e57a000-0000-4000-8000-00000000000c";
    qtest::WriteFile(folder / "tone.xml", kToneScpd);
    // Two descriptions differ only by the case of their path: the ignored device points to the
    // lowercase one, and the sound device to the uppercase one written later.
    qtest::WriteFile(folder / "dev/empty.xml", kToneScpd);
    qtest::WriteFile(folder / "missing.xml",
                     qtest::RawRoot(qtest::RawDevice(missing,
                                                     qtest::RawService(kToneType, "/tone.xml", kToneId) +
                                                         qtest::RawService(kLevelType, "/nothing.xml"),
                                                     "", "Missing")));
    qtest::WriteFile(folder / "ignored.xml",
                     qtest::RawRoot(qtest::RawDevice(ignored, qtest::RawService(kToneType, "/dev/empty.xml"),
                                                     "", "Ignored&#10;Name")));
    qtest::WriteFile(folder / "dev/EMPTY.XML", kToneScpd);
    qtest::WriteFile(folder / "sound.xml",
                     qtest::RawRoot(qtest::RawDevice(sound, qtest::RawService(kToneType, "/dev/EMPTY.XML"))));
    qtest::LogCapture log;
    PeerEngine network(std::make_shared<qtest::RawDevices>(
        folder.path(), std::vector<std::string>{"missing.xml", "ignored.xml", "sound.xml"}));
    ASSERT_TRUE(WaitForAdded(sound.substr(5)));
    // The Level service was given no ID, so the log names it by serviceId: followed by std::hash
    // of its URL path. The line also announces a retry in 15 s.
    EXPECT_TRUE(log.WaitFor("UPnP device 'Missing' [" + missing.substr(5) +
                                "]: the description of its service urn:test-example-com:serviceId:" +
                                std::to_string(std::hash<std::string>()("/nothing.xml")) +
                                " could not be fetched: Not found: fetching it again in 15 s",
                            qtest::kNetworkPatience));
    EXPECT_TRUE(qtest::WaitUntil(
        [&] { return log.Contains("Ignoring UPnP device 'Ignored\\0aName' [" + ignored + "]"); },
        qtest::kNetworkPatience));
    // Of the three devices, only the sound one is reported.
    EXPECT_EQ(1u, Read([](Recorder& r) { return r.added.size(); }));
}

TEST_F(GupnpCtrlPointTest, ADeviceSeenOnTwoAddressesIsReportedOnce) {
    qtest::TempDir folder;
    const std::string uuid = "7e57a000-0000-4000-8000-000000000020";
    WriteToneDevice(folder, "uuid:" + uuid);
    auto devices =
        std::make_shared<qtest::RawDevices>(folder.path(), std::vector<std::string>{"description.xml"});
    devices->PublishOnlyOn("127.0.0.1");
    auto peer = std::make_unique<PeerEngine>(devices);
    ASSERT_TRUE(WaitForAdded(uuid));

    // A second address on the same interface hears the device too.
    qtest::LogCapture log;
    ASSERT_EQ(0, qtest::RunProgram({"ip", "addr", "add", "127.0.0.2/8", "dev", "lo"}).status);
    ASSERT_TRUE(qtest::WaitUntil([&] {
        return log.Contains("UPnP device [" + uuid + "] seen on lo (127.0.0.2) at http://127.0.0.1:");
    }));
    // Deleting the address makes that context go, which the log reports.
    ASSERT_EQ(0, qtest::RunProgram({"ip", "addr", "del", "127.0.0.2/8", "dev", "lo"}).status);
    ASSERT_TRUE(qtest::WaitUntil([&] { return log.Contains("network context on lo gone"); }));
    // Destroying the peer makes the device leave. It is then removed once and was added once,
    // although two contexts heard it.
    peer.reset();
    ASSERT_TRUE(qtest::WaitUntil([&] { return Read([](Recorder& r) { return r.removed.size(); }) == 1; }));
    EXPECT_FALSE(
        qtest::WaitUntil([&] { return Read([](Recorder& r) { return r.removed.size(); }) > 1; }, 500ms));
    EXPECT_EQ(1u, Read([](Recorder& r) { return r.added.size(); }));
}

}  // namespace
