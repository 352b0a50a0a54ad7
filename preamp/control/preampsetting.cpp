#include "preamp/control/preampsetting.h"

#include <SDL.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/logger/log.h"
#include "common/simpleconfig.h"
#include "common/unitpath.h"
#include "preamp/control/spi_power.h"
#include "preamp/core/ampsubsystemmanager.h"

QLOG_SOURCE("preampsetting.cpp");

const char* const PreampSetting::blend_values_[PreampSetting::kBlendSteps] = {
    "Stereo", "-32", "-29", "-26", "-23", "-20", "-18", "-16",
    "-14",    "-12", "-10", "-8",  "-6",  "-4",  "-2",  "Mono"};

namespace {

const char* const kSoftwareVersion = "0.81";
const char* const kBrightnessFile = "/sys/class/pwm/pwmchip1/pwm0/duty_cycle";

// Registered once by the application layer, read by any thread.
std::atomic<bool (*)(PreampSetting&)> checkForUpdatesHook{nullptr};
std::atomic<void (*)(PreampSetting&)> installUpdateHook{nullptr};

amp::AmpSubsystemManager* Manager() { return amp::AmpSubsystemManager::Instance(); }

Common::SimpleConfig& MainConfig() {
    Common::SimpleConfig* config = Manager()->config.get();
    if (config == nullptr) throw std::runtime_error("PreampSetting: no main configuration");
    return *config;
}

// Hands the settings to the PRU writer. Before the PRU interface exists
// (or after it is gone) there is nothing to write to.
void Recompute(bool force) {
    PruInterface* pru = Manager()->pruInterface.get();
    if (pru == nullptr) {
        QLOG_WARN << "No PRU interface, slow spi words not written";
        return;
    }
    pru->CalculateSlowSpi(force);
}

// The UPnP subsystem is created after the settings model; until it exists
// the questions forwarded to it go unanswered.
bool UpnpMissing(const char* caller) {
    if (Manager()->upnpSubsystem) return false;
    QLOG_WARN << caller << ": no UPnP subsystem";
    return true;
}

std::string Format(const char* format, double value) {
    char buf[128];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

std::string InputKey(unsigned n, const char* suffix) {
    return "input_" + std::to_string(n) + suffix;
}

std::string OutputKey(unsigned n, const char* suffix) {
    return "output_" + std::to_string(n) + suffix;
}

// Reads a slot from the configuration. The value becomes an array index and
// part of the selector word, so one out of range falls back to the default.
uint32_t LoadSlot(Common::SimpleConfig& config, const char* key, uint32_t limit) {
    int32_t value = config.GetAsInt(key, 0);
    if (value < 0 || static_cast<uint32_t>(value) >= limit) {
        QLOG_ERROR << "Config value " << key << " " << value << " is out of range 0.."
                   << limit - 1 << ", using 0";
        return 0;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

std::string GetSoftwareVersion() { return kSoftwareVersion; }

void SetupLogging(std::string program_name) {
    qx::logger::Logger::setup(program_name, "logout", 400000, qx::logger::Logger::eDebug,
                              qx::logger::Logger::eDebug, qx::logger::Logger::eWarning, false,
                              std::string("Amplifier, version ") + kSoftwareVersion + "\n");
}

PreampSetting::PreampSetting() : mutex(8000, "PreampSetting") {
    for (unsigned s = 0; s < kInputs; ++s) inputs[s].index = s;

    // Not shared yet: only the configuration needs its lock.
    Common::SimpleConfig& config = MainConfig();
    config.Lock();
    try {
        balance = config.GetAsInt("balance", 0);
        blend = config.GetAsInt("blend", 0);
        if (blend < 0 || blend >= static_cast<int>(kBlendSteps)) {
            QLOG_ERROR << "Config value blend " << blend << " is out of range 0.."
                       << kBlendSteps - 1 << ", using 0";
            blend = 0;
        }
        default_volume = config.GetAsInt("default_volume", -500);
        if (default_volume <= -500)
            master_volume = default_volume;
        else
            master_volume = config.GetAsInt("master_volume", -200);
        max_volume = config.GetAsInt("max_volume", 0);
        volume_scale = config.GetAsInt("volume_scale", 0);
        polarity = config.GetAsBool("polarity", false);
        polarity_right = config.GetAsBool("polarity_right", false);
        polarity_aux = config.GetAsBool("polarity_aux", false);
        current_input = LoadSlot(config, "current_input", kInputs);
        current_aux = LoadSlot(config, "current_aux", kInputs);
        aux_disabled = config.GetAsBool("aux_disabled", false);
        aux_follows_main = config.GetAsBool("aux_follows_main", false);
        input_disabled = config.GetAsBool("input_disabled", false);
        display_brightness = config.GetAsInt("display_brightness", 100);

        int32_t remote = config.GetAsInt("remote_address", 2);
        if (PruInterface* pru = Manager()->pruInterface.get())
            pru->SetRemoteAddress(static_cast<unsigned char>(remote & 0xFF));
        else
            QLOG_WARN << "No PRU interface, remote address " << (remote & 0xFF) << " not set";

        for (unsigned s = 0; s < kInputs; ++s) {
            unsigned n = s + 1;
            amp::InputDevice& in = inputs[s];
            in.index = s;
            in.name = config.Get(InputKey(n, "_name"), "Input " + std::to_string(n));
            in.trim = config.GetAsInt(InputKey(n, "_trim"), 0);
            in.balance = config.GetAsInt(InputKey(n, "_balance"), 0);
            in.polarity = config.GetAsBool(InputKey(n, "_polarity"), false);
            in.theater_mode = config.GetAsBool(InputKey(n, "_theater_mode"), false);
            in.recordable = config.GetAsBool(InputKey(n, "_recordable"), false);
        }
        for (unsigned s = 0; s < kOutputs; ++s) {
            unsigned n = s + 1;
            amp::OutputDevice& out = outputs[s];
            out.name = config.Get(OutputKey(n, "_name"), "Output " + std::to_string(n));
            out.volume = config.GetAsInt(OutputKey(n, "_volume"), 0);
            out.polarity = config.GetAsInt(OutputKey(n, "_polarity"), 0) != 0;
        }

        soft_level = config.GetAsInt("soft_level", -200);
        int32_t resolution = config.GetAsInt("volume_resolution", VolumeResolution::RES_0_1);
        if (resolution == VolumeResolution::RES_0_1 || resolution == VolumeResolution::RES_0_5 ||
            resolution == VolumeResolution::RES_1_0) {
            volume_resolution = static_cast<VolumeResolution::VolumeResolution_e>(resolution);
        } else {
            QLOG_ERROR << "Config value volume_resolution " << resolution
                       << " is not 1, 5 or 10, using 1";
            volume_resolution = VolumeResolution::RES_0_1;
        }

        volume_limits = VolumeLimit(-1001, 0);
        input_limits = VolumeLimit(-250, 0);
        output_limits = VolumeLimit(-1000, 60);
        soft_limits = VolumeLimit(-800, -60);
        balance_limits = VolumeLimit(-201, 201);
        input_balance_limits = VolumeLimit(-120, 120);
        blend_limits = VolumeLimit(0, 15);

        amp::write_power_register(0x20);
    } catch (...) {
        config.Unlock();
        throw;
    }
    config.Unlock();
}

void PreampSetting::Lock() {
    // Lock order: main configuration, then the settings.
    Common::SimpleConfig& config = MainConfig();
    config.Lock();
    try {
        mutex.Lock(__FILE__, "Lock", __LINE__);
    } catch (...) {
        config.Unlock();
        throw;
    }
}

void PreampSetting::Unlock() {
    mutex.Unlock(__FILE__, "Unlock", __LINE__);
    MainConfig().Unlock();
}

amp::InputDevice PreampSetting::GetInputDevice(unsigned i) const {
    if (i >= kInputs) {
        QLOG_ERROR << "GetInputDevice: no input " << i;
        return amp::InputDevice();
    }
    return inputs[i];
}

amp::OutputDevice PreampSetting::GetOutputDevice(unsigned i) const {
    if (i >= kOutputs) {
        QLOG_ERROR << "GetOutputDevice: no output " << i;
        return amp::OutputDevice();
    }
    return outputs[i];
}

amp::InputDevice PreampSetting::CurrentInputRecord() const {
    return current_input < kInputs ? inputs[current_input] : amp::InputDevice();
}

bool PreampSetting::IsTheaterInput() const { return CurrentInputRecord().theater_mode; }

void PreampSetting::SetDefaultVolume(int v) {
    default_volume = v;
    SetConfigTimer();
}

void PreampSetting::SetVolumeScale(int v) {
    volume_scale = v;
    SetConfigTimer();
}

void PreampSetting::SetPowerOn(bool on) {
    QLOG_ERROR << "PowerOn:" << on;
    power_on = on;
}

void PreampSetting::SetLanChange(bool on) {
    QLOG_ERROR << "LanChange:" << on;
    lan_change = on;
}

void PreampSetting::SetRoom(std::string name) { QLOG_INFO << "SetRoom: " << name; }

void PreampSetting::SetConfigTimer() { config_timer = SDL_GetTicks(); }

std::string PreampSetting::GetRoom() {
    UpnpMissing("GetRoom");
    return std::string();
}

void PreampSetting::GetRoomDevices(std::map<std::string, RoomDevice>&) {
    UpnpMissing("GetRoomDevices");
}

void PreampSetting::GetAmplifiers(
    std::map<std::string, boost::shared_ptr<ConnectedAmplifier>>&) {
    UpnpMissing("GetAmplifiers");
}

std::string PreampSetting::GetMostRecentError() {
    UpnpMissing("GetMostRecentError");
    return std::string();
}

void PreampSetting::ClearMostRecentError() { UpnpMissing("ClearMostRecentError"); }

void PreampSetting::SetRemoteAddress(unsigned char address) {
    PruInterface* pru = Manager()->pruInterface.get();
    if (pru != nullptr)
        pru->SetRemoteAddress(address);
    else
        QLOG_WARN << "No PRU interface, remote address " << static_cast<unsigned>(address)
                  << " not set";
    SetConfigTimer();
}

unsigned char PreampSetting::GetRemoteAddress() {
    PruInterface* pru = Manager()->pruInterface.get();
    if (pru == nullptr) {
        QLOG_WARN << "No PRU interface, remote address unknown";
        return 2;
    }
    return pru->GetRemoteAddress();
}

std::string PreampSetting::GetIPAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "Unknown";
    std::string address = "Unknown";
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
        if (std::string(ifa->ifa_name) != "eth0") continue;
        char text[INET_ADDRSTRLEN];
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
            address = text;
            break;
        }
    }
    freeifaddrs(list);
    return address;
}

// ---- Setters with rules. Each nested call logs and recomputes on its own.

void PreampSetting::SetMute(bool on) {
    QLOG_INFO << "Mute: " << on;
    if (soft) SetSoft(false);
    mute = on;
    Recompute(false);
}

void PreampSetting::SetSoft(bool on) {
    QLOG_INFO << "SoftMute: " << on;
    if (mute) SetMute(false);
    bool was = soft;
    soft = on;
    if (was != on) {
        if (on)
            SetMasterVolume(master_volume + soft_level);
        else
            SetMasterVolume(master_volume - soft_level);
    }
}

void PreampSetting::SetSoftLevel(int v) {
    QLOG_INFO << "SoftMute Level: " << v;
    int old = soft_level;
    soft_level = v;
    if (soft) SetMasterVolume(master_volume - old + v);
    SetConfigTimer();
}

void PreampSetting::SetMasterVolume(int v) {
    if (v > max_volume) {
        QLOG_INFO << "Didn't set master volume, " << v << " is greater than max " << max_volume;
        return;
    }
    if (v > master_volume) {
        if (mute) SetMute(false);
        if (soft) SetSoft(false);
    }
    QLOG_INFO << "Master Volume: " << v;
    master_volume = v;
    EnforceTheater();
    Recompute(false);
    SetConfigTimer();
}

void PreampSetting::SetMaxVolume(int v) {
    QLOG_INFO << "Max Volume: " << v;
    max_volume = v;
    EnforceTheater();
    Recompute(false);
    SetConfigTimer();
}

void PreampSetting::SetVolumeResolution(VolumeResolution::VolumeResolution_e r) {
    QLOG_INFO << "Volume Resolution: " << static_cast<int>(r);
    volume_resolution = r;
    SetMasterVolume(-1000);
    SetBalance(0);
    SetConfigTimer();
}

void PreampSetting::SetBalance(int v) {
    balance = v;
    EnforceTheater();
    Recompute(false);
    SetConfigTimer();
}

void PreampSetting::SetBlend(int v) {
    blend = v;
    EnforceTheater();
    Recompute(false);
    SetConfigTimer();
}

void PreampSetting::SetPolarity(bool on) {
    QLOG_INFO << "PolarityAbs: " << on;
    polarity = on;
    Recompute(false);
    SetConfigTimer();
}

void PreampSetting::SetPolarityRight(bool on) {
    QLOG_INFO << "Polarity Right: " << on;
    polarity_right = on;
    Recompute(false);
    SetConfigTimer();
}

void PreampSetting::SetPolarityAux(bool on) {
    QLOG_INFO << "Polarity Aux: " << on;
    polarity_aux = on;
    Recompute(false);
    SetConfigTimer();
}

void PreampSetting::SetInputDisabled(bool on) {
    QLOG_INFO << "Input disabled: " << on;
    input_disabled = on;
    Recompute(false);
    SetConfigTimer();
}

void PreampSetting::SetAuxDisabled(bool on) {
    QLOG_INFO << "Aux Disabled: " << on;
    aux_disabled = on;
    Recompute(false);
    SetConfigTimer();
}

void PreampSetting::SetAuxMute(bool on) {
    QLOG_INFO << "AuxMute: " << on;
    aux_mute = on;
    Recompute(false);
}

void PreampSetting::EnforceTheater() {
    if (!IsTheaterInput()) return;
    std::string notes;
    if (balance != 0) {
        SetBalance(0);
        notes += "balance to 0 ";
    }
    if (blend != 0) {
        SetBlend(0);
        notes += "blend to 0 ";
    }
    if (master_volume != -200) {
        SetMasterVolume(-200);
        notes += "volume to -200 ";
    }
    if (!notes.empty()) QLOG_INFO << "EnforceTheater setting " << notes;
}

void PreampSetting::EnforceRecordable() {
    amp::InputDevice in = CurrentInputRecord();
    if (in.recordable && current_aux == in.index) {
        QLOG_INFO << "EnforceRecordable disabling Aux, we are in recordable mode.";
        SetAuxDisabled(true);
    }
}

void PreampSetting::EnforceAuxFollowsMain() {
    if (!aux_follows_main) return;
    if (current_input != current_aux) {
        QLOG_INFO << "EnforceAuxFollowsMain updating aux " << current_input;
        SetCurrentAux(current_input);
    }
    SetAuxDisabled(false);
}

void PreampSetting::SetCurrentAux(unsigned a) {
    if (a >= kInputs) {
        QLOG_ERROR << "SetCurrentAux: no input " << a << ", ignored";
        return;
    }
    QLOG_INFO << "SetCurrentAux: " << a;
    current_aux = a;
    SetAuxDisabled(false);
    EnforceRecordable();
    EnforceAuxFollowsMain();
    Recompute(false);
    SetConfigTimer();
}

void PreampSetting::SetAuxFollowsMain(bool on) {
    QLOG_INFO << "Aux Follows Main: " << on;
    aux_follows_main = on;
    EnforceAuxFollowsMain();
    Recompute(false);
    SetConfigTimer();
}

void PreampSetting::SetCurrentInput(unsigned i) {
    if (i >= kInputs) {
        QLOG_ERROR << "SetCurrentInput: no input " << i << ", ignored";
        return;
    }
    QLOG_INFO << "SetCurrentInput: " << i;
    current_input = i;
    if (default_volume <= -500) SetMasterVolume(default_volume);
    SetInputDisabled(false);
    EnforceRecordable();
    EnforceAuxFollowsMain();
    EnforceTheater();
    Recompute(false);
    SetConfigTimer();
}

void PreampSetting::SetInputDevice(unsigned index, std::string name, int trim, int balance_,
                                   bool polarity_, bool theater_mode, bool recordable) {
    if (index >= kInputs) {
        QLOG_ERROR << "SetInputDevice: no input " << index << ", ignored";
        return;
    }
    QLOG_INFO << "SetInputDevice[" << index << "]: name " << name << " trim " << trim
              << " balance " << balance_ << " pol " << polarity_ << " theater_mode "
              << theater_mode << " recordable " << recordable;
    inputs[index] = amp::InputDevice(name, index, trim, balance_, polarity_, theater_mode, recordable);
    EnforceRecordable();
    EnforceAuxFollowsMain();
    EnforceTheater();
    Recompute(false);
    SetConfigTimer();
}

void PreampSetting::SetOutputDevice(std::string name, unsigned index, int volume, bool mute_,
                                    bool polarity_, bool polarity_temp) {
    if (index >= kOutputs) {
        QLOG_ERROR << "SetOutputDevice: no output " << index << ", ignored";
        return;
    }
    QLOG_INFO << "SetOutputDevice[" << index << "]: name " << name << " vol " << volume
              << " mute " << mute_ << " pol " << polarity_ << " pol_temp " << polarity_temp;
    amp::OutputDevice& out = outputs[index];
    int old = out.volume;
    out.name = name;
    out.volume = volume;
    out.mute = mute_;
    out.polarity = polarity_;
    out.polarity_temp = polarity_temp;
    if (volume > old && out.mute) out.mute = false;
    Recompute(false);
    SetConfigTimer();
}

void PreampSetting::SetStandby(bool on) {
    standby = on;
    if (on) {
        SetAudioBoxPower(false);
        amp::write_power_register(static_cast<char>(0x88));
        return;
    }
    amp::write_power_register(0x20);
    SetAudioBoxPower(true);
    UpnpMissing("WakeUpRoom");
    CheckForUpdates();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (default_volume <= -500) SetMasterVolume(default_volume);
    // The audio hardware was powered down: every register must be sent again.
    Recompute(true);
}

void PreampSetting::SetDisplayBrightness(int percent) {
    int duty = static_cast<int>((100 - percent) / 100.0 * 90000.0);
    QLOG_INFO << "Display Brightness: " << percent << " pwm duty: " << duty;
    std::ofstream pwm(Common::UnitPath(kBrightnessFile), std::ios::out | std::ios::trunc);
    if (pwm) pwm << duty;
    pwm.close();
    display_brightness = percent;
    SetConfigTimer();
}

void PreampSetting::ResetInputNames() {
    for (unsigned s = 0; s < kInputs; ++s) inputs[s].name = "Input " + std::to_string(s + 1);
    SetConfigTimer();
}

void PreampSetting::ResetOutputNames() {
    for (unsigned s = 0; s < kOutputs; ++s) outputs[s].name = "Output " + std::to_string(s + 1);
    SetConfigTimer();
}

// ---- Texts.

std::string PreampSetting::GetMasterVolumeString() {
    if (mute) return "MUTED";
    if (IsTheaterInput()) return "UNITY";
    int scaled = ScaleMasterVolume(master_volume);
    if (scaled < -1000) return "INF";
    return Format("%3.1f", scaled / 10.0);
}

std::string PreampSetting::BalanceString(int b, VolumeLimit limits) {
    if (IsTheaterInput()) return "UNITY";
    if (b <= limits.first) return "R MUTED";
    if (b >= limits.second) return "L MUTED";
    return GetInputBalanceString(b);
}

std::string PreampSetting::GetBalanceString(int b) { return BalanceString(b, balance_limits); }

std::string PreampSetting::GetInputBalanceString(int b) {
    if (b > 0) return Format("L %3.1f", -b / 10.0);
    if (b < 0) return Format("R %3.1f", b / 10.0);
    return "Center";
}

std::string PreampSetting::GetBlendString(int i) {
    if (i < 0 || i >= static_cast<int>(kBlendSteps)) {
        QLOG_ERROR << "GetBlendString: no blend step " << i;
        return std::string();
    }
    return blend_values_[i];
}

// ---- Persistence.

void PreampSetting::SaveSettings() {
    QLOG_INFO << "Saving config!";
    Common::SimpleConfig& config = MainConfig();
    config.Lock();
    try {
        config.Set("balance", static_cast<int32_t>(balance), false);
        config.Set("blend", static_cast<int32_t>(blend), false);
        config.Set("master_volume", static_cast<int32_t>(master_volume), false);
        config.Set("default_volume", static_cast<int32_t>(default_volume), false);
        config.Set("volume_scale", static_cast<int32_t>(volume_scale), false);
        config.Set("volume_resolution", static_cast<int32_t>(volume_resolution), false);
        config.Set("max_volume", static_cast<int32_t>(max_volume), false);
        config.Set("soft_level", static_cast<int32_t>(soft_level), false);
        config.Set("polarity", polarity, false);
        config.Set("polarity_right", polarity_right, false);
        config.Set("polarity_aux", polarity_aux, false);
        config.Set("aux_follows_main", aux_follows_main, false);
        config.Set("display_brightness", static_cast<int32_t>(display_brightness), false);
        config.Set("current_input", static_cast<int32_t>(current_input), false);
        config.Set("input_disabled", static_cast<int32_t>(input_disabled ? 1 : 0), false);
        config.Set("current_aux", static_cast<int32_t>(current_aux), false);
        config.Set("aux_disabled", aux_disabled, false);
        config.Set("remote_address", static_cast<int32_t>(GetRemoteAddress()), false);
        for (unsigned s = 0; s < kInputs; ++s) {
            unsigned n = s + 1;
            const amp::InputDevice& in = inputs[s];
            config.SetCaseSensitive(InputKey(n, "_name"), in.name, false);
            config.Set(InputKey(n, "_trim"), static_cast<int32_t>(in.trim), false);
            config.Set(InputKey(n, "_balance"), static_cast<int32_t>(in.balance), false);
            config.Set(InputKey(n, "_polarity"), in.polarity, false);
            config.Set(InputKey(n, "_theater_mode"), in.theater_mode, false);
            config.Set(InputKey(n, "_recordable"), in.recordable, false);
        }
        for (unsigned s = 0; s < kOutputs; ++s) {
            unsigned n = s + 1;
            const amp::OutputDevice& out = outputs[s];
            config.SetCaseSensitive(OutputKey(n, "_name"), out.name, false);
            config.Set(OutputKey(n, "_volume"), static_cast<int32_t>(out.volume), false);
            config.Set(OutputKey(n, "_polarity"), out.polarity, false);
        }
        config.Save("", false);
        QLOG_INFO << "Done saving config";
    } catch (...) {
        config.Unlock();
        throw;
    }
    config.Unlock();
}

void PreampSetting::RestoreFactoryDefaults() {
    QLOG_INFO << "RestoreFactoryDefaults";
    max_volume = 0;
    display_brightness = 100;
    volume_scale = 0;
    polarity = false;
    polarity_right = false;
    polarity_aux = false;
    current_input = 0;
    current_aux = 0;
    aux_disabled = false;
    aux_follows_main = false;
    input_disabled = false;
    PruInterface* pru = Manager()->pruInterface.get();
    if (pru != nullptr) pru->SetRemoteAddress(2);
    master_volume = -1001;
    default_volume = -490;
    balance = 0;
    blend = 0;
    soft_level = -200;
    volume_resolution = VolumeResolution::RES_0_5;
    for (unsigned s = 0; s < kInputs; ++s) {
        amp::InputDevice& in = inputs[s];
        in.name = "Input " + std::to_string(s + 1);
        in.trim = 0;
        in.balance = 0;
        in.polarity = false;
        in.theater_mode = false;
        in.recordable = false;
    }
    for (unsigned s = 0; s < kOutputs; ++s)
        outputs[s] = amp::OutputDevice("Output " + std::to_string(s + 1), 0, false, false);
    SetConfigTimer();
    Recompute(false);
}

// ---- Update check and installation, done by the update layer.

void PreampSetting::SetUpdateHooks(const UpdateHooks& hooks) {
    checkForUpdatesHook = hooks.checkForUpdates;
    installUpdateHook = hooks.installUpdate;
}

bool PreampSetting::CheckForUpdates() {
    if (bool (*check)(PreampSetting&) = checkForUpdatesHook.load()) return check(*this);
    QLOG_ERROR << "CheckForUpdates: no update layer registered";
    return false;
}

void PreampSetting::InstallUpdate() {
    if (void (*install)(PreampSetting&) = installUpdateHook.load()) return install(*this);
    QLOG_ERROR << "InstallUpdate: no update layer registered";
}

// ---- The slow-SPI words' input.

SlowSpiSettings PreampSetting::SlowSpiSnapshot() const {
    SlowSpiSettings in;
    amp::InputDevice input = CurrentInputRecord();
    in.input.index = input.index;
    in.input.trim = input.trim;
    in.input.balance = input.balance;
    in.input.polarity = input.polarity;
    for (unsigned o = 0; o < kSlowSpiOutputs; ++o) {
        const amp::OutputDevice& out = outputs[o];
        in.outputs[o].volume = out.volume;
        in.outputs[o].mute = out.mute;
        in.outputs[o].polarity = out.polarity;
        in.outputs[o].polarity_temp = out.polarity_temp;
    }
    in.balance = balance;
    in.blend = blend;
    in.master_volume = master_volume;
    in.mute = mute;
    in.soft = soft;
    in.polarity = polarity;
    in.polarity_right = polarity_right;
    in.volume_limits = {volume_limits.first, volume_limits.second};
    in.balance_limits = {balance_limits.first, balance_limits.second};
    in.current_aux = current_aux;
    in.polarity_aux = polarity_aux;
    in.aux_disabled = aux_disabled;
    in.input_disabled = input_disabled;
    return in;
}

// ---- Audio-box power.

void PreampSetting::SetAudioBoxPower(bool on) {
    amp::SetAudioBoxPower(on, Manager()->pruInterface.get());
}

