// Engines of one process: their devices on every context, their control
// points, their eventing and action answers, and starting and stopping them.
#include "quellon-net-common/engine/upnpengine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"
#include "tests/quellon-net-common/netrig.h"
#include "quellon-net-common/engine/resultcodes.h"

namespace {

using namespace std::chrono_literals;

// The description declares one action, Ping, and two state variables: Level, which is evented, and
// Quiet, which is not, so the eventing tests can tell the two apart.
const char* const kLevelScpd = R"(<?xml version="1.0"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <actionList><action><name>Ping</name></action></actionList>
  <serviceStateTable>
    <stateVariable sendEvents="yes"><name>Level</name><dataType>string</dataType></stateVariable>
    <stateVariable sendEvents="no"><name>Quiet</name><dataType>string</dataType></stateVariable>
  </serviceStateTable>
</scpd>)";
const char* const kLevelType = "urn:test-example-com:service:Level:1";

// A device with a single Level service, whose SCPD can be replaced by a malformed one to make its
// service setup fail.
class LevelDevice : public qnet::DeviceHost {
public:
    LevelDevice(const std::string& name, const std::string& scpd = kLevelScpd)
        : DeviceHost("urn:schemas-upnp-org:device:Basic:1", name, ""), scpd_(scpd) {}
    std::string Udn() const { return "uuid:" + GetUUID(); }

protected:
    // A SCPD that does not parse returns its error before the service is added, and the engine
    // then refuses to start this device.
    int SetupServices() override {
        auto service = std::make_shared<qnet::Service>(kLevelType, "urn:test-example-com:serviceId:Level", "Level");
        const int result = service->SetSCPDXML(scpd_);
        if (result != qnet::kSuccess) return result;
        service->SetStateVariable("Level", "start");
        return AddService(service);
    }

private:
    std::string scpd_;
};

// Records the contexts it is offered, as a control point would use them.
class ContextRecorder : public qnet::ContextUser {
public:
    // The mutex lets the test read the recorded interface names while these callbacks may arrive
    // from the engine's thread.
    void OnContextAvailable(GUPnPContext* context) override {
        std::lock_guard<std::mutex> guard(mutex);
        available.insert(gssdp_client_get_interface(GSSDP_CLIENT(context)));
    }
    void OnContextUnavailable(GUPnPContext* context) override {
        std::lock_guard<std::mutex> guard(mutex);
        unavailable.insert(gssdp_client_get_interface(GSSDP_CLIENT(context)));
    }
    std::set<std::string> Available() {
        std::lock_guard<std::mutex> guard(mutex);
        return available;
    }
    std::set<std::string> Unavailable() {
        std::lock_guard<std::mutex> guard(mutex);
        return unavailable;
    }

private:
    std::mutex mutex;
    std::set<std::string> available, unavailable;
};

// The device is added before Start, so it is announced as soon as the engine runs; EXPECT is used
// because a constructor cannot ASSERT.
struct EngineWithDevice {
    explicit EngineWithDevice(const std::string& name) : device(std::make_shared<LevelDevice>(name)) {
        EXPECT_TRUE(engine.AddDevice(device));
        EXPECT_TRUE(engine.Start());
    }
    qnet::UpnpEngine engine;
    std::shared_ptr<LevelDevice> device;
};

TEST(UpnpEngineTest, AControlPointIsOfferedEveryContextAndReleasesThemWhenRemoved) {
    QTEST_SKIP_IF_REFUSED(RefusedMulticastInterface);
    qnet::UpnpEngine engine;
    auto recorder = std::make_shared<ContextRecorder>();
    ASSERT_TRUE(engine.AddCtrlPoint(recorder));
    ASSERT_TRUE(engine.Start());
    ASSERT_TRUE(qtest::WaitUntil([&] { return recorder->Available().count("lo") == 1; }));

    std::vector<std::string> interfaces;
    // The context list is read on the engine's own thread, and the test waits for it; only the
    // loopback context is expected here.
    ASSERT_TRUE(engine.GetEngineThread()->RunAndWait(
        [&] {
            for (GUPnPContext* context : engine.GetContexts())
                interfaces.push_back(gssdp_client_get_interface(GSSDP_CLIENT(context)));
        },
        qtest::kFaultPatience));
    EXPECT_EQ(std::vector<std::string>{"lo"}, interfaces);

    // Removing the control point tells it at once that every context is gone, so the unavailable
    // set is already full when the call returns, and a second removal finds nothing to remove.
    ASSERT_TRUE(engine.RemoveCtrlPoint(recorder));
    EXPECT_EQ(std::set<std::string>{"lo"}, recorder->Unavailable());
    EXPECT_FALSE(engine.RemoveCtrlPoint(recorder));
}

