// One output of the preamplifier as the settings model keeps it; handed in
// and out by value.
#pragma once

#include <cstdint>
#include <string>

namespace amp {

class OutputDevice {
public:
    OutputDevice() = default;
    OutputDevice(const std::string& name, int32_t volume, bool mute, bool polarity)
        : name(name), volume(volume), mute(mute), polarity(polarity) {}

    std::string name;
    int32_t volume = 0;          // added to the level of this output's words
    bool mute = false;           // never persisted
    bool polarity = false;
    bool polarity_temp = false;  // a second inversion, never persisted
};

}  // namespace amp
