#include "preamp/upnp/upnpsubsystem.h"

#include <boost/shared_ptr.hpp>

#include <utility>
#include <vector>

#include "common/logger/log.h"
#include "common/scopedlock.h"
#include "common/simpleconfig.h"
#include "preamp/control/preampsetting.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/upnp/crashlogupload.h"
#include "preamp/upnp/preampnetcontroller.h"
#include "quellon-net-common/engine/gupnpctrlpoint.h"
#include "quellon-net-common/engine/resultcodes.h"
#include "quellon-net-common/engine/upnpengine.h"
#include "quellon-net-common/quellon-net/quellonnetdevice.h"
#include "quellon-net-common/quellon-net/servicetypes.h"
#include "quellon-net-common/quellon-net/unitidentity.h"

QLOG_SOURCE("upnpsubsystem.cpp");

namespace amp {

namespace {

const char* const kDefaultFriendlyName = "Quellon Amplifiers 8416";

Common::SimpleConfig& MainConfig() {
    // The manager makes its configuration with itself; it is never empty.
    return *AmpSubsystemManager::Instance()->config;
}

// The manager's settings model, or null (logged) when the subsystems have
// not been created: an instance made from Python before CreateSubsystems.
boost::shared_ptr<PreampSetting> ManagedSettings(const char* what) {
    boost::shared_ptr<PreampSetting> settings = AmpSubsystemManager::Instance()->preampSetting;
    if (!settings) QLOG_ERROR << "UpnpSubsystem: no settings model, " << what << " not handed over";
    return settings;
}

}  // namespace

UpnpSubsystem::UpnpSubsystem() : lock_(kLockWaitMs, "UpnpSubsystem") {
    QLOG_INFO << "Unit serial number is " << GetSerialNumber();
    StartUp();
}

UpnpSubsystem::~UpnpSubsystem() { Shutdown(); }

void UpnpSubsystem::Lock(const char* file, const char* function, int line) {
    lock_.LockFor({file, function, line}, __FILE__, "Lock", __LINE__);
}

void UpnpSubsystem::Unlock() { lock_.Unlock(__FILE__, "Unlock", __LINE__); }

bool UpnpSubsystem::TryLock() { return lock_.TryLock() == 0; }

void UpnpSubsystem::StartUp() {
    QLOG_INFO << "UpnpSubsystem started";
    engine_ = std::make_shared<qnet::UpnpEngine>();
    {
        Common::SimpleConfig& config = MainConfig();
        Common::ScopedLock configLock(config);
        const std::string friendlyName = config.Get("upnp_friendly_name", kDefaultFriendlyName);
        const std::string uuid = config.Get("upnp_uuid", "");
        device_ = std::make_shared<QuellonNetDevice>(friendlyName, uuid, config);
        // The configured text, empty when none is: not the UUID the engine
        // layer makes up for the device.
        if (boost::shared_ptr<PreampSetting> settings = ManagedSettings("the UUID")) {
            Common::ScopedLock settingsLock(*settings);
            settings->SetUUID(config.Get("upnp_uuid", ""));
        }
    }
    ctrlPoint_ = qnet::GupnpCtrlPoint::Create("upnp:rootdevice");
    controller_ = std::make_shared<PreampNetController>(ctrlPoint_);
    // Before the engine runs, so that no event reaches the book first.
    controller_->LoadErrors();

    // Without a usable interface the engine runs with nothing to publish on,
    // and the device's services (its room) are set up all the same.
    engine_->AddCtrlPoint(ctrlPoint_);
    engine_->AddDevice(device_);
    engine_->Start();

    const std::string mac = GetMAC();
    if (boost::shared_ptr<PreampSetting> settings = ManagedSettings("the MAC address")) {
        Common::ScopedLock settingsLock(*settings);
        settings->SetMAC(mac);
    }
    controller_->SetRoom(device_->GetRoomName());
}

void UpnpSubsystem::Shutdown() {
    QLOG_INFO << "About to call upnp stop";
    // Its destructor stops listening and cancels the subscriptions without
    // waiting for any peer.
    controller_.reset();
    if (engine_) {
        engine_->Stop();
        if (device_) engine_->RemoveDevice(device_);
    }
    device_.reset();
    ctrlPoint_.reset();
    engine_.reset();
    QLOG_INFO << "Done upnp stop";
}

void UpnpSubsystem::Restart() {
    Common::ScopedLock configLock(MainConfig());
    Common::ScopedLock lock(*this);
    Shutdown();
    StartUp();
}

std::string UpnpSubsystem::GetRoom() const {
    AssertHeld();
    return device_ ? device_->GetRoomName() : std::string();
}

void UpnpSubsystem::WakeUpRoom() {
    AssertHeld();
    if (!controller_) return;
    std::vector<RoomWaker::Device> devices;
    for (const RoomDevice& entry : controller_->RoomDevicesToWake())
        devices.emplace_back(entry.deviceName, entry.deviceMAC);
    waker_.Wake(devices);
}

void UpnpSubsystem::UploadLogFiles() {
    AssertHeld();
    StartLogFilesUpload();
}

std::string UpnpSubsystem::GetCtrlPointIPAddress() const {
    AssertHeld();
    std::string address;
    if (device_)
        if (std::shared_ptr<qnet::Service> service =
                device_->FindServiceByType(QUELLONNETDEVICE_SERVICE_TYPE))
            service->GetStateVariableValue("CPAddress", address);
    return address;
}

void UpnpSubsystem::UpdateKeepAwake(bool keepAwake) {
    AssertHeld();
    if (device_)
        if (std::shared_ptr<qnet::Service> service =
                device_->FindServiceByType(QUELLONNETDEVICE_SERVICE_TYPE))
            service->SetStateVariable("KeepAwake", keepAwake ? "1" : "0");
}

std::shared_ptr<PreampNetController> UpnpSubsystem::GetController() const {
    AssertHeld();
    return controller_;
}

void UpnpSubsystem::SetRoom(const std::string& room) {
    QLOG_INFO << "UpnpSubsytem SetRoom : " << room;
    Common::SimpleConfig& config = MainConfig();
    Common::ScopedLock configLock(config);
    Common::ScopedLock lock(*this);
    // Kept as written: the room is compared with the peers' byte for byte,
    // also after the next start reads it back.
    config.SetCaseSensitive("product_room", room, true);
    if (device_) device_->SetRoomName(room);
    if (controller_) controller_->SetRoom(room);
}

}  // namespace amp
