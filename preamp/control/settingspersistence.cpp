// The settings model's persistence in the main configuration: one key table
// drives the load (the constructor), SaveSettings and RestoreFactoryDefaults.
#include <string>

#include "common/logger/log.h"
#include "common/scopedlock.h"
#include "common/simpleconfig.h"
#include "preamp/control/preampsetting.h"
#include "preamp/control/pru.h"
#include "preamp/control/spi_power.h"

// Part of the settings model; its lines keep the model's name.
QLOG_SOURCE("preampsetting.cpp");

// One key of the main configuration: how it is read and written, its value
// when the file has none, and its value after a factory reset. The rows
// stand in the order the constructor reads them.
struct PreampSetting::Key {
    enum Kind {
        kInt,            // GetAsInt, Set(int)
        kIndex,          // kInt; a value outside 0..limit-1 is refused with an error line
        kMasterVolume,   // kInt, read only when the default-volume rule does not set it
        kBool,           // GetAsBool, Set(bool): "true" / "false"
        kBoolAsInt,      // GetAsBool, Set(int): 1 / 0
        kResolution,     // a VolumeResolution: 1, 5 or 10
        kRemoteAddress,  // kept by the PRU interface
        kInputs,         // the six input records (InputKeys)
        kOutputs,        // the three output records (OutputKeys)
    };
    const char* key;
    Kind kind;
    int PreampSetting::*number;      // kInt, kIndex, kMasterVolume
    unsigned PreampSetting::*index;  // kIndex when the member is unsigned
    bool PreampSetting::*flag;       // kBool, kBoolAsInt
    int missing;                     // the value when the file has none
    int factory;                     // the value after RestoreFactoryDefaults
    unsigned limit;                  // kIndex
};

namespace {

// One key of an input or output record: "input_<n>" or "output_<n>" and the suffix.
template <typename Record>
struct RecordKey {
    enum Kind {
        kName,         // Get with "<Name> <n>" missing, SetCaseSensitive; factory "<Name> <n>"
        kInt,          // GetAsInt, Set(int); factory 0
        kBool,         // GetAsBool, Set(bool); factory false
        kBoolFromInt,  // GetAsInt != 0, Set(bool); factory false
    };
    const char* suffix;
    Kind kind;
    std::string Record::*text;
    int32_t Record::*number;
    bool Record::*flag;
};

// Levels load as they stand, however extreme: the words and the shown level
// sum them in 64 bits and clamp, so a level far below gives the quietest
// word, where a fallback to the default would play louder.

const RecordKey<amp::InputDevice> kInputKeys[] = {
    {"_name", RecordKey<amp::InputDevice>::kName, &amp::InputDevice::name, nullptr, nullptr},
    {"_trim", RecordKey<amp::InputDevice>::kInt, nullptr, &amp::InputDevice::trim, nullptr},
    {"_balance", RecordKey<amp::InputDevice>::kInt, nullptr, &amp::InputDevice::balance, nullptr},
    {"_polarity", RecordKey<amp::InputDevice>::kBool, nullptr, nullptr, &amp::InputDevice::polarity},
    {"_theater_mode", RecordKey<amp::InputDevice>::kBool, nullptr, nullptr, &amp::InputDevice::theater_mode},
    {"_recordable", RecordKey<amp::InputDevice>::kBool, nullptr, nullptr, &amp::InputDevice::recordable},
};

const RecordKey<amp::OutputDevice> kOutputKeys[] = {
    {"_name", RecordKey<amp::OutputDevice>::kName, &amp::OutputDevice::name, nullptr, nullptr},
    {"_volume", RecordKey<amp::OutputDevice>::kInt, nullptr, &amp::OutputDevice::volume, nullptr},
    {"_polarity", RecordKey<amp::OutputDevice>::kBoolFromInt, nullptr, nullptr, &amp::OutputDevice::polarity},
};

using Setting = PreampSetting;

}  // namespace

