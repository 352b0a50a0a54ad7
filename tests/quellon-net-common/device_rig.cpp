// Publishes this unit's device as a peer for tests, on the network namespace
// it is started in (the test starts it inside its own).
//
//   quellon_device_rig [--lease <seconds>] [--request-time-limit <seconds>] [--empty-xml]
//                      <friendly name> [uuid]
//
// Reads the unit's files under AMP_ROOT. Prints "READY uuid:<uuid>" once the
// engine runs. On standard input, each line "room <text>" sets the room and
// each line "set <service type> <variable> <value>" sets a state variable of
// the device (and so sends it to subscribers); end of input stops the engine
// (byebye), after which it prints "STOPPED".
//
// --lease sets how long its announcements stay valid, for tests of a peer
// that vanishes without byebye. --request-time-limit shortens the engine's
// limit on each HTTP request, for tests of connections that never finish
// one. --empty-xml publishes instead a device that
// offers the maker's device service with its service description at an
// "empty.xml" address, which control points must ignore.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "preamp/core/ampsubsystemmanager.h"
#include "quellon-net-common/engine/upnpengine.h"
#include "quellon-net-common/quellon-net/quellonnetdevice.h"
#include "quellon-net-common/quellon-net/servicedescriptions.h"
#include "quellon-net-common/quellon-net/servicetypes.h"
#include "tests/quellon-net-common/rawdevices.h"
#include "tests/support/testsupport.h"

namespace {

int Usage() {
    std::cerr << "usage: quellon_device_rig [--lease <seconds>] [--request-time-limit <seconds>] [--empty-xml] "
                 "<friendly name> [uuid]"
              << std::endl;
    return 2;
}

// The maker's device whose service description lies at an "empty.xml" address.
std::shared_ptr<qtest::RawDevices> EmptyXmlDevice(const std::string& folder, const std::string& name,
                                                  const std::string& uuid) {
    qtest::WriteFile(folder + "/dev/empty.xml", QuellonNetDeviceXML);
    qtest::WriteFile(
        folder + "/description.xml",
        qtest::RawRoot(qtest::RawDevice(
            "uuid:" + uuid,
            qtest::RawService(QUELLONNETDEVICE_SERVICE_TYPE, "/dev/empty.xml", QUELLONNETDEVICE_SERVICE_ID),
            "", name)));
    return std::make_shared<qtest::RawDevices>(folder, std::vector<std::string>{"description.xml"});
}

}  // namespace

int main(int argc, char** argv) {
    int lease = 0;
    std::chrono::seconds requestTimeLimit = qnet::HttpGuard::kRequestTimeLimit;
    bool emptyXml = false;
    int arg = 1;
    for (; arg < argc && std::string(argv[arg]).compare(0, 2, "--") == 0; ++arg) {
        const std::string option = argv[arg];
        if (option == "--lease" && arg + 1 < argc)
            lease = std::atoi(argv[++arg]);
        else if (option == "--request-time-limit" && arg + 1 < argc)
            requestTimeLimit = std::chrono::seconds(std::atoi(argv[++arg]));
        else if (option == "--empty-xml")
            emptyXml = true;
        else
            return Usage();
    }
    if (argc - arg < 1 || argc - arg > 2) return Usage();
    const std::string name = argv[arg];
    const std::string uuid = argc - arg > 1 ? argv[arg + 1] : qnet::NewDeviceUuid();

    qnet::UpnpEngine engine(requestTimeLimit);
    std::shared_ptr<QuellonNetDevice> device;
    std::unique_ptr<qtest::TempDir> folder;
    if (emptyXml) {
        folder = std::make_unique<qtest::TempDir>();
        if (!engine.AddCtrlPoint(EmptyXmlDevice(folder->path(), name, uuid))) return 1;
    } else {
        device = std::make_shared<QuellonNetDevice>(name, uuid, *amp::AmpSubsystemManager::Instance()->config);
        if (lease > 0) device->SetLeaseTime(std::chrono::seconds(lease));
        if (!engine.AddDevice(device)) return 1;
    }
    if (!engine.Start()) return 1;
    std::cout << "READY uuid:" << uuid << std::endl;

    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command, type, variable, value;
        words >> command;
        if (!device) continue;
        if (line.compare(0, 5, "room ") == 0) {
            device->SetRoomName(line.substr(5));
        } else if (command == "set" && words >> type >> variable) {
            std::getline(words >> std::ws, value);
            if (std::shared_ptr<qnet::Service> service = device->FindServiceByType(type))
                service->SetStateVariable(variable, value);
        }
    }
    engine.Stop();
    std::cout << "STOPPED" << std::endl;
    return 0;
}
