/*
 * Implements this unit's UPnP media renderer device on top of DeviceHost. The constructor fills in
 * the description texts. SetupServices then builds the Product service and the QuellonNetDevice
 * service from their SCPD texts. It fills each one's state variables from the main configuration
 * and the unit identity, and adds both services. Room and product name are kept in fields under
 * namesMutex_. SetRoomName also republishes ProductRoom, but only once SetupServices has added the
 * Product service. OnAction only logs and hands every action to DeviceHost.
 */
#include "quellon-net-common/quellon-net/quellonnetdevice.h"

#include <strings.h>

#include <iostream>
#include <memory>
#include <utility>
#include <vector>

#include "common/logger/log.h"
#include "common/scopedlock.h"
#include "common/simpleconfig.h"
#include "common/updatepackage.h"
#include "quellon-net-common/engine/maker.h"
#include "quellon-net-common/engine/resultcodes.h"
#include "quellon-net-common/quellon-net/servicedescriptions.h"
#include "quellon-net-common/quellon-net/servicetypes.h"
#include "quellon-net-common/quellon-net/unitidentity.h"

QLOG_SOURCE("quellonnetdevice.cpp");

namespace {

// The device type URN given to DeviceHost; it marks the device as a version 1 MediaRenderer.
constexpr const char* kMediaRendererType = "urn:schemas-upnp-org:device:MediaRenderer:1";

// With logged false nothing is logged; SetupServices passes false only for the four Product
// variables that the SCPD marks sendEvents="no".
void SetVariable(qnet::Service& service, const char* name, const std::string& value, bool logged = true) {
    if (logged) QLOG_INFO << "EVENT:" << name << ":" << value;
    service.SetStateVariable(name, value);
}

// Requests that control points send all the time; they are not worth a line each.
bool IsRoutineAction(const std::string& name) {
    // The match is case-insensitive and on the whole name, so "gettime" is not routine but "time"
    // and "TIME" are.
    for (const char* routine : {"GetPositionInfo", "Time", "UpnpHeartbeat"})
        if (strcasecmp(name.c_str(), routine) == 0) return true;
    return false;
}

}  // namespace

// mainConfig_ is a reference member, so the device keeps the caller's configuration object rather
// than a copy.
QuellonNetDevice::QuellonNetDevice(std::string friendlyName, std::string uuid, Common::SimpleConfig& mainConfig)
    : DeviceHost(kMediaRendererType, std::move(friendlyName), std::move(uuid)), mainConfig_(mainConfig) {
    // A media renderer's description texts; manufacturer and its URL keep
    // the defaults of every description of ours.
    description_.modelDescription = "AV Media Renderer Device";
    description_.modelName = "AV Renderer Device";
    description_.modelURL = qnet::kMakerWebAddress;
}

QuellonNetDevice::~QuellonNetDevice() {
    QLOG_ERROR << "RENDERER DTOR";
    QLOG_ERROR << "FINISHED RENDERER DTOR";
}

// Returns a copy taken under the lock, so a concurrent SetRoomName never hands the caller a
// half-written string.
std::string QuellonNetDevice::GetRoomName() const {
    std::lock_guard<std::mutex> guard(namesMutex_);
    return roomName_;
}

std::string QuellonNetDevice::GetProductName() const {
    std::lock_guard<std::mutex> guard(namesMutex_);
    return productName_;
}

// The field is updated and the lock released before the service is touched, so namesMutex_ is
// never held while calling into the service.
void QuellonNetDevice::SetRoomName(const std::string& room) {
    {
        std::lock_guard<std::mutex> guard(namesMutex_);
        roomName_ = room;
    }
    // Before SetupServices has added the Product service this finds nothing, and only the field
    // changes.
    if (std::shared_ptr<qnet::Service> product = FindServiceByType(PRODUCT_SERVICE_TYPE))
        product->SetStateVariable("ProductRoom", room);
}

// One lock covers all keys, so the values come from one state of the configuration; they are
// returned in key order, which the callers' [0] and [1] rely on.
std::vector<std::string> QuellonNetDevice::ReadMainConfig(
    const std::vector<std::pair<const char*, const char*>>& keys) {
    Common::ScopedLock lock(mainConfig_);
    std::vector<std::string> values;
    for (const auto& [key, defaultValue] : keys) values.push_back(mainConfig_.Get(key, defaultValue));
    return values;
}