TEST(UpnpEngineTest, TwoEnginesStartAndStopWithoutDisturbingEachOther) {
    QTEST_SKIP_IF_REFUSED(RefusedMulticastInterface);
    qtest::Probe probe;
    EngineWithDevice first("first"), second("second");
    ASSERT_TRUE(probe.WaitForDevice(first.device->Udn()));
    ASSERT_TRUE(probe.WaitForDevice(second.device->Udn()));
    // The second device's location is saved so that it can be fetched again after the first engine
    // stops, and after the second one stops too.
    const std::string secondLocation = probe.Describe(second.device->Udn()).location;

    // The stopped engine says byebye at once; the other one keeps serving.
    first.engine.Stop();
    EXPECT_TRUE(probe.WaitForGone(first.device->Udn(), qtest::kNetworkPatience));
    // A patience of zero only checks that the probe still knows the device: it must not have been
    // dropped by the other engine's byebye.
    EXPECT_TRUE(probe.WaitForDevice(second.device->Udn(), 0s));
    EXPECT_EQ(200, qtest::HttpRequest(secondLocation).status);

    ASSERT_TRUE(first.engine.Start());
    EXPECT_TRUE(probe.WaitForDevice(first.device->Udn()));
    second.engine.Stop();
    EXPECT_TRUE(probe.WaitForGone(second.device->Udn(), qtest::kNetworkPatience));
    // A status of 0 means no HTTP answer at all, because the stopped engine no longer serves its
    // description.
    EXPECT_EQ(0, qtest::HttpRequest(secondLocation).status);
    EXPECT_TRUE(probe.WaitForDevice(first.device->Udn(), 0s));
}

TEST(UpnpEngineTest, ADeviceAddedToARunningEngineIsAnnouncedAndARemovedOneSaysByebye) {
    QTEST_SKIP_IF_REFUSED(RefusedMulticastInterface);
    qtest::Probe probe;
    qnet::UpnpEngine engine;
    ASSERT_TRUE(engine.Start());
    auto device = std::make_shared<LevelDevice>("late");
    ASSERT_TRUE(engine.AddDevice(device));
    ASSERT_TRUE(probe.WaitForDevice(device->Udn()));
    ASSERT_TRUE(engine.RemoveDevice(device));
    EXPECT_TRUE(probe.WaitForGone(device->Udn(), qtest::kNetworkPatience));
}

TEST(UpnpEngineTest, ADeviceWhoseServicesCannotBeSetUpIsNotAnnounced) {
    QTEST_SKIP_IF_REFUSED(RefusedMulticastInterface);
    qtest::LogCapture log;
    qtest::Probe probe;
    qnet::UpnpEngine engine;
    auto broken = std::make_shared<LevelDevice>("broken", "<scpd><actionList/>");
    auto sound = std::make_shared<LevelDevice>("sound");
    ASSERT_TRUE(engine.AddDevice(broken));
    ASSERT_TRUE(engine.AddDevice(sound));
    // Start reports failure when one device cannot be set up, yet the sound device is still
    // announced.
    EXPECT_FALSE(engine.Start());
    // Both would be announced together; once the sound one is seen, the broken one is not coming.
    ASSERT_TRUE(probe.WaitForDevice(sound->Udn()));
    EXPECT_FALSE(probe.WaitForDevice(broken->Udn(), 500ms));
    EXPECT_TRUE(log.Contains("UPnP device 'broken' [" + broken->GetUUID() +
                             "] not started: setting up its services gave -1"));
}

