// The room table of a controller as the tests look at it.
#pragma once

#include "quellon-net-common/quellon-net/quellonnetcontroller.h"

namespace qtest {

// A copy of the controller's room table, taken under its lock.
inline RoomDeviceMap RoomTable(const QuellonNetController& controller) {
    RoomDeviceMap table;
    controller.GetRoomDevices(table);
    return table;
}

}  // namespace qtest
