// Everything the listener can set on the preamplifier, the rules that tie the
// settings together, their persistence in the main configuration, and the
// software update state published to the user interface.
#pragma once

#include <boost/shared_ptr.hpp>

#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/scopedlock.h"
#include "common/timehelper.h"
#include "preamp/control/inputdevice.h"
#include "preamp/control/outputdevice.h"
#include "preamp/control/slowspiwords.h"
#include "preamp/control/updatestate.h"

namespace Common {
class SimpleConfig;
}
class PruInterface;
struct RoomDevice;
class ConnectedAmplifier;
namespace amp {
class UpnpSubsystem;
}

// The volume step in tenths of a decibel.
struct VolumeResolution {
    enum VolumeResolution_e { RES_0_1 = 1, RES_0_5 = 5, RES_1_0 = 10, NUM_RESOLUTIONS = 3 };
};

// (lower, upper) bounds published for the user interface.
typedef std::pair<int32_t, int32_t> VolumeLimit;

class PreampSetting : public SlowSpiSource {
public:
    // The update layer's work behind CheckForUpdates and InstallUpdate
    // (the update check also runs when standby is left), called with the
    // settings lock held. Connected by the application layer; until then both
    // calls log and do nothing.
    class UpdateHooks {
    public:
        virtual bool CheckForUpdates(PreampSetting& settings) = 0;
        virtual void InstallUpdate(PreampSetting& settings) = 0;

    protected:
        ~UpdateHooks() = default;
    };
    static void ConnectUpdateHooks(UpdateHooks* hooks);

    // The UPnP layer's answers behind GetRoom, GetRoomDevices, GetAmplifiers,
    // GetMostRecentError, ClearMostRecentError and the room wake-up when
    // standby is left; each takes the subsystem's lock. Connected by the
    // application layer; until then, and while the manager holds no UPnP
    // subsystem, the forwarders log "<name>: no UPnP subsystem" and answer
    // nothing.
    using RoomDevices = std::map<std::string, RoomDevice>;
    using Amplifiers = std::map<std::string, std::shared_ptr<ConnectedAmplifier>>;
    class UpnpHooks {
    public:
        virtual std::string GetRoom(amp::UpnpSubsystem& upnp) = 0;
        virtual void GetRoomDevices(amp::UpnpSubsystem& upnp, RoomDevices& devices) = 0;
        virtual void GetAmplifiers(amp::UpnpSubsystem& upnp, Amplifiers& amplifiers) = 0;
        virtual std::string GetMostRecentError(amp::UpnpSubsystem& upnp) = 0;
        virtual void ClearMostRecentError(amp::UpnpSubsystem& upnp) = 0;
        virtual void WakeUpRoom(amp::UpnpSubsystem& upnp) = 0;

    protected:
        ~UpnpHooks() = default;
    };
    static void ConnectUpnpHooks(UpnpHooks* hooks);

    static constexpr unsigned kInputs = 6;
    static constexpr unsigned kOutputs = 3;
    static constexpr unsigned kBlendSteps = 16;
    static const char* const blend_values_[kBlendSteps];

    // Loads every setting from the manager's main configuration and writes
    // the power register; the configuration and the PRU interface must exist.
    PreampSetting();
    ~PreampSetting() = default;
    PreampSetting(const PreampSetting&) = delete;
    PreampSetting& operator=(const PreampSetting&) = delete;

    // Lock order: the main configuration's lock, then `mutex`. Hold it
    // through Common::ScopedLock; the arguments are the caller's place, which
    // the locks record as their holder's.
    void Lock(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
              int line = __builtin_LINE()) override;
    void Unlock() override;
    // Throws unless the calling thread holds the settings lock.
    void AssertHeld(const char* function = __builtin_FUNCTION()) const { mutex.AssertHeld(function); }
    // The manager's main configuration, whose lock Lock() takes first;
    // throws without one.
    static Common::SimpleConfig& MainConfig();

    // Plain accessors: callers hold the lock.
    int GetBalance() const { return balance; }
    int GetBlend() const { return blend; }
    int GetMasterVolume() const { return master_volume; }
    int GetDefaultVolume() const { return default_volume; }
    int GetMaxVolume() const { return max_volume; }
    int GetVolumeScale() const { return volume_scale; }
    int GetSoftLevel() const { return soft_level; }
    VolumeResolution::VolumeResolution_e GetVolumeResolution() const { return volume_resolution; }
    VolumeResolution::VolumeResolution_e GetInputResolution() const { return input_resolution; }
    VolumeResolution::VolumeResolution_e GetOutputResolution() const { return output_resolution; }
    VolumeResolution::VolumeResolution_e GetSoftResolution() const { return soft_resolution; }
    bool GetMute() const { return mute; }
    bool GetSoft() const { return soft; }
    bool GetAuxMute() const { return aux_mute; }
    bool GetPolarity() const { return polarity; }
    bool GetPolarityRight() const { return polarity_right; }
    bool GetPolarityAux() const { return polarity_aux; }
    bool GetAuxFollowsMain() const { return aux_follows_main; }
    bool GetPowerOn() const { return power_on; }
    bool GetLanChange() const { return lan_change; }
    bool GetAuxDisabled() const { return aux_disabled; }
    bool GetInputDisabled() const { return input_disabled; }
    bool GetStandby() const { return standby; }
    unsigned GetCurrentInput() const { return current_input; }
    unsigned GetCurrentAux() const { return current_aux; }
    int GetDisplayBrightness() const { return display_brightness; }
    unsigned GetConfigTimer() const { return config_timer; }
    std::string GetMAC() const { return mac; }
    std::string GetUUID() const { return uuid; }
    // Slots outside 0..5 (0..2) are refused with an error line and give a
    // default record.
    amp::InputDevice GetInputDevice(unsigned i) const;
    amp::OutputDevice GetOutputDevice(unsigned i) const;

