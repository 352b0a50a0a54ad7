/*
 * Holds the listener's settings and the rules that tie them together. Setters cascade through one
 * another: mute and soft mute exclude each other, a theater input pins balance, blend and volume,
 * and aux can follow the main input. Each setter ends by handing a snapshot to the PRU writer
 * through Recompute. Callers hold the lock, which takes the main configuration's lock and then the
 * settings mutex, and most changes stamp config_timer with SDL ticks. Room, amplifier and error
 * queries and the standby wake-up go to the UPnP layer, and update work goes to the update layer,
 * through hooks connected at run time; with none connected the calls only log.
 */
#include "preamp/control/preampsetting.h"

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "common/hookslot.h"
#include "common/logger/log.h"
#include "common/logger/logsources.h"
#include "common/netinterface.h"
#include "common/scopedlock.h"
#include "common/simpleconfig.h"
#include "preamp/control/backlight.h"
#include "preamp/control/pru.h"
#include "preamp/control/spi_power.h"
#include "preamp/core/ampsubsystemmanager.h"

QLOG_SOURCE(qx::logger::sources::kPreampSetting);

// Blend step texts by index: 0 is "Stereo", 15 is "Mono", and the steps between run from "-32" to
// "-2"; GetBlendString bounds the index.
const char* const PreampSetting::blend_values_[PreampSetting::kBlendSteps] = {
    "Stereo", "-32", "-29", "-26", "-23", "-20", "-18", "-16",
    "-14",    "-12", "-10", "-8",  "-6",  "-4",  "-2",  "Mono"};

