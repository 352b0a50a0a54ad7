// The Python module libcorvina: the functions through which the Python
// application drives the library, and the enumerations it publishes.
#pragma once

#include <boost/shared_ptr.hpp>

#include <string>

namespace Common {
class SimpleConfig;
}
class PreampSetting;

namespace amp {

// Fault and status signals of the amplifier, for the Python application.
enum key_map {
    LEFT_INPUT_DC = 2,
    RIGHT_INPUT_DC = 3,
    LEFT_CLIPPING = 4,
    RIGHT_CLIPPING = 5,
    LEFT_OUTPUT_DC = 6,
    RIGHT_OUTPUT_DC = 7,
    LEFT_THERMAL_ERROR = 8,
    RIGHT_THERMAL_ERROR = 25,
    LEFT_POS_15VOLT_ERROR = 9,
    RIGHT_POS_15VOLT_ERROR = 10,
    LEFT_NEG_15VOLT_ERROR = 11,
    RIGHT_NEG_15VOLT_ERROR = 16,
    LEFT_POS_IV_ERROR = 17,
    RIGHT_POS_IV_ERROR = 18,
    LEFT_NEG_IV_ERROR = 19,
    RIGHT_NEG_IV_ERROR = 20,
    LEFT_POS_BRUTEVOLT_ERROR = 21,
    RIGHT_POS_BRUTEVOLT_ERROR = 22,
    LEFT_NEG_BRUTEVOLT_ERROR = 23,
    RIGHT_NEG_BRUTEVOLT_ERROR = 24,
    RIGHT_7461_PLUS1 = 30,
    RIGHT_7461_PLUS2 = 31,
    LEFT_7461_PLUS1 = 32,
    LEFT_7461_PLUS2 = 33,
    LEFT_MONO_PLUS = 34,
    RIGHT_MONO_PLUS = 35,
    TRIG_12V = 36,
    POWER_ON = 37,
    LEFT_7461_1 = 45,
    LEFT_7461_2 = 46,
    RIGHT_7461_1 = 38,
    RIGHT_7461_2 = 44,
    DIAG = 47
};

// GPIO lines of the relays and the mute lines.
enum gpio_map {
    RELAY_A = 65,
    RELAY_B = 27,
    RELAY_C = 46,
    RELAY_D = 47,
    RELAY_E = 26,
    RELAY_F = 23,
    RELAY_G = 44,
    RELAY_H = 45,
    LEFT_MUTE = 12,
    RIGHT_MUTE = 4
};

}  // namespace amp

// Module functions. Each reaches the subsystem manager through Instance(),
// which makes one on first use.
void SetupLogging(std::string program_name);      // the logger of the application
boost::shared_ptr<PreampSetting> GetPreampSetting();  // empty before CreateSubsystems
boost::shared_ptr<Common::SimpleConfig> GetSimpleConfig();
// Waits (bounded, interpreter lock released) for the Lua thread to end, then
// destroys the manager; throws when the Lua thread has not ended.
void CleanupSubsystems();
void CreateSubsystems();
// StartLuaThread with the interpreter lock released.
void StartLuaThreadPython();
[[noreturn]] void EmergencyShutdown();
void SetConfigFile(std::string path);

// Lock getters: wait for the object's timed lock with the interpreter lock
// released, and return the object locked for the calling thread.
boost::shared_ptr<Common::SimpleConfig> GetSimpleConfigLock();
void ReleaseSimpleConfigLock(boost::shared_ptr<Common::SimpleConfig> config);
boost::shared_ptr<PreampSetting> GetPreampSettingLockPython();
void ReleasePreampSettingLockPython(boost::shared_ptr<PreampSetting> setting);

// Starts the crash-log upload under the manager's UPnP subsystem's lock, with
// the interpreter lock released, and returns before the upload ends. Throws
// std::runtime_error before CreateSubsystems.
void uploadLogFiles();