// Each step returns the first non-success code at once; a failure on the second service leaves the
// Product service already added.
int QuellonNetDevice::SetupServices() {
    auto product = std::make_shared<qnet::Service>(PRODUCT_SERVICE_TYPE, PRODUCT_SERVICE_ID, "Product");
    int result = product->SetSCPDXML(OHProductXML);
    if (result != qnet::kSuccess) return result;

    const std::string modelName = ReadMainConfig({{"model_name", "unkown_model"}})[0];
    SetVariable(*product, "ManufacturerName", qnet::kProductManufacturerName);
    SetVariable(*product, "ManufacturerInfo", "MANUF. INFO");
    SetVariable(*product, "ManufacturerUrl", qnet::kMakerWebAddress);
    SetVariable(*product, "ManufacturerImageUri", "");
    // For model_name "X" this publishes "X, v" followed by the software version text.
    SetVariable(*product, "ModelName", modelName + ", v" + Common::GetSoftwareVersion());
    SetVariable(*product, "ModelInfo", "MODEL INFO");
    SetVariable(*product, "ModelUrl", qnet::kMakerWebAddress);
    SetVariable(*product, "ModelImageUri", "");

    const std::vector<std::string> names =
        ReadMainConfig({{"upnp_friendly_name", "Quellon Device"}, {"product_room", "Default Room"}});
    const std::string& productName = names[0];
    const std::string& room = names[1];
    {
        std::lock_guard<std::mutex> guard(namesMutex_);
        productName_ = productName;
        roomName_ = room;
    }
    SetVariable(*product, "ProductRoom", room);
    SetVariable(*product, "ProductName", productName);
    SetVariable(*product, "ProductInfo", "PRODUCT INFO");
    SetVariable(*product, "ProductUrl", qnet::kMakerWebAddress);
    SetVariable(*product, "ProductImageUri", "");
    SetVariable(*product, "Standby", "false");
    SetVariable(*product, "SourceCount", "0");
    SetVariable(*product, "SourceXml", "");
    SetVariable(*product, "SourceIndex", "0");
    SetVariable(*product, "Attributes", "Info");
    SetVariable(*product, "SourceXmlChangeCount", "0", false);
    SetVariable(*product, "SourceType", "", false);
    // SourceName repeats the product name that the Product action also reports.
    SetVariable(*product, "SourceName", productName, false);
    SetVariable(*product, "SourceVisible", "false", false);
    std::cout << "did the source stuff" << std::endl;

    result = AddService(product);
    if (result != qnet::kSuccess) return result;
    std::cout << "Add product service" << std::endl;
    QLOG_INFO << QUELLONNETDEVICE_SERVICE_TYPE;

    auto device = std::make_shared<qnet::Service>(QUELLONNETDEVICE_SERVICE_TYPE, QUELLONNETDEVICE_SERVICE_ID,
                                                  "QuellonNetDevice");
    result = device->SetSCPDXML(QuellonNetDeviceXML);
    if (result != qnet::kSuccess) return result;

    const std::string mac = GetMAC();
    const std::string serial = GetSerialNumber();
    const std::vector<std::string> kinds =
        ReadMainConfig({{"display_brightness", "100"}, {"device_type", "slave"}});
    const std::string& brightness = kinds[0];
    const std::string& deviceType = kinds[1];
    // Only "master" and "master-capable" give role "master"; the default "slave" and any other
    // text give "slave". For example, device_type "master-capable" publishes DeviceType
    // "master-capable" and DeviceRole "master".
    const std::string role = deviceType == "master" || deviceType == "master-capable" ? "master" : "slave";
    SetVariable(*device, "MAC", mac);
    SetVariable(*device, "Brightness", brightness);
    SetVariable(*device, "DeviceType", deviceType);
    SetVariable(*device, "DeviceRole", role);
    SetVariable(*device, "Serial", serial);
    return AddService(device);
}

int QuellonNetDevice::OnAction(qnet::Action& action) {
    const std::string& name = action.GetName();
    const std::string& serviceType = action.GetServiceType();
    // Routine actions skip this line, but the DEFAULT ACTION line below still logs every action.
    if (!IsRoutineAction(name)) QLOG_INFO << "UPNP Action - Name: " << name << " Service: " << serviceType;
    if (serviceType == PRODUCT_SERVICE_TYPE) QLOG_INFO << "Got a product action";
    QLOG_INFO << "DEFAULT ACTION '" << name << "' for service " << serviceType;
    return DeviceHost::OnAction(action);
}