const PreampSetting::Key PreampSetting::kKeys[] = {
    {"balance", Key::kInt, &Setting::balance, nullptr, nullptr, 0, 0, 0},
    {"blend", Key::kIndex, &Setting::blend, nullptr, nullptr, 0, 0, kBlendSteps},
    {"default_volume", Key::kInt, &Setting::default_volume, nullptr, nullptr, -500, -490, 0},
    {"master_volume", Key::kMasterVolume, &Setting::master_volume, nullptr, nullptr, -200, -1001, 0},
    {"max_volume", Key::kInt, &Setting::max_volume, nullptr, nullptr, 0, 0, 0},
    {"volume_scale", Key::kInt, &Setting::volume_scale, nullptr, nullptr, 0, 0, 0},
    {"polarity", Key::kBool, nullptr, nullptr, &Setting::polarity, 0, 0, 0},
    {"polarity_right", Key::kBool, nullptr, nullptr, &Setting::polarity_right, 0, 0, 0},
    {"polarity_aux", Key::kBool, nullptr, nullptr, &Setting::polarity_aux, 0, 0, 0},
    {"current_input", Key::kIndex, nullptr, &Setting::current_input, nullptr, 0, 0, kInputs},
    {"current_aux", Key::kIndex, nullptr, &Setting::current_aux, nullptr, 0, 0, kInputs},
    {"aux_disabled", Key::kBool, nullptr, nullptr, &Setting::aux_disabled, 0, 0, 0},
    {"aux_follows_main", Key::kBool, nullptr, nullptr, &Setting::aux_follows_main, 0, 0, 0},
    {"input_disabled", Key::kBoolAsInt, nullptr, nullptr, &Setting::input_disabled, 0, 0, 0},
    {"display_brightness", Key::kInt, &Setting::display_brightness, nullptr, nullptr, 100, 100, 0},
    {"remote_address", Key::kRemoteAddress, nullptr, nullptr, nullptr, 2, 2, 0},
    {"input", Key::kInputs, nullptr, nullptr, nullptr, 0, 0, kInputs},
    {"output", Key::kOutputs, nullptr, nullptr, nullptr, 0, 0, kOutputs},
    {"soft_level", Key::kInt, &Setting::soft_level, nullptr, nullptr, -200, -200, 0},
    {"volume_resolution", Key::kResolution, nullptr, nullptr, nullptr, VolumeResolution::RES_0_1,
     VolumeResolution::RES_0_5, 0},
};

namespace {

// The key's value when it lies in low..high; else an error line and the fallback.
int32_t GetInRange(Common::SimpleConfig& config, const std::string& key, int32_t fallback, int64_t low,
                   int64_t high) {
    int32_t value = config.GetAsInt(key, fallback);
    if (value >= low && value <= high) return value;
    QLOG_ERROR << "Config value " << key << " " << value << " is out of range " << low << ".." << high
               << ", using " << fallback;
    return fallback;
}

std::string RecordKeyName(const char* record, unsigned n, const char* suffix) {
    return record + ("_" + std::to_string(n)) + suffix;
}

// "Input 3": the name of a record the file does not name.
std::string DefaultName(const char* record, unsigned n) {
    std::string name = record;
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name + " " + std::to_string(n);
}

template <typename Record, size_t N>
void LoadRecord(Common::SimpleConfig& config, const char* record, unsigned n, Record& r,
                const RecordKey<Record> (&keys)[N]) {
    using K = RecordKey<Record>;
    for (const K& k : keys) {
        const std::string key = RecordKeyName(record, n, k.suffix);
        switch (k.kind) {
            case K::kName:
                r.*k.text = config.Get(key, DefaultName(record, n));
                break;
            case K::kInt:
                r.*k.number = config.GetAsInt(key, 0);
                break;
            case K::kBool:
                r.*k.flag = config.GetAsBool(key, false);
                break;
            case K::kBoolFromInt:
                r.*k.flag = config.GetAsInt(key, 0) != 0;
                break;
        }
    }
}

template <typename Record, size_t N>
void SaveRecord(Common::SimpleConfig& config, const char* record, unsigned n, const Record& r,
                const RecordKey<Record> (&keys)[N]) {
    using K = RecordKey<Record>;
    for (const K& k : keys) {
        const std::string key = RecordKeyName(record, n, k.suffix);
        switch (k.kind) {
            case K::kName:
                config.SetCaseSensitive(key, r.*k.text, false);
                break;
            case K::kInt:
                config.Set(key, static_cast<int32_t>(r.*k.number), false);
                break;
            case K::kBool:
            case K::kBoolFromInt:
                config.Set(key, r.*k.flag, false);
                break;
        }
    }
}

template <typename Record, size_t N>
void ResetRecord(const char* record, unsigned n, Record& r, const RecordKey<Record> (&keys)[N]) {
    using K = RecordKey<Record>;
    for (const K& k : keys) {
        switch (k.kind) {
            case K::kName:
                r.*k.text = DefaultName(record, n);
                break;
            case K::kInt:
                r.*k.number = 0;
                break;
            case K::kBool:
            case K::kBoolFromInt:
                r.*k.flag = false;
                break;
        }
    }
}

}  // namespace