    VolumeLimit GetVolumeLimits() const { return volume_limits; }
    VolumeLimit GetInputLimits() const { return input_limits; }
    VolumeLimit GetOutputLimits() const { return output_limits; }
    VolumeLimit GetSoftLimits() const { return soft_limits; }
    VolumeLimit GetBalanceLimits() const { return balance_limits; }
    VolumeLimit GetInputBalanceLimits() const { return input_balance_limits; }
    VolumeLimit GetBlendLimits() const { return blend_limits; }
    void SetVolumeLimits(int first, int second) { volume_limits = VolumeLimit(first, second); }
    void SetInputLimits(int first, int second) { input_limits = VolumeLimit(first, second); }
    void SetOutputLimits(int first, int second) { output_limits = VolumeLimit(first, second); }
    void SetSoftLimits(int first, int second) { soft_limits = VolumeLimit(first, second); }
    void SetBalanceLimits(int first, int second) { balance_limits = VolumeLimit(first, second); }
    void SetInputBalanceLimits(int first, int second) { input_balance_limits = VolumeLimit(first, second); }
    void SetBlendLimits(int first, int second) { blend_limits = VolumeLimit(first, second); }

    // Simple setters.
    void SetDefaultVolume(int v);
    void SetVolumeScale(int v);
    void SetMAC(std::string text) { mac = text; }
    void SetUUID(std::string text) { uuid = text; }
    void SetPowerOn(bool on);
    void SetLanChange(bool on);
    void SetWakeOnLan(bool) {}
    bool GetWakeOnLan() const { return false; }
    void SetRoom(std::string name);
    void SetConfigTimer();

    // Forwarders to the manager's UPnP subsystem, under its lock (UpnpHooks).
    // The maps are replaced by copies of the room table (device UUID to
    // entry) and of the known amplifiers.
    std::string GetRoom();
    void GetRoomDevices(RoomDevices& devices);
    void GetAmplifiers(Amplifiers& amplifiers);
    std::string GetMostRecentError();
    void ClearMostRecentError();

    void SetRemoteAddress(unsigned char address);
    unsigned char GetRemoteAddress();
    std::string GetIPAddress();

    // Setters with rules: each logs, applies its rules, recomputes the words
    // and stamps as the rule table says.
    void SetMute(bool on);
    void SetSoft(bool on);
    void SetSoftLevel(int v);
    void SetMasterVolume(int v);
    void SetMaxVolume(int v);
    void SetVolumeResolution(VolumeResolution::VolumeResolution_e r);
    void SetBalance(int v);
    void SetBlend(int v);
    void SetPolarity(bool on);
    void SetPolarityRight(bool on);
    void SetPolarityAux(bool on);
    void SetInputDisabled(bool on);
    void SetAuxDisabled(bool on);
    void SetAuxMute(bool on);
    void SetCurrentInput(unsigned i);
    void SetCurrentAux(unsigned a);
    void SetAuxFollowsMain(bool on);
    void SetInputDevice(unsigned index, std::string name, int trim, int balance, bool polarity,
                        bool theater_mode, bool recordable);
    void SetOutputDevice(std::string name, unsigned index, int volume, bool mute, bool polarity,
                         bool polarity_temp);
    void EnforceTheater();
    void EnforceRecordable();
    void EnforceAuxFollowsMain();
    void SetStandby(bool on);
    void SetDisplayBrightness(int percent);
    void ResetInputNames();
    void ResetOutputNames();

    // Texts shown by the user interface.
    std::string GetMasterVolumeString();
    std::string BalanceString(int b, VolumeLimit limits);
    std::string GetBalanceString(int b);
    std::string GetInputBalanceString(int b);
    std::string GetBlendString(int i);
    int ScaleMasterVolume(int v) const { return HeldToInt(int64_t(v) + 10 * int64_t(volume_scale)); }
    int DescaleMasterVolume(int v) const { return HeldToInt(int64_t(v) - 10 * int64_t(volume_scale)); }
    // A sum of 32-bit levels, held at the int range instead of wrapping
    // (a wrapped sum turns the quietest level into the loudest).
    static int HeldToInt(int64_t level) {
        return static_cast<int>(std::min<int64_t>(std::max<int64_t>(level, INT32_MIN), INT32_MAX));
    }