TEST(UpnpEngineTest, NothingButTheDescriptionsIsServed) {
    QTEST_SKIP_IF_REFUSED(RefusedMulticastInterface);
    // The working directory holds the unit's configuration and code.
    qtest::TempDir workingDir;
    // A file that must never be served is placed in the working directory, to show the HTTP server
    // does not expose it.
    qtest::WriteFile(workingDir / "config", "upnp_uuid secret\n");
    char previous[4096];
    ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
    ASSERT_EQ(0, chdir(workingDir.path().c_str()));

    qtest::Probe probe;
    EngineWithDevice published("served");
    ASSERT_TRUE(probe.WaitForDevice(published.device->Udn()));
    const qtest::DeviceFacts facts = probe.Describe(published.device->Udn());
    const std::string root = facts.location.substr(0, facts.location.find('/', 7));
    EXPECT_EQ(200, qtest::HttpRequest(facts.location).status);
    EXPECT_EQ(kLevelScpd, qtest::HttpRequest(facts.services.at(0).scpdUrl).body);
    // Direct, parent-relative and percent-encoded paths are each tried, as well as the bare root.
    for (const char* path : {"/config", "/../config", "/%2e%2e/config", "/" })
        EXPECT_NE(200, qtest::HttpRequest(root + path).status) << path;
    ASSERT_EQ(0, chdir(previous));
}

TEST(UpnpEngineTest, SubscribersGetTheCurrentValuesThenEveryChangeAsSet) {
    QTEST_SKIP_IF_REFUSED(RefusedMulticastInterface);
    qtest::Probe probe;
    EngineWithDevice published("events");
    ASSERT_TRUE(probe.WaitForDevice(published.device->Udn()));
    std::shared_ptr<qnet::Service> service = published.device->FindServiceByType(kLevelType);
    // Setting a new value before subscribing shows that the first event carries the value current
    // at subscription time, not the "start" set during setup; the XML special characters must come
    // back unchanged.
    ASSERT_EQ(qnet::kSuccess, service->SetStateVariable("Level", "before <subscription> & after"));

    std::shared_ptr<qtest::EventRecorder> events = probe.Subscribe(published.device->Udn(), kLevelType);
    ASSERT_TRUE(events->WaitFor(1));
    EXPECT_EQ((std::map<std::string, std::string>{{"Level", "before <subscription> & after"}}), events->Events()[0]);

    // Quiet is not evented, so the second event holds only Level, even though Quiet was set first.
    EXPECT_EQ(qnet::kSuccess, service->SetStateVariable("Quiet", "not evented"));
    EXPECT_EQ(qnet::kSuccess, service->SetStateVariable("Level", "\"quoted\" 'text'"));
    ASSERT_TRUE(events->WaitFor(2));
    EXPECT_EQ((std::map<std::string, std::string>{{"Level", "\"quoted\" 'text'"}}), events->Events()[1]);

    // An undeclared variable is refused, while the non-evented one can still be read back.
    EXPECT_EQ(qnet::kFailure, service->SetStateVariable("Missing", "x"));
    std::string quiet;
    EXPECT_EQ(qnet::kSuccess, service->GetStateVariableValue("Quiet", quiet));
    EXPECT_EQ("not evented", quiet);
}

TEST(UpnpEngineTest, ActionsAreRefusedWithInvalidActionUnlessTheDeviceAnswersThem) {
    QTEST_SKIP_IF_REFUSED(RefusedMulticastInterface);
    qtest::Probe probe;
    EngineWithDevice published("actions");
    ASSERT_TRUE(probe.WaitForDevice(published.device->Udn()));
    // Ping is declared in the SCPD but this device answers no action, so both calls get UPnP error
    // 401, Invalid Action.
    for (const char* action : {"Ping", "NotDescribed"}) {
        const qtest::ActionAnswer answer = probe.Call(published.device->Udn(), kLevelType, action, {});
        EXPECT_TRUE(answer.answered && answer.failed) << action;
        EXPECT_EQ(401, answer.code) << action;
        EXPECT_EQ("Invalid Action", answer.message) << action;
    }
}

}  // namespace