PreampSetting::PreampSetting() : mutex(8000, "PreampSetting") {
    for (unsigned s = 0; s < kInputs; ++s) inputs[s].index = s;

    // Not shared yet: only the configuration needs its lock.
    Common::SimpleConfig& config = MainConfig();
    Common::ScopedLock lock(config);
    for (const Key& k : kKeys) {
        switch (k.kind) {
            case Key::kInt:
                this->*k.number = config.GetAsInt(k.key, k.missing);
                break;
            case Key::kIndex: {
                // The value becomes an array index and part of the selector
                // word, so one out of range falls back to the default.
                int32_t value = GetInRange(config, k.key, k.missing, 0, k.limit - 1);
                if (k.number)
                    this->*k.number = value;
                else
                    this->*k.index = static_cast<unsigned>(value);
                break;
            }
            case Key::kMasterVolume:
                this->*k.number = default_volume <= -500 ? default_volume : config.GetAsInt(k.key, k.missing);
                break;
            case Key::kBool:
            case Key::kBoolAsInt:
                this->*k.flag = config.GetAsBool(k.key, k.missing != 0);
                break;
            case Key::kResolution: {
                int32_t resolution = config.GetAsInt(k.key, k.missing);
                if (resolution == VolumeResolution::RES_0_1 || resolution == VolumeResolution::RES_0_5 ||
                    resolution == VolumeResolution::RES_1_0) {
                    volume_resolution = static_cast<VolumeResolution::VolumeResolution_e>(resolution);
                } else {
                    QLOG_ERROR << "Config value volume_resolution " << resolution
                               << " is not 1, 5 or 10, using 1";
                    volume_resolution = VolumeResolution::RES_0_1;
                }
                break;
            }
            case Key::kRemoteAddress: {
                int32_t remote = config.GetAsInt(k.key, k.missing);
                if (PruInterface* pru = ManagedPru())
                    pru->SetRemoteAddress(static_cast<unsigned char>(remote & 0xFF));
                else
                    QLOG_WARN << "No PRU interface, remote address " << (remote & 0xFF) << " not set";
                break;
            }
            case Key::kInputs:
                for (unsigned s = 0; s < kInputs; ++s)
                    LoadRecord(config, k.key, s + 1, inputs[s], kInputKeys);
                break;
            case Key::kOutputs:
                for (unsigned s = 0; s < kOutputs; ++s)
                    LoadRecord(config, k.key, s + 1, outputs[s], kOutputKeys);
                break;
        }
    }
    amp::write_power_register(0x20);
}

void PreampSetting::SaveSettings() {
    QLOG_INFO << "Saving config!";
    Common::SimpleConfig& config = MainConfig();
    Common::ScopedLock lock(config);
    for (const Key& k : kKeys) {
        switch (k.kind) {
            case Key::kInt:
            case Key::kMasterVolume:
                config.Set(k.key, static_cast<int32_t>(this->*k.number), false);
                break;
            case Key::kIndex:
                config.Set(k.key, static_cast<int32_t>(k.number ? this->*k.number : this->*k.index), false);
                break;
            case Key::kBool:
                config.Set(k.key, this->*k.flag, false);
                break;
            case Key::kBoolAsInt:
                config.Set(k.key, static_cast<int32_t>(this->*k.flag ? 1 : 0), false);
                break;
            case Key::kResolution:
                config.Set(k.key, static_cast<int32_t>(volume_resolution), false);
                break;
            case Key::kRemoteAddress:
                config.Set(k.key, static_cast<int32_t>(GetRemoteAddress()), false);
                break;
            case Key::kInputs:
                for (unsigned s = 0; s < kInputs; ++s)
                    SaveRecord(config, k.key, s + 1, inputs[s], kInputKeys);
                break;
            case Key::kOutputs:
                for (unsigned s = 0; s < kOutputs; ++s)
                    SaveRecord(config, k.key, s + 1, outputs[s], kOutputKeys);
                break;
        }
    }
    config.Save("", false);
    QLOG_INFO << "Done saving config";
}

void PreampSetting::RestoreFactoryDefaults() {
    QLOG_INFO << "RestoreFactoryDefaults";
    for (const Key& k : kKeys) {
        switch (k.kind) {
            case Key::kInt:
            case Key::kMasterVolume:
                this->*k.number = k.factory;
                break;
            case Key::kIndex:
                if (k.number)
                    this->*k.number = k.factory;
                else
                    this->*k.index = static_cast<unsigned>(k.factory);
                break;
            case Key::kBool:
            case Key::kBoolAsInt:
                this->*k.flag = k.factory != 0;
                break;
            case Key::kResolution:
                volume_resolution = static_cast<VolumeResolution::VolumeResolution_e>(k.factory);
                break;
            case Key::kRemoteAddress:
                if (PruInterface* pru = ManagedPru())
                    pru->SetRemoteAddress(static_cast<unsigned char>(k.factory));
                break;
            case Key::kInputs:
                for (unsigned s = 0; s < kInputs; ++s) ResetRecord(k.key, s + 1, inputs[s], kInputKeys);
                break;
            case Key::kOutputs:
                // What is never saved (mute, the temporary polarity) goes too.
                for (unsigned s = 0; s < kOutputs; ++s) {
                    outputs[s] = amp::OutputDevice();
                    ResetRecord(k.key, s + 1, outputs[s], kOutputKeys);
                }
                break;
        }
    }
    SetConfigTimer();
    Recompute(false);
}
