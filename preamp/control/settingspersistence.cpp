// The settings model's persistence in the main configuration: one key table
// drives the load (LoadSettings, for the constructor), SaveSettings and
// RestoreFactoryDefaults.
#include <string>

#include "common/logger/log.h"
#include "common/logger/logsources.h"
#include "common/scopedlock.h"
#include "common/simpleconfig.h"
#include "preamp/control/preampsetting.h"
#include "preamp/control/pru.h"

// Part of the settings model; its lines keep the model's name.
QLOG_SOURCE(qx::logger::sources::kPreampSetting);

namespace {

// What a walk of the key table does with each key's value.
enum Way { kLoad, kSave, kReset };

}  // namespace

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

    // The one mapping between the table's keys and the model's members, walked
    // by the load (LoadSettings), SaveSettings and RestoreFactoryDefaults.
    // `config` is held locked by the caller; a reset reads and writes none.
    static void Walk(PreampSetting& s, Way way, Common::SimpleConfig* config);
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

// Loads, saves or resets one value by `way`: `read` gives the file's value,
// `write` stores the member's.
template <typename T, typename Read, typename Write>
void Move(Way way, T& member, T factory, Read read, Write write) {
    switch (way) {
        case kLoad:
            member = read();
            break;
        case kSave:
            write(member);
            break;
        case kReset:
            member = factory;
            break;
    }
}

template <typename Record, size_t N>
void WalkRecord(Way way, Common::SimpleConfig* config, const char* record, unsigned n, Record& r,
                const RecordKey<Record> (&keys)[N]) {
    using K = RecordKey<Record>;
    for (const K& k : keys) {
        const std::string key = RecordKeyName(record, n, k.suffix);
        switch (k.kind) {
            case K::kName:
                Move(
                    way, r.*k.text, DefaultName(record, n),
                    [&] { return config->Get(key, DefaultName(record, n)); },
                    [&](const std::string& v) { config->SetCaseSensitive(key, v, false); });
                break;
            case K::kInt:
                Move(
                    way, r.*k.number, 0, [&] { return config->GetAsInt(key, 0); },
                    [&](int32_t v) { config->Set(key, v, false); });
                break;
            case K::kBool:
                Move(
                    way, r.*k.flag, false, [&] { return config->GetAsBool(key, false); },
                    [&](bool v) { config->Set(key, v, false); });
                break;
            case K::kBoolFromInt:
                Move(
                    way, r.*k.flag, false, [&] { return config->GetAsInt(key, 0) != 0; },
                    [&](bool v) { config->Set(key, v, false); });
                break;
        }
    }
}

}  // namespace

void PreampSetting::Key::Walk(PreampSetting& s, Way way, Common::SimpleConfig* config) {
    for (const Key& k : kKeys) {
        const auto writeInt = [&](int32_t v) { config->Set(k.key, v, false); };
        switch (k.kind) {
            case kInt:
                Move(
                    way, s.*k.number, k.factory, [&] { return config->GetAsInt(k.key, k.missing); },
                    writeInt);
                break;
            case kIndex: {
                // The value becomes an array index and part of the selector
                // word, so one out of range falls back to the default.
                const auto read = [&] { return GetInRange(*config, k.key, k.missing, 0, k.limit - 1); };
                if (k.number) {
                    Move(way, s.*k.number, k.factory, read, writeInt);
                } else {
                    Move(
                        way, s.*k.index, static_cast<unsigned>(k.factory),
                        [&] { return static_cast<unsigned>(read()); },
                        [&](unsigned v) { writeInt(static_cast<int32_t>(v)); });
                }
                break;
            }
            case kMasterVolume:
                Move(
                    way, s.*k.number, k.factory,
                    [&] {
                        return s.default_volume <= -500 ? s.default_volume
                                                        : config->GetAsInt(k.key, k.missing);
                    },
                    writeInt);
                break;
            case kBool:
                Move(
                    way, s.*k.flag, k.factory != 0, [&] { return config->GetAsBool(k.key, k.missing != 0); },
                    [&](bool v) { config->Set(k.key, v, false); });
                break;
            case kBoolAsInt:
                Move(
                    way, s.*k.flag, k.factory != 0, [&] { return config->GetAsBool(k.key, k.missing != 0); },
                    [&](bool v) { writeInt(v ? 1 : 0); });
                break;
            case kResolution:
                Move(
                    way, s.volume_resolution, static_cast<VolumeResolution::VolumeResolution_e>(k.factory),
                    [&] {
                        int32_t resolution = config->GetAsInt(k.key, k.missing);
                        if (resolution == VolumeResolution::RES_0_1 ||
                            resolution == VolumeResolution::RES_0_5 ||
                            resolution == VolumeResolution::RES_1_0)
                            return static_cast<VolumeResolution::VolumeResolution_e>(resolution);
                        QLOG_ERROR << "Config value volume_resolution " << resolution
                                   << " is not 1, 5 or 10, using 1";
                        return VolumeResolution::RES_0_1;
                    },
                    [&](VolumeResolution::VolumeResolution_e v) { writeInt(static_cast<int32_t>(v)); });
                break;
            case kRemoteAddress:
                // Kept by the PRU interface, not by a member.
                if (way == kSave) {
                    writeInt(static_cast<int32_t>(s.GetRemoteAddress()));
                } else {
                    const int32_t remote = way == kLoad ? config->GetAsInt(k.key, k.missing) : k.factory;
                    if (PruInterface* pru = s.ManagedPru())
                        pru->SetRemoteAddress(static_cast<unsigned char>(remote & 0xFF));
                    else if (way == kLoad)
                        QLOG_WARN << "No PRU interface, remote address " << (remote & 0xFF) << " not set";
                }
                break;
            case kInputs:
                for (unsigned n = 0; n < PreampSetting::kInputs; ++n)
                    WalkRecord(way, config, k.key, n + 1, s.inputs[n], kInputKeys);
                break;
            case kOutputs:
                for (unsigned n = 0; n < PreampSetting::kOutputs; ++n) {
                    // What is never saved (mute, the temporary polarity) goes too.
                    if (way == kReset) s.outputs[n] = amp::OutputDevice();
                    WalkRecord(way, config, k.key, n + 1, s.outputs[n], kOutputKeys);
                }
                break;
        }
    }
}

void PreampSetting::LoadSettings() { Key::Walk(*this, kLoad, &MainConfig()); }

void PreampSetting::SaveSettings() {
    QLOG_INFO << "Saving config!";
    Common::SimpleConfig& config = MainConfig();
    Common::ScopedLock lock(config);
    Key::Walk(*this, kSave, &config);
    config.Save("", false);
    QLOG_INFO << "Done saving config";
}

void PreampSetting::RestoreFactoryDefaults() {
    QLOG_INFO << "RestoreFactoryDefaults";
    Key::Walk(*this, kReset, nullptr);
    SetConfigTimer();
    Recompute(false);
}
