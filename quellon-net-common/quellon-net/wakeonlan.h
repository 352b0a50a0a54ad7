// Wake-on-LAN of the maker's devices through the outside tool `ether-wake`.
//
// The tool is looked up on PATH and started without a shell, with the
// device's MAC address text as its only argument, and only for a text of the
// form in which the devices publish it. A tool that has not ended by the
// deadline is stopped (its whole process group), so a hanging one never
// holds its caller's locks for long. Runs are awaited one at a time.
#pragma once

#include <chrono>
#include <string>

namespace qnet {

constexpr std::chrono::milliseconds kWakeDeadline{5000};

// Six octets of exactly two hexadecimal digits (either case) separated by
// ":", nothing before or after.
bool IsWakeOnLanAddress(const std::string& mac);

// Wakes one device: refuses a MAC text of another form with a warning, else
// runs `ether-wake <mac>` and waits for it. A failure is logged with the
// tool's wait status (-1 when it could not be started). True when the tool
// ended with status 0.
bool WakeDevice(const std::string& name, const std::string& mac,
                std::chrono::milliseconds deadline = kWakeDeadline);

}  // namespace qnet