    // Persistence in the main configuration.
    void SaveSettings();
    void RestoreFactoryDefaults();

    // Audio-box power with the PRU's attenuator sequences around it.
    void SetAudioBoxPower(bool on);

    // Update check against the update server.
    bool CheckForUpdates();
    std::string GetInternetUpdateVersion() const { return updates.InternetUpdateVersion(); }

    // Installs the update found by the check or on a USB stick, on threads of
    // its own; the progress getters read what those threads publish.
    void InstallUpdate();
    bool GetUpdateInProgress() const { return updates.InProgress(); }
    int GetUpdatePercent() const { return updates.Percent(); }
    std::string GetUpdateStatus() const { return updates.Status(); }

    // Whether an update waits for the listener's yes.
    bool GetUpdateReady() const { return updates.UpdateReady(); }

    // The update state: USB sticks, versions found, change log, progress.
    // Written by the USB scans and the updater; the caller holds the lock.
    amp::UpdateState& Updates() { return updates; }
    const amp::UpdateState& Updates() const { return updates; }

    // An update getter as the script and Python call it: they read these
    // values without a lock bracket of their own, so the read takes the
    // settings lock itself. C++ callers hold the lock and call the getter,
    // which checks.
    template <auto Get>
    auto ReadLocked() {
        Common::ScopedLock lock(*this);
        return (this->*Get)();
    }

    // The settings that the slow-SPI words depend on, for
    // PruInterface::CalculateSlowSpi. The caller holds the lock.
    SlowSpiSettings SlowSpiSnapshot() const override;

private:
    // The persistence's key table (settingspersistence.cpp): one row per key
    // of the main configuration, for the load, SaveSettings and
    // RestoreFactoryDefaults.
    struct Key;
    static const Key kKeys[];
    // Reads every key of the table from the main configuration, held locked
    // by the caller (the constructor).
    void LoadSettings();

    // The manager's PRU interface, null before it exists.
    static PruInterface* ManagedPru();
    // Hands the settings to the PRU writer (PruInterface::CalculateSlowSpi);
    // without a PRU interface there is nothing to write to.
    static void Recompute(bool force);

    // Copy of the input record of slot `current_input`; a default record
    // when the slot is out of range.
    amp::InputDevice CurrentInputRecord() const;
    bool IsTheaterInput() const;

    amp::TimedPThreadMutex mutex;
    amp::UpdateState updates{mutex};  // guarded by mutex (it checks)
    int balance = 0;                  // guarded by mutex
    int blend = 0;                    // guarded by mutex
    int master_volume = -200;         // guarded by mutex
    bool mute = false;                // guarded by mutex
    int soft_level = -200;            // guarded by mutex
    bool soft = false;                // guarded by mutex
    bool aux_mute = false;            // guarded by mutex
    bool polarity = false;            // guarded by mutex
    bool polarity_right = false;      // guarded by mutex
    bool polarity_aux = false;        // guarded by mutex
    int max_volume = 0;               // guarded by mutex
    int default_volume = -500;        // guarded by mutex
    int volume_scale = 0;             // guarded by mutex; whole dB
    VolumeResolution::VolumeResolution_e volume_resolution = VolumeResolution::RES_0_1;  // guarded by mutex
    VolumeResolution::VolumeResolution_e input_resolution = VolumeResolution::RES_0_1;   // guarded by mutex
    VolumeResolution::VolumeResolution_e output_resolution = VolumeResolution::RES_0_5;  // guarded by mutex
    VolumeResolution::VolumeResolution_e soft_resolution = VolumeResolution::RES_1_0;    // guarded by mutex
    VolumeLimit volume_limits{-1001, 0};                                                 // guarded by mutex
    VolumeLimit input_limits{-250, 0};                                                   // guarded by mutex
    VolumeLimit output_limits{-1000, 60};                                                // guarded by mutex
    VolumeLimit soft_limits{-800, -60};                                                  // guarded by mutex
    VolumeLimit balance_limits{-201, 201};                                               // guarded by mutex
    VolumeLimit input_balance_limits{-120, 120};                                         // guarded by mutex
    VolumeLimit blend_limits{0, 15};                                                     // guarded by mutex
    bool power_on = true;                                                                // guarded by mutex
    bool lan_change = false;                                                             // guarded by mutex
    uint32_t current_input = 0;                                                          // guarded by mutex
    bool input_disabled = false;                                                         // guarded by mutex
    uint32_t current_aux = 0;                                                            // guarded by mutex
    bool aux_disabled = false;                                                           // guarded by mutex
    bool aux_follows_main = false;                                                       // guarded by mutex
    amp::InputDevice inputs[kInputs];                                                    // guarded by mutex
    amp::OutputDevice outputs[kOutputs];                                                 // guarded by mutex
    std::string mac;                                                                     // guarded by mutex
    std::string uuid;                                                                    // guarded by mutex
    int display_brightness = 100;  // guarded by mutex; percent
    bool standby = false;          // guarded by mutex
    uint32_t config_timer = 0;     // guarded by mutex; SDL ticks of the last change
};
