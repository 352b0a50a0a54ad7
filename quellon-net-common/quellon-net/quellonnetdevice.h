// This unit as a UPnP media renderer device on the local network. It
// publishes exactly two services, the OpenHome Product service and the
// maker's QuellonNetDevice service, which tell control points and the maker's
// other amplifiers the unit's maker, model, product name, room, MAC address,
// serial number, display brightness, device type and role. It accepts no
// action: every request is answered with UPnP error 401 "Invalid Action", so
// other devices learn its state only from its descriptions and events.
//
// SetupServices reads the main configuration it was given under the
// configuration's lock, on the thread that starts the engine. OnAction runs
// on the engine thread and touches no field of the device.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quellon-net-common/engine/devicehost.h"

namespace Common {
class SimpleConfig;
}

class QuellonNetDevice : public qnet::DeviceHost {
public:
    // An empty uuid lets the engine layer make a random one. `mainConfig`
    // (model name, product name and room, brightness, device type) must
    // outlive the engine's start of the device.
    QuellonNetDevice(std::string friendlyName, std::string uuid, Common::SimpleConfig& mainConfig);
    ~QuellonNetDevice() override;

    // The room, and the product name, as set up from the configuration;
    // empty before the engine has started the device.
    std::string GetRoomName() const;
    std::string GetProductName() const;
    // Sets the room; once the services exist, also the published (evented)
    // ProductRoom, with the text as given.
    void SetRoomName(const std::string& room);

protected:
    int SetupServices() override;
    int OnAction(qnet::Action& action) override;

private:
    // Reads `keys` with their defaults under the configuration's lock, taken
    // once for all of them.
    std::vector<std::string> ReadMainConfig(const std::vector<std::pair<const char*, const char*>>& keys);

    Common::SimpleConfig& mainConfig_;
    mutable std::mutex namesMutex_;
    std::string roomName_;     // guarded by namesMutex_
    std::string productName_;  // guarded by namesMutex_
};