namespace {

// Connected once by the application layer, read by any thread.
Common::HookSlot<PreampSetting::UpdateHooks> updateHooks;
Common::HookSlot<PreampSetting::UpnpHooks> upnpHooks;

amp::AmpSubsystemManager* Manager() { return amp::AmpSubsystemManager::Instance(); }

// The UPnP subsystem is created after the settings model; until it exists
// the questions forwarded to it go unanswered. The copy keeps the subsystem
// alive through the call.
template <typename Call>
void WithUpnp(const char* caller, const Call& call) {
    const boost::shared_ptr<amp::UpnpSubsystem> upnp = Manager()->upnpSubsystem;
    PreampSetting::UpnpHooks* hooks = upnpHooks.Get();
    if (!upnp || hooks == nullptr) {
        QLOG_WARN << caller << ": no UPnP subsystem";
        return;
    }
    call(*hooks, *upnp);
}

std::string Format(const char* format, double value) {
    char buf[128];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

}  // namespace

// Lock, Unlock and the constructor reach the configuration through here, so a manager without one
// makes them throw runtime_error instead of dereferencing null.
Common::SimpleConfig& PreampSetting::MainConfig() {
    Common::SimpleConfig* config = Manager()->config.get();
    if (config == nullptr) throw std::runtime_error("PreampSetting: no main configuration");
    return *config;
}

PruInterface* PreampSetting::ManagedPru() { return Manager()->pruInterface.get(); }

PreampSetting::PreampSetting() : mutex(8000, "PreampSetting") {
    // Each record gets its slot number first, since EnforceRecordable compares a record's index
    // with current_aux.
    for (unsigned s = 0; s < kInputs; ++s) inputs[s].index = s;
    {
        // Not shared yet: only the configuration needs its lock.
        Common::ScopedLock lock(MainConfig());
        LoadSettings();
    }
    // The same power-register value that SetStandby writes when standby is left.
    amp::write_power_register(0x20);
}

void PreampSetting::Recompute(bool force) {
    PruInterface* pru = ManagedPru();
    if (pru == nullptr) {
        QLOG_WARN << "No PRU interface, slow spi words not written";
        return;
    }
    // Every rule setter passes false; only leaving standby passes true.
    pru->CalculateSlowSpi(force);
}

void PreampSetting::Lock(const char* file, const char* function, int line) {
    // Lock order: main configuration, then the settings. A settings lock
    // that times out leaves the configuration as it was.
    Common::SimpleConfig& config = MainConfig();
    config.Lock(file, function, line);
    try {
        mutex.LockFor({file, function, line}, __FILE__, "Lock", __LINE__);
    } catch (...) {
        config.Unlock();
        throw;
    }
}

// Releases in the reverse of Lock's order: the settings mutex first, then the configuration.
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

// An out-of-range current_input gives a default record, whose flags then decide IsTheaterInput and
// EnforceRecordable.
amp::InputDevice PreampSetting::CurrentInputRecord() const {
    return current_input < kInputs ? inputs[current_input] : amp::InputDevice();
}

bool PreampSetting::IsTheaterInput() const { return CurrentInputRecord().theater_mode; }

// Stamps config_timer but does not recompute; neither default_volume nor volume_scale is in the
// slow-SPI snapshot.
void PreampSetting::SetDefaultVolume(int v) {
    default_volume = v;
    SetConfigTimer();
}

void PreampSetting::SetVolumeScale(int v) {
    volume_scale = v;
    SetConfigTimer();
}

// Neither power_on nor lan_change stamps config_timer.
void PreampSetting::SetPowerOn(bool on) {
    QLOG_ERROR << "PowerOn:" << on;
    power_on = on;
}

void PreampSetting::SetLanChange(bool on) {
    QLOG_ERROR << "LanChange:" << on;
    lan_change = on;
}

// Only logs the name; nothing is stored, and GetRoom asks the UPnP layer instead.
void PreampSetting::SetRoom(std::string name) { QLOG_INFO << "SetRoom: " << name; }

// SDL_GetTicks gives milliseconds since SDL was initialised. SetMute and SetAuxMute never stamp.
void PreampSetting::SetConfigTimer() { config_timer = SDL_GetTicks(); }

std::string PreampSetting::GetRoom() {
    std::string room;
    // Stays empty when WithUpnp finds no subsystem or no hooks.
    WithUpnp("GetRoom", [&](UpnpHooks& hooks, amp::UpnpSubsystem& upnp) { room = hooks.GetRoom(upnp); });
    return room;
}

void PreampSetting::GetRoomDevices(RoomDevices& devices) {
    WithUpnp("GetRoomDevices",
             [&](UpnpHooks& hooks, amp::UpnpSubsystem& upnp) { hooks.GetRoomDevices(upnp, devices); });
}

void PreampSetting::GetAmplifiers(Amplifiers& amplifiers) {
    WithUpnp("GetAmplifiers",
             [&](UpnpHooks& hooks, amp::UpnpSubsystem& upnp) { hooks.GetAmplifiers(upnp, amplifiers); });
}

std::string PreampSetting::GetMostRecentError() {
    std::string text;
    WithUpnp("GetMostRecentError",
             [&](UpnpHooks& hooks, amp::UpnpSubsystem& upnp) { text = hooks.GetMostRecentError(upnp); });
    return text;
}

void PreampSetting::ClearMostRecentError() {
    WithUpnp("ClearMostRecentError",
             [](UpnpHooks& hooks, amp::UpnpSubsystem& upnp) { hooks.ClearMostRecentError(upnp); });
}

// The change is stamped even when no PRU took the address.
void PreampSetting::SetRemoteAddress(unsigned char address) {
    PruInterface* pru = ManagedPru();
    if (pru != nullptr)
        pru->SetRemoteAddress(address);
    else
        QLOG_WARN << "No PRU interface, remote address " << static_cast<unsigned>(address) << " not set";
    SetConfigTimer();
}

// Without a PRU, a fixed 2 is answered instead of an error.
unsigned char PreampSetting::GetRemoteAddress() {
    PruInterface* pru = ManagedPru();
    if (pru == nullptr) {
        QLOG_WARN << "No PRU interface, remote address unknown";
        return 2;
    }
    return pru->GetRemoteAddress();
}

// "Unknown" replaces an empty answer from the eth0 lookup.
std::string PreampSetting::GetIPAddress() {
    const std::string address = Common::Ipv4AddressOf("eth0");
    return address.empty() ? "Unknown" : address;
}

// ---- Setters with rules. Each nested call logs and recomputes on its own.

void PreampSetting::SetMute(bool on) {
    // Soft mute is switched off first, which also takes its offset back out of master_volume: soft
    // on at -500 with soft_level -200 gives -300, then mute goes on.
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
    // Only a real change moves the level, so repeated calls do not stack. With master -300 and
    // soft_level -200, on gives -500 and off gives -300 again; the sum is held to the int range.
    if (was != on) {
        if (on)
            SetMasterVolume(HeldToInt(int64_t(master_volume) + soft_level));
        else
            SetMasterVolume(HeldToInt(int64_t(master_volume) - soft_level));
    }
}

// While soft is on, the level moves by the difference: old -200, new -300 and master -500 give
// -500 + 200 - 300 = -600.
void PreampSetting::SetSoftLevel(int v) {
    QLOG_INFO << "SoftMute Level: " << v;
    int old = soft_level;
    soft_level = v;
    if (soft) SetMasterVolume(HeldToInt(int64_t(master_volume) - old + v));
    SetConfigTimer();
}

// A value above max_volume is refused whole, not clamped.
void PreampSetting::SetMasterVolume(int v) {
    if (v > max_volume) {
        QLOG_INFO << "Didn't set master volume, " << v << " is greater than max " << max_volume;
        return;
    }
    // Raising the level leaves mute and soft mute. SetSoft(false) first calls back in with the
    // unsoftened level, then the outer call stores v: soft on at -500 (soft_level -200), request
    // -400, inner sets -300, outer ends at -400.
    if (v > master_volume) {
        if (mute) SetMute(false);
        if (soft) SetSoft(false);
    }
    QLOG_INFO << "Master Volume: " << v;
    master_volume = v;
    // On a theater input EnforceTheater resets master_volume to -200, so the stored v need not
    // survive.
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

// A new step resets the master volume to -1000 and the balance to 0, each through its own setter
// with its own rules.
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

// Each setter stores its value before calling back here, so the nested call finds that value
// settled and the recursion ends. The nested call may settle the remaining values itself, so the
// outer notes can list fewer changes than were made.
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

// Aux is disabled when the current input is recordable and aux listens to that same slot.
void PreampSetting::EnforceRecordable() {
    amp::InputDevice in = CurrentInputRecord();
    if (in.recordable && current_aux == in.index) {
        QLOG_INFO << "EnforceRecordable disabling Aux, we are in recordable mode.";
        SetAuxDisabled(true);
    }
}

// SetCurrentAux calls back here, but current_aux then equals current_input, so the second pass
// only enables aux; e.g. input 2 with aux 0 runs SetCurrentAux(2), then aux is enabled.
void PreampSetting::EnforceAuxFollowsMain() {
    if (!aux_follows_main) return;
    if (current_input != current_aux) {
        QLOG_INFO << "EnforceAuxFollowsMain updating aux " << current_input;
        SetCurrentAux(current_input);
    }
    SetAuxDisabled(false);
}

// Choosing an aux slot enables aux first; the rules after it may disable it again or move it.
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

// A default_volume of -500 or below is applied on each input change, and above it the level is
// kept: with -600 switching sets master to -600, with -400 nothing changes.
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

// The whole record is replaced, with its index taken from the slot, and the rules rerun in case it
// is the current input's.
void PreampSetting::SetInputDevice(unsigned index, std::string name, int trim, int balance_, bool polarity_,
                                   bool theater_mode, bool recordable) {
    if (index >= kInputs) {
        QLOG_ERROR << "SetInputDevice: no input " << index << ", ignored";
        return;
    }
    QLOG_INFO << "SetInputDevice[" << index << "]: name " << name << " trim " << trim << " balance "
              << balance_ << " pol " << polarity_ << " theater_mode " << theater_mode << " recordable "
              << recordable;
    inputs[index] = amp::InputDevice(name, index, trim, balance_, polarity_, theater_mode, recordable);
    EnforceRecordable();
    EnforceAuxFollowsMain();
    EnforceTheater();
    Recompute(false);
    SetConfigTimer();
}

void PreampSetting::SetOutputDevice(std::string name, unsigned index, int volume, bool mute_, bool polarity_,
                                    bool polarity_temp) {
    if (index >= kOutputs) {
        QLOG_ERROR << "SetOutputDevice: no output " << index << ", ignored";
        return;
    }
    QLOG_INFO << "SetOutputDevice[" << index << "]: name " << name << " vol " << volume << " mute " << mute_
              << " pol " << polarity_ << " pol_temp " << polarity_temp;
    amp::OutputDevice& out = outputs[index];
    int old = out.volume;
    out.name = name;
    out.volume = volume;
    out.mute = mute_;
    out.polarity = polarity_;
    out.polarity_temp = polarity_temp;
    // Raising an output's volume clears its mute, even a mute passed in this call: old 0, new 10
    // and mute true store mute false.
    if (volume > old && out.mute) out.mute = false;
    Recompute(false);
    SetConfigTimer();
}

// Entering standby powers the audio box down before the power register is written; leaving
// reverses that order. Callers hold the settings lock, as NetworkMonitor does on a magic packet.
void PreampSetting::SetStandby(bool on) {
    standby = on;
    if (on) {
        SetAudioBoxPower(false);
        amp::write_power_register(static_cast<char>(0x88));
        return;
    }
    amp::write_power_register(0x20);
    SetAudioBoxPower(true);
    // After power returns come the UPnP wake-up, the update check and a one-second wait with the
    // lock still held, then the default-volume rule as in SetCurrentInput.
    WithUpnp("WakeUpRoom", [](UpnpHooks& hooks, amp::UpnpSubsystem& upnp) { hooks.WakeUpRoom(upnp); });
    CheckForUpdates();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (default_volume <= -500) SetMasterVolume(default_volume);
    // The audio hardware was powered down: every register must be sent again.
    Recompute(true);
}

// The percent is stored only after the duty has been written.
void PreampSetting::SetDisplayBrightness(int percent) {
    const int duty = amp::BacklightDuty(percent);
    QLOG_INFO << "Display Brightness: " << percent << " pwm duty: " << duty;
    amp::WriteBacklightDuty(duty);
    display_brightness = percent;
    SetConfigTimer();
}

void PreampSetting::ResetInputNames() {
    // Names count from 1: slot 0 becomes "Input 1", slot 5 "Input 6".
    for (unsigned s = 0; s < kInputs; ++s) inputs[s].name = "Input " + std::to_string(s + 1);
    SetConfigTimer();
}

void PreampSetting::ResetOutputNames() {
    for (unsigned s = 0; s < kOutputs; ++s) outputs[s].name = "Output " + std::to_string(s + 1);
    SetConfigTimer();
}

// ---- Texts.

std::string PreampSetting::GetMasterVolumeString() {
    // Priority is mute, then a theater input, then the scaled level. volume_scale is whole dB and
    // the level tenths, so scale 5 adds 50: master -300 becomes -250, shown as "-25.0". After
    // scaling, -1000 shows "-100.0" and -1001 shows "INF".
    if (mute) return "MUTED";
    if (IsTheaterInput()) return "UNITY";
    int scaled = ScaleMasterVolume(master_volume);
    if (scaled < -1000) return "INF";
    return Format("%3.1f", scaled / 10.0);
}

// Values at or past a limit read as the muted side: with limits (-201, 201), -201 gives "R MUTED"
// and 201 gives "L MUTED".
std::string PreampSetting::BalanceString(int b, VolumeLimit limits) {
    if (IsTheaterInput()) return "UNITY";
    if (b <= limits.first) return "R MUTED";
    if (b >= limits.second) return "L MUTED";
    return GetInputBalanceString(b);
}

std::string PreampSetting::GetBalanceString(int b) { return BalanceString(b, balance_limits); }

// The letter follows the sign and the number is shown negative: 35 gives "L -3.5", -35 gives "R
// -3.5", 0 gives "Center".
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

void PreampSetting::ConnectUpnpHooks(UpnpHooks* hooks) { upnpHooks.Connect(hooks); }

// ---- Update check and installation, done by the update layer.

void PreampSetting::ConnectUpdateHooks(UpdateHooks* hooks) { updateHooks.Connect(hooks); }

// The update layer runs with the caller's settings lock still held.
bool PreampSetting::CheckForUpdates() {
    if (UpdateHooks* hooks = updateHooks.Get()) return hooks->CheckForUpdates(*this);
    QLOG_ERROR << "CheckForUpdates: no update layer registered";
    return false;
}

void PreampSetting::InstallUpdate() {
    // Returns the void call's result; the error line runs only when no hooks are connected.
    if (UpdateHooks* hooks = updateHooks.Get()) return hooks->InstallUpdate(*this);
    QLOG_ERROR << "InstallUpdate: no update layer registered";
}

// ---- The slow-SPI words' input.

SlowSpiSettings PreampSetting::SlowSpiSnapshot() const {
    // Throws unless the caller holds the settings lock, so the PRU computes from one consistent
    // set of values.
    AssertHeld();
    SlowSpiSettings in;
    // Only the current input's record goes in, a default one when current_input is out of range.
    amp::InputDevice input = CurrentInputRecord();
    in.input.index = input.index;
    in.input.trim = input.trim;
    in.input.balance = input.balance;
    in.input.polarity = input.polarity;
    // Only the first kSlowSpiOutputs outputs are copied, without their names.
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

void PreampSetting::SetAudioBoxPower(bool on) { amp::SetAudioBoxPower(on, ManagedPru()); }
