// This unit's device as other devices on the network see it, and as it is set
// up from the configuration.
#include "quellon-net-common/quellon-net/quellonnetdevice.h"

#include <gtest/gtest.h>

#include <sstream>
#include <utility>

#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"
#include "tests/quellon-net-common/netrig.h"
#include "common/simpleconfig.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "quellon-net-common/engine/maker.h"
#include "quellon-net-common/engine/resultcodes.h"
#include "quellon-net-common/quellon-net/servicedescriptions.h"
#include "quellon-net-common/quellon-net/servicetypes.h"

namespace {

using namespace std::chrono_literals;
using Event = std::map<std::string, std::string>;

// The maker's web address; every URL field in the expected descriptions and events is compared
// against this constant rather than a literal.
const std::string kWeb = qnet::kMakerWebAddress;

// "uuid:" and 32 lower-case hexadecimal digits grouped 8-4-4-4-12.
bool IsRandomUdn(const std::string& udn) {
    const std::string prefix = "uuid:";
    // The length must be exactly 5 + 36 = 41 characters. Checking it first keeps the indexed loop
    // below inside the string.
    if (udn.size() != prefix.size() + 36 || udn.compare(0, prefix.size(), prefix) != 0) return false;
    for (size_t i = 0; i < 36; ++i) {
        const char c = udn[prefix.size() + i];
        // Hyphens sit at offsets 8, 13, 18 and 23, giving groups of 8, 4, 4, 4 and 12 digits.
        // Every other position must be 0-9 or a-f, so upper-case digits make the check fail.
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The device with its protected hooks reachable.
class OpenDevice : public QuellonNetDevice {
public:
    using QuellonNetDevice::OnAction;
    // Reads the manager's main configuration, as the UPnP subsystem hands it over.
    OpenDevice(std::string name, std::string uuid)
        : QuellonNetDevice(std::move(name), std::move(uuid), *amp::AmpSubsystemManager::Instance()->config) {}
};

// The device started as the engine starts it, without a network.
struct SetUpDevice {
    // Members start in declaration order, so the rig holds the configuration, MAC file and the
    // text ending in 0042 before the device reads the manager's config. The destructor stops the
    // device before the device, folder and rig are torn down in reverse order.
    explicit SetUpDevice(const std::string& configText, const std::string& macFile = "00:1a:2b:3c:4d:5e\n")
        : unit(configText, "preamp-0042\n", macFile), device("Quellon Amplifiers 8416", "") {
        // Standard output is captured only around Start. This lets a test separate the two plain
        // lines Start prints from the console's escape-coloured log lines.
        testing::internal::CaptureStdout();
        result = device.Start(nullptr, folder.path(), "device0");
        output = testing::internal::GetCapturedStdout();
    }
    // The result stays "(missing)" when the device has no service of that type, for example before
    // a successful Start.
    std::string Value(const std::string& type, const std::string& name) {
        std::string value = "(missing)";
        if (std::shared_ptr<qnet::Service> service = device.FindServiceByType(type))
            service->GetStateVariableValue(name, value);
        return value;
    }
    ~SetUpDevice() { device.Stop(); }

    qtest::UnitRig unit;
    qtest::TempDir folder;
    OpenDevice device;
    int result = qnet::kFailure;
    std::string output;
};

// The device published by an engine of its own, and a probe that sees it.
struct PublishedDevice {
    // The device is created after the rig, so it sees the test's configuration. It is then
    // registered and published by its own engine. EXPECT is used because a failure here should
    // only mark the test, not abandon the constructor.
    PublishedDevice(const std::string& configText, const std::string& friendlyName = "Quellon Amplifiers 8416",
                    const std::string& uuid = "")
        : unit(configText), device(std::make_shared<OpenDevice>(friendlyName, uuid)) {
        EXPECT_TRUE(engine.AddDevice(device));
        EXPECT_TRUE(engine.Start());
        // The UDN is built from GetUUID after Start. An empty uuid argument yields a generated
        // one, so this is the only place the probe learns what to look for.
        udn = "uuid:" + device->GetUUID();
        EXPECT_TRUE(probe.WaitForDevice(udn));
    }

    qtest::UnitRig unit;
    qtest::Probe probe;
    qnet::UpnpEngine engine;
    std::shared_ptr<OpenDevice> device;
    std::string udn;
};

// The Product service's first event when nothing is configured. Tests copy it and override single
// entries. Event is a std::map, so comparison checks the exact key set and values, independent of
// the order the variables are sent in.
Event DefaultProductEvent() {
    return {{"ManufacturerName", "Quellon Amplifiers"},
            {"ManufacturerInfo", "MANUF. INFO"},
            {"ManufacturerUrl", kWeb},
            {"ManufacturerImageUri", ""},
            {"ModelName", "unkown_model, v0.81"},
            {"ModelInfo", "MODEL INFO"},
            {"ModelUrl", kWeb},
            {"ModelImageUri", ""},
            {"ProductRoom", "Default Room"},
            {"ProductName", "Quellon Device"},
            {"ProductInfo", "PRODUCT INFO"},
            {"ProductUrl", kWeb},
            {"ProductImageUri", ""},
            {"Standby", "false"},
            {"SourceCount", "0"},
            {"SourceXml", ""},
            {"SourceIndex", "0"},
            {"Attributes", "Info"}};
}

TEST(QuellonNetDeviceTest, WithNothingConfiguredOthersSeeTheDefaultDescriptionAndEvents) {
    QTEST_SKIP_IF_REFUSED(RefusedMulticastInterface);
    PublishedDevice published("");
    const qtest::DeviceFacts facts = published.probe.Describe(published.udn);
    // These description fields stay the same whatever is configured; only the friendly name comes
    // from the constructor.
    EXPECT_EQ("urn:schemas-upnp-org:device:MediaRenderer:1", facts.deviceType);
    EXPECT_EQ("Quellon Amplifiers 8416", facts.friendlyName);
    EXPECT_EQ("Quellon Amplifiers, Inc.", facts.manufacturer);
    EXPECT_EQ(kWeb, facts.manufacturerUrl);
    EXPECT_EQ("AV Media Renderer Device", facts.modelDescription);
    EXPECT_EQ("AV Renderer Device", facts.modelName);
    EXPECT_EQ(kWeb, facts.modelUrl);
    // The device was built with an empty uuid, so its UDN must be a generated random one.
    EXPECT_TRUE(IsRandomUdn(facts.udn)) << facts.udn;
    EXPECT_TRUE(facts.embeddedDevices.empty());

    // Exactly the two services, in this order, each describing itself as given.
    ASSERT_EQ(2u, facts.services.size());
    // Keying by type makes the id checks independent of service order. The order itself is checked
    // separately on the raw description text.
    std::map<std::string, qtest::ServiceFacts> services;
    for (const qtest::ServiceFacts& service : facts.services) services[service.type] = service;
    EXPECT_EQ(PRODUCT_SERVICE_ID, services[PRODUCT_SERVICE_TYPE].id);
    EXPECT_EQ(QUELLONNETDEVICE_SERVICE_ID, services[QUELLONNETDEVICE_SERVICE_TYPE].id);
    EXPECT_EQ("urn:quellon-amplifiers-com:service:QuellonNetDevice:1", QUELLONNETDEVICE_SERVICE_TYPE);
    EXPECT_EQ("urn:quellon-amplifiers-com:serviceId:QuellonNetDevice", QUELLONNETDEVICE_SERVICE_ID);
    const std::string description = qtest::HttpRequest(facts.location).body;
    // The product service type must appear before the device's own service type in the served
    // description XML.
    EXPECT_LT(description.find(PRODUCT_SERVICE_TYPE), description.find(QUELLONNETDEVICE_SERVICE_TYPE));
    EXPECT_EQ(OHProductXML, qtest::HttpRequest(services[PRODUCT_SERVICE_TYPE].scpdUrl).body);
    EXPECT_EQ(QuellonNetDeviceXML, qtest::HttpRequest(services[QUELLONNETDEVICE_SERVICE_TYPE].scpdUrl).body);

    auto product = published.probe.Subscribe(published.udn, PRODUCT_SERVICE_TYPE);
    auto own = published.probe.Subscribe(published.udn, QUELLONNETDEVICE_SERVICE_TYPE);
    ASSERT_TRUE(product->WaitFor(1));
    ASSERT_TRUE(own->WaitFor(1));
    EXPECT_EQ(DefaultProductEvent(), product->Events()[0]);
    // The MAC comes from the rig's default MAC file, and Serial is the 0042 tail of the rig's
    // second argument. UpdateVersion starts empty.
    EXPECT_EQ((Event{{"UpdateVersion", ""}, {"Brightness", "100"}, {"MAC", "00:1a:2b:3c:4d:5e"}, {"Serial", "0042"}}),
              own->Events()[0]);
    EXPECT_EQ("Default Room", published.device->GetRoomName());
    EXPECT_EQ("Quellon Device", published.device->GetProductName());
}

TEST(QuellonNetDeviceTest, ConfiguredTextsArePublishedExactlyAndEscaped) {
    QTEST_SKIP_IF_REFUSED(RefusedMulticastInterface);
    // This string is the constructor's friendly name. The upnp_friendly_name setting only feeds
    // the Product service's ProductName.
    const std::string name = "Tom & Jerry's <Den>";
    PublishedDevice published(
        "model_name Model <8416> & co\n"
        "upnp_friendly_name Living \"Room\" & <Kitchen>\n"
        "product_room Den & <Study>\n"
        "display_brightness 40\n",
        name, "0c1d2e3f-4a5b-6c7d-8e9f-a0b1c2d3e4f5");
    EXPECT_EQ("uuid:0c1d2e3f-4a5b-6c7d-8e9f-a0b1c2d3e4f5", published.udn);
    const qtest::DeviceFacts facts = published.probe.Describe(published.udn);
    EXPECT_EQ(name, facts.friendlyName);
    // The literal text <Den> must not appear in the raw description, so the name's angle brackets
    // are escaped in the XML. After parsing, the probe sees them intact.
    EXPECT_EQ(std::string::npos, qtest::HttpRequest(facts.location).body.find("<Den>"));

    Event expected = DefaultProductEvent();
    // The configured model_name is published with ", v0.81" appended, as in the default
    // "unkown_model, v0.81".
    expected["ModelName"] = "Model <8416> & co, v0.81";
    expected["ProductName"] = "Living \"Room\" & <Kitchen>";
    expected["ProductRoom"] = "Den & <Study>";
    auto product = published.probe.Subscribe(published.udn, PRODUCT_SERVICE_TYPE);
    auto own = published.probe.Subscribe(published.udn, QUELLONNETDEVICE_SERVICE_TYPE);
    ASSERT_TRUE(product->WaitFor(1));
    ASSERT_TRUE(own->WaitFor(1));
    EXPECT_EQ(expected, product->Events()[0]);
    // display_brightness 40 replaces the default Brightness of 100.
    EXPECT_EQ("40", own->Events()[0].at("Brightness"));
}

TEST(QuellonNetDeviceTest, ARoomChangeIsEventedWithItsCaseKept) {
    QTEST_SKIP_IF_REFUSED(RefusedMulticastInterface);
    PublishedDevice published("product_room Kitchen\n");
    auto product = published.probe.Subscribe(published.udn, PRODUCT_SERVICE_TYPE);
    ASSERT_TRUE(product->WaitFor(1));
    EXPECT_EQ("Kitchen", product->Events()[0].at("ProductRoom"));

    published.device->SetRoomName("Living <Room> & Hall");
    // The second event carries only the changed ProductRoom variable, with its case and markup
    // characters unchanged.
    ASSERT_TRUE(product->WaitFor(2));
    EXPECT_EQ((Event{{"ProductRoom", "Living <Room> & Hall"}}), product->Events()[1]);
    EXPECT_EQ("Living <Room> & Hall", published.device->GetRoomName());
}

// Without Start, no services exist. SetRoomName therefore only stores the name, which GetRoomName
// returns.
TEST(QuellonNetDeviceTest, BeforeItIsStartedARoomChangeOnlyChangesTheName) {
    OpenDevice device("Quellon Amplifiers 8416", "");
    EXPECT_EQ("", device.GetRoomName());
    device.SetRoomName("Hall");
    EXPECT_EQ("Hall", device.GetRoomName());
    EXPECT_EQ(nullptr, device.FindServiceByType(PRODUCT_SERVICE_TYPE));
}

TEST(QuellonNetDeviceTest, EveryActionIsRefusedWithInvalidActionAndLogged) {
    QTEST_SKIP_IF_REFUSED(RefusedMulticastInterface);
    PublishedDevice published("");
    // SetStandby is sent with a Value argument so that its refusal cannot be blamed on a missing
    // argument.
    for (const char* action : {"SetStandby", "Manufacturer"}) {
        qtest::LogCapture log;
        const qtest::ActionAnswer answer =
            published.probe.Call(published.udn, PRODUCT_SERVICE_TYPE, action,
                                 action == std::string("SetStandby") ? std::vector<std::pair<std::string, std::string>>{{"Value", "true"}}
                                                                     : std::vector<std::pair<std::string, std::string>>{});
        EXPECT_TRUE(answer.answered && answer.failed) << action;
        EXPECT_EQ(401, answer.code) << action;
        EXPECT_EQ("Invalid Action", answer.message) << action;
        // A refused product action logs three lines: the action line, the product notice, and the
        // default-action line that names the action and service type.
        EXPECT_EQ((std::vector<std::string>{
                      "UPNP Action - Name: " + std::string(action) + " Service: " + PRODUCT_SERVICE_TYPE,
                      "Got a product action",
                      "DEFAULT ACTION '" + std::string(action) + "' for service " + PRODUCT_SERVICE_TYPE}),
                  log.Texts());
    }
    // The maker's service describes no action at all.
    const qtest::ActionAnswer answer =
        published.probe.Call(published.udn, QUELLONNETDEVICE_SERVICE_TYPE, "SetBrightness", {});
    // The device's own service is refused with the same 401 and "Invalid Action" as the Product
    // service.
    EXPECT_EQ(401, answer.code);
    EXPECT_EQ("Invalid Action", answer.message);

    // The Standby variable is untouched.
    std::string standby;
    published.device->FindServiceByType(PRODUCT_SERVICE_TYPE)->GetStateVariableValue("Standby", standby);
    // Even after SetStandby with true, Standby keeps its initial "false".
    EXPECT_EQ("false", standby);
}

TEST(QuellonNetDeviceTest, RoutineActionsAreLoggedOnlyWithTheDefaultActionLine) {
    OpenDevice device("Quellon Amplifiers 8416", "");
    const std::string other = "urn:schemas-upnp-org:service:AVTransport:1";
    // action, service type, lines
    const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> cases = {
        {"Time", PRODUCT_SERVICE_TYPE,
         {"Got a product action", "DEFAULT ACTION 'Time' for service " + PRODUCT_SERVICE_TYPE}},
        {"upnpheartbeat", other, {"DEFAULT ACTION 'upnpheartbeat' for service " + other}},
        {"GETPOSITIONINFO", other, {"DEFAULT ACTION 'GETPOSITIONINFO' for service " + other}},
        {"Play", other, {"UPNP Action - Name: Play Service: " + other, "DEFAULT ACTION 'Play' for service " + other}},
    };
    // Time, upnpheartbeat and GETPOSITIONINFO skip the "UPNP Action" line, while Play keeps it.
    // Only the Product service type adds "Got a product action". Every case still fails with 401.
    for (const auto& [name, type, lines] : cases) {
        qtest::LogCapture log;
        qnet::Action action(name, type);
        EXPECT_EQ(qnet::kFailure, device.OnAction(action)) << name;
        EXPECT_EQ(401u, action.GetErrorCode()) << name;
        EXPECT_EQ("Invalid Action", action.GetErrorDescription()) << name;
        EXPECT_EQ(lines, log.Texts()) << name;
    }
}

TEST(QuellonNetDeviceTest, TheDeviceTypeDecidesTheRole) {
    // Only the exact, case-sensitive values "master" and "master-capable" give the master role.
    // Anything else, including "Master", "master capable" or no setting at all, gives "slave".
    const std::pair<const char*, const char*> cases[] = {
        {"", "slave"},  // not configured: "slave"
        {"device_type master\n", "master"},
        {"device_type master-capable\n", "master"},
        {"device_type slave\n", "slave"},
        {"device_type Master\n", "slave"},
        {"device_type master capable\n", "slave"},
    };
    for (const auto& [config, role] : cases) {
        SetUpDevice set(config);
        ASSERT_EQ(qnet::kSuccess, set.result) << config;
        EXPECT_EQ(role, set.Value(QUELLONNETDEVICE_SERVICE_TYPE, "DeviceRole")) << config;
    }
}

TEST(QuellonNetDeviceTest, SetUpFillsEveryVariableAndLogsTheEventedOnes) {
    qtest::LogCapture log;
    // An empty MAC file leaves the MAC variable empty, which the loop below expects.
    SetUpDevice set("device_type master-capable\n", "");
    ASSERT_EQ(qnet::kSuccess, set.result);
    const std::pair<const char*, const char*> notEvented[] = {
        {"SourceXmlChangeCount", "0"}, {"SourceType", ""}, {"SourceName", "Quellon Device"}, {"SourceVisible", "false"}};
    // These four Product variables are filled during set-up but produce no EVENT log line at all.
    for (const auto& [name, value] : notEvented) {
        EXPECT_EQ(value, set.Value(PRODUCT_SERVICE_TYPE, name)) << name;
        EXPECT_EQ(0u, log.Occurrences(std::string("EVENT:") + name)) << name;
    }
    for (const auto& [name, value] : DefaultProductEvent()) {
        EXPECT_EQ(value, set.Value(PRODUCT_SERVICE_TYPE, name)) << name;
        // Each evented variable is logged exactly once as EVENT:name:value during set-up.
        EXPECT_EQ(1u, log.Count("EVENT:" + name + ":" + value)) << name;
    }
    const std::pair<const char*, const char*> own[] = {
        {"MAC", ""}, {"Brightness", "100"}, {"DeviceType", "master-capable"}, {"DeviceRole", "master"}, {"Serial", "0042"}};
    for (const auto& [name, value] : own) {
        EXPECT_EQ(value, set.Value(QUELLONNETDEVICE_SERVICE_TYPE, name)) << name;
        EXPECT_EQ(1u, log.Count(std::string("EVENT:") + name + ":" + value)) << name;
    }
    EXPECT_EQ("", set.Value(QUELLONNETDEVICE_SERVICE_TYPE, "UpdateVersion"));
    // The device's own service type appears in exactly one log line during set-up.
    EXPECT_EQ(1u, log.Count(QUELLONNETDEVICE_SERVICE_TYPE));
    // Besides the console's log lines, two plain lines on standard output.
    std::istringstream output(set.output);
    std::vector<std::string> plain;
    for (std::string line; std::getline(output, line);)
        if (line.rfind("\x1b[", 0) != 0) plain.push_back(line);
    EXPECT_EQ((std::vector<std::string>{"did the source stuff", "Add product service"}), plain);
}

TEST(QuellonNetDeviceTest, EachDeviceWithoutAUuidGetsANewRandomOne) {
    OpenDevice first("a", ""), second("b", "");
    EXPECT_TRUE(IsRandomUdn("uuid:" + first.GetUUID()));
    // Each device without a uuid draws its own, so two devices never share one here. A given uuid
    // is kept as-is, without any format check.
    EXPECT_NE(first.GetUUID(), second.GetUUID());
    EXPECT_EQ("given", OpenDevice("c", "given").GetUUID());
}

TEST(QuellonNetDeviceTest, TheDestructorSaysSo) {
    Common::SimpleConfig config("config", "");
    qtest::LogCapture log;
    { QuellonNetDevice device("a", "", config); }
    EXPECT_EQ((std::vector<std::string>{"RENDERER DTOR", "FINISHED RENDERER DTOR"}), log.Texts());
}

}  // namespace
