// One input of the preamplifier as the settings model keeps it; handed in
// and out by value.
#pragma once

#include <cstdint>
#include <string>

namespace amp {

class InputDevice {
public:
    InputDevice() = default;
    InputDevice(const std::string& name, uint32_t index, int32_t trim, int32_t balance,
                bool polarity, bool theater_mode, bool recordable)
        : name(name),
          index(index),
          trim(trim),
          balance(balance),
          polarity(polarity),
          theater_mode(theater_mode),
          recordable(recordable) {}

    std::string name;
    uint32_t index = 0xFFFFFFFF;  // slot 0..5; the selector carries index + 1
    int32_t trim = 0;             // added to the master volume while selected
    int32_t balance = 0;          // > 0 attenuates the left side, < 0 the right
    bool polarity = false;
    bool theater_mode = false;    // balance 0, blend 0, master -200 while selected
    bool recordable = false;      // the aux path may not carry it while it is current
};

}  // namespace amp
