// The "empty.xml" rule, on addresses and on devices found on the network.
#include "quellon-net-common/engine/ignoreddevices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"
#include "tests/quellon-net-common/netrig.h"
#include "tests/quellon-net-common/rawdevices.h"
#include "quellon-net-common/engine/renderers.h"

namespace {

using namespace std::chrono_literals;
using qnet::ScpdUrlVerdict;

// Checks the rule that ignores a service description address containing "empty.xml", first
// directly on URLs and then on devices found by a running engine. The first test pairs URLs with
// the verdict CheckScpdUrl must give. The second writes device descriptions to a temporary folder,
// serves them through RawDevices to an engine control point, and waits on a Probe for each device.
// It then checks IsIgnoredDevice, the log lines emitted for dropped devices, and the service types
// the renderer rule reads.
TEST(IgnoredDevicesTest, ServiceDescriptionAddresses) {
    // The cases expect a case-sensitive match on "empty.xml" anywhere in the URL, even inside a
    // longer name or a query string. Null, empty, relative, non-http, hostless and
    // out-of-range-port URLs give kInvalidUrl instead of a fetch verdict.
    const std::pair<const char*, ScpdUrlVerdict> cases[] = {
        {"http://127.0.0.1:4000/dev/empty.xml", ScpdUrlVerdict::kIgnored},
        {"http://127.0.0.1:4000/dev/EMPTY.XML", ScpdUrlVerdict::kFetch},
        {"http://127.0.0.1:4000/dev/empty.xm", ScpdUrlVerdict::kFetch},
        {"http://127.0.0.1:4000/dev/scpd.xml", ScpdUrlVerdict::kFetch},
        {"http://host/a/notempty.xmlz", ScpdUrlVerdict::kIgnored},
        {"http://host/scpd.xml?from=empty.xml", ScpdUrlVerdict::kIgnored},
        {nullptr, ScpdUrlVerdict::kInvalidUrl},
        {"", ScpdUrlVerdict::kInvalidUrl},
        {"/dev/empty.xml", ScpdUrlVerdict::kInvalidUrl},
        {"ftp://host/scpd.xml", ScpdUrlVerdict::kInvalidUrl},
        {"http:///scpd.xml", ScpdUrlVerdict::kInvalidUrl},
        {"http://host:99999999/scpd.xml", ScpdUrlVerdict::kInvalidUrl},
    };
    // Streaming a null char* is undefined, so a null URL is printed as "(null)".
    for (const auto& [url, verdict] : cases)
        EXPECT_EQ(verdict, qnet::CheckScpdUrl(url)) << (url != nullptr ? url : "(null)");
}

using qtest::RawDevice;
using qtest::RawRoot;
using qtest::RawService;

TEST(IgnoredDevicesTest, ADeviceWithAnEmptyXmlServiceAnywhereIsDropped) {
    QTEST_SKIP_IF_REFUSED(RefusedMulticastInterface);
    const std::string product = "urn:av-openhome-org:service:Product:1";
    const std::string other = "urn:test-example-com:service:Other:1";
    // UDN, description, dropped
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"uuid:00000000-0000-0000-0000-00000000000a", RawRoot(RawDevice("uuid:00000000-0000-0000-0000-00000000000a",
                                                                  RawService(product, "/a/scpd.xml") +
                                                                      RawService(other, "/dev/empty.xml"))),
         true},
        {"uuid:00000000-0000-0000-0000-00000000000b",
         RawRoot(RawDevice("uuid:00000000-0000-0000-0000-00000000000b", RawService(product, "/b/scpd.xml"),
                     RawDevice("uuid:00000000-0000-0000-0000-0000000000b1", RawService(other, "/b/sub/empty.xml")))),
         true},
        {"uuid:00000000-0000-0000-0000-00000000000c",
         RawRoot(RawDevice("uuid:00000000-0000-0000-0000-00000000000c", RawService(product, "/c/EMPTY.XML"))), false},
        {"uuid:00000000-0000-0000-0000-00000000000d",
         RawRoot(RawDevice("uuid:00000000-0000-0000-0000-00000000000d", RawService(other, "/d/empty.xm"),
                     RawDevice("uuid:00000000-0000-0000-0000-0000000000d1", RawService(other, "/d/sub/scpd.xml")))),
         false},
    };
    std::vector<std::string> files;
    // Names run device0.xml, device1.xml and so on, so files[i] holds the description of cases[i].
    for (size_t i = 0; i < cases.size(); ++i) files.push_back("device" + std::to_string(i) + ".xml");
    qtest::TempDir folder;
    auto devices = std::make_shared<qtest::RawDevices>(folder.path(), files);
    // Descriptions are written after RawDevices is built but before the engine is started.
    for (size_t i = 0; i < cases.size(); ++i) qtest::WriteFile(folder / files[i], std::get<1>(cases[i]));

    qtest::LogCapture log;
    qtest::Probe probe;
    qnet::UpnpEngine engine;
    ASSERT_TRUE(engine.AddCtrlPoint(devices));
    ASSERT_TRUE(engine.Start());
    // Device b is dropped only because of its embedded device's service, so the rule must look
    // through nested devices.
    for (const auto& [udn, description, dropped] : cases) {
        ASSERT_TRUE(probe.WaitForDevice(udn)) << udn;
        // Starting from the opposite of the expected value makes the check fail if WithDevice
        // never runs the callback.
        bool ignored = !dropped;
        probe.WithDevice(udn, [&](GUPnPDeviceInfo* device) { ignored = qnet::IsIgnoredDevice(device); });
        EXPECT_EQ(dropped, ignored) << udn;
    }
    EXPECT_TRUE(log.Contains("Ignoring UPnP device 'uuid:00000000-0000-0000-0000-00000000000b' "
                             "[uuid:00000000-0000-0000-0000-00000000000b]: service description not fetched from "));
    // Exactly two devices, a and b, are dropped, so any extra or missing drop changes this count.
    EXPECT_EQ(2u, log.Occurrences("Ignoring UPnP device"));
    // The drop is the library's failed fetch: its line comes as the library's records do.
    for (const qtest::LogLine& line : log.Lines()) {
        if (line.text.find("Ignoring UPnP device") == std::string::npos) continue;
        // These fields hold the library's logging handler, not this engine's code.
        EXPECT_EQ("NptLogging", line.file);
        EXPECT_EQ("HandlerLog", line.function);
        EXPECT_EQ("INFO", line.level);
    }

    // The renderer rule reads the same described devices.
    std::vector<std::string> types;
    // Device a is dropped, yet its described service types can still be read. The list is sorted
    // because its order isn't fixed, and the product type sorts first.
    probe.WithDevice(std::get<0>(cases[0]), [&](GUPnPDeviceInfo* device) { types = qnet::ServiceTypesOf(device); });
    std::sort(types.begin(), types.end());
    EXPECT_EQ((std::vector<std::string>{product, other}), types);
}

}  // namespace
