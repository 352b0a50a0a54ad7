// The "empty.xml" rule, on addresses and on devices found on the network.
#include "quellon-net-common/engine/ignoreddevices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/support/logcapture.h"
#include "tests/quellon-net-common/netrig.h"
#include "quellon-net-common/engine/renderers.h"

namespace {

using namespace std::chrono_literals;
using qnet::ScpdUrlVerdict;

TEST(IgnoredDevicesTest, ServiceDescriptionAddresses) {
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
    for (const auto& [url, verdict] : cases)
        EXPECT_EQ(verdict, qnet::CheckScpdUrl(url)) << (url != nullptr ? url : "(null)");
}

// Publishes hand-written root device descriptions from a folder of its own.
class RawDevices : public qnet::ContextUser {
public:
    explicit RawDevices(std::vector<std::string> files) : files_(std::move(files)) {}
    void OnContextAvailable(GUPnPContext* context) override {
        for (const std::string& file : files_) {
            GUPnPRootDevice* root = gupnp_root_device_new(context, file.c_str(), folder.path().c_str(), nullptr);
            ASSERT_NE(nullptr, root) << file;
            gupnp_root_device_set_available(root, TRUE);
            roots_.push_back(root);
        }
    }
    void OnContextUnavailable(GUPnPContext*) override {
        for (GUPnPRootDevice* root : roots_) g_object_unref(root);
        roots_.clear();
    }
    qtest::TempDir folder;

private:
    std::vector<std::string> files_;
    std::vector<GUPnPRootDevice*> roots_;
};

std::string Service(const std::string& type, const std::string& scpdPath) {
    return "<service><serviceType>" + type + "</serviceType><serviceId>urn:test-example-com:serviceId:" +
           std::to_string(std::hash<std::string>()(scpdPath)) + "</serviceId><SCPDURL>" + scpdPath +
           "</SCPDURL><controlURL>" + scpdPath + "/control</controlURL><eventSubURL>" + scpdPath +
           "/event</eventSubURL></service>";
}

std::string Device(const std::string& udn, const std::string& services, const std::string& embedded = "") {
    std::string device = "<device><deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType><friendlyName>" +
                         udn + "</friendlyName><UDN>" + udn + "</UDN><serviceList>" + services + "</serviceList>";
    if (!embedded.empty()) device += "<deviceList>" + embedded + "</deviceList>";
    return device + "</device>";
}

std::string Root(const std::string& device) {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
           "<minor>0</minor></specVersion>" +
           device + "</root>";
}

TEST(IgnoredDevicesTest, ADeviceWithAnEmptyXmlServiceAnywhereIsDropped) {
    const std::string product = "urn:av-openhome-org:service:Product:1";
    const std::string other = "urn:test-example-com:service:Other:1";
    // UDN, description, dropped
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"uuid:00000000-0000-0000-0000-00000000000a", Root(Device("uuid:00000000-0000-0000-0000-00000000000a",
                                                                  Service(product, "/a/scpd.xml") +
                                                                      Service(other, "/dev/empty.xml"))),
         true},
        {"uuid:00000000-0000-0000-0000-00000000000b",
         Root(Device("uuid:00000000-0000-0000-0000-00000000000b", Service(product, "/b/scpd.xml"),
                     Device("uuid:00000000-0000-0000-0000-0000000000b1", Service(other, "/b/sub/empty.xml")))),
         true},
        {"uuid:00000000-0000-0000-0000-00000000000c",
         Root(Device("uuid:00000000-0000-0000-0000-00000000000c", Service(product, "/c/EMPTY.XML"))), false},
        {"uuid:00000000-0000-0000-0000-00000000000d",
         Root(Device("uuid:00000000-0000-0000-0000-00000000000d", Service(other, "/d/empty.xm"),
                     Device("uuid:00000000-0000-0000-0000-0000000000d1", Service(other, "/d/sub/scpd.xml")))),
         false},
    };
    std::vector<std::string> files;
    for (size_t i = 0; i < cases.size(); ++i) files.push_back("device" + std::to_string(i) + ".xml");
    auto devices = std::make_shared<RawDevices>(files);
    for (size_t i = 0; i < cases.size(); ++i) qtest::WriteFile(devices->folder / files[i], std::get<1>(cases[i]));

    qtest::LogCapture log;
    qtest::Probe probe;
    qnet::UpnpEngine engine;
    ASSERT_TRUE(engine.AddCtrlPoint(devices));
    ASSERT_TRUE(engine.Start());
    for (const auto& [udn, description, dropped] : cases) {
        ASSERT_TRUE(probe.WaitForDevice(udn)) << udn;
        bool ignored = !dropped;
        probe.WithDevice(udn, [&](GUPnPDeviceInfo* device) { ignored = qnet::IsIgnoredDevice(device); });
        EXPECT_EQ(dropped, ignored) << udn;
    }
    EXPECT_TRUE(log.Contains("Ignoring UPnP device 'uuid:00000000-0000-0000-0000-00000000000b' "
                             "[uuid:00000000-0000-0000-0000-00000000000b]: service description not fetched from "));
    EXPECT_EQ(2u, log.Occurrences("Ignoring UPnP device"));

    // The renderer rule reads the same described devices.
    std::vector<std::string> types;
    probe.WithDevice(std::get<0>(cases[0]), [&](GUPnPDeviceInfo* device) { types = qnet::ServiceTypesOf(device); });
    std::sort(types.begin(), types.end());
    EXPECT_EQ((std::vector<std::string>{product, other}), types);
}

}  // namespace
