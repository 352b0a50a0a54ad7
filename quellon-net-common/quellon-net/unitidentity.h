// The unit's identity as this unit's device publishes it. Both functions keep
// no state and may run on any thread.
#pragma once

#include <string>

// The Ethernet MAC address text of eth0 as the kernel gives it (six two-digit
// lower-case hexadecimal octets separated by ":"); empty when it cannot be
// read. Logged.
std::string GetMAC();

// The unit's serial number: the host name after its last "-" (the whole host
// name when it has none), without line feeds; empty when it cannot be read.
// The project's one reader, Common::SerialNumber, under the name the device
// and the Python module use.
std::string GetSerialNumber();
