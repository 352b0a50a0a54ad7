// What the kernel knows of the unit's network interfaces.
#pragma once

#include <string>

namespace Common {

// The first IPv4 address of `interface` in dotted form, "" when it has none.
std::string Ipv4AddressOf(const std::string& interface);

}  // namespace Common
