// Publishes this unit's device for a test peer of another UPnP stack, on the
// network namespace it is started in (the peer starts it inside its own).
//
//   quellon_device_rig <friendly name> [uuid]
//
// Reads the unit's files under AMP_ROOT. Prints "READY uuid:<uuid>" once the
// engine runs. Each line "room <text>" on standard input sets the room; end of
// input stops the engine, after which it prints "STOPPED".
#include <iostream>
#include <memory>
#include <string>

#include "quellon-net-common/engine/upnpengine.h"
#include "quellon-net-common/quellon-net/quellonnetdevice.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: quellon_device_rig <friendly name> [uuid]" << std::endl;
        return 2;
    }
    auto device = std::make_shared<QuellonNetDevice>(argv[1], argc > 2 ? argv[2] : "");
    qnet::UpnpEngine engine;
    if (!engine.AddDevice(device) || !engine.Start()) return 1;
    std::cout << "READY uuid:" << device->GetUUID() << std::endl;

    const std::string roomCommand = "room ";
    for (std::string line; std::getline(std::cin, line);) {
        if (line.compare(0, roomCommand.size(), roomCommand) == 0) device->SetRoomName(line.substr(roomCommand.size()));
    }
    engine.Stop();
    std::cout << "STOPPED" << std::endl;
    return 0;
}
