// Starting values, loading, saving and the factory reset of the settings model.
#include "preamp/control/preampsetting.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "preamp/core/ampsubsystemmanager.h"
#include "tests/preamp/control/settingsrig.h"
#include "tests/support/logcapture.h"

namespace {

using qtest::SettingsRig;

constexpr uint32_t kSelectorInput0Aux0 = 0x2403;  // input slot 0, aux slot 0, blend 0

TEST(PreampSettingModel, StartingValuesFromAnEmptyConfiguration) {
    SettingsRig rig;
    // With an empty configuration the master volume takes the default volume's value.
    PreampSetting& s = rig.Make();

    EXPECT_EQ(s.GetMasterVolume(), -500);  // the default volume -500 takes effect
    EXPECT_EQ(s.GetDefaultVolume(), -500);
    EXPECT_EQ(s.GetBalance(), 0);
    EXPECT_EQ(s.GetBlend(), 0);
    EXPECT_EQ(s.GetMaxVolume(), 0);
    EXPECT_EQ(s.GetVolumeScale(), 0);
    EXPECT_EQ(s.GetSoftLevel(), -200);
    EXPECT_EQ(s.GetVolumeResolution(), VolumeResolution::RES_0_1);
    EXPECT_EQ(s.GetInputResolution(), VolumeResolution::RES_0_1);
    EXPECT_EQ(s.GetOutputResolution(), VolumeResolution::RES_0_5);
    EXPECT_EQ(s.GetSoftResolution(), VolumeResolution::RES_1_0);
    EXPECT_EQ(s.GetDisplayBrightness(), 100);
    EXPECT_EQ(s.GetRemoteAddress(), 2);
    EXPECT_TRUE(s.GetPowerOn());
    for (bool flag : {s.GetMute(), s.GetSoft(), s.GetAuxMute(), s.GetPolarity(), s.GetPolarityRight(),
                      s.GetPolarityAux(), s.GetAuxFollowsMain(), s.GetAuxDisabled(),
                      s.GetInputDisabled(), s.GetStandby(), s.GetLanChange(), qtest::LockedUpdates(s).update_ready})
        EXPECT_FALSE(flag);
    EXPECT_EQ(s.GetCurrentInput(), 0u);
    EXPECT_EQ(s.GetCurrentAux(), 0u);
    EXPECT_EQ(s.GetConfigTimer(), 0u) << "loading stamps nothing";

    for (unsigned i = 0; i < 6; ++i) {
        amp::InputDevice in = s.GetInputDevice(i);
        EXPECT_EQ(in.name, "Input " + std::to_string(i + 1));
        EXPECT_EQ(in.index, i);
        EXPECT_EQ(in.trim, 0);
        EXPECT_FALSE(in.polarity || in.theater_mode || in.recordable);
    }
    for (unsigned o = 0; o < 3; ++o) {
        amp::OutputDevice out = s.GetOutputDevice(o);
        EXPECT_EQ(out.name, "Output " + std::to_string(o + 1));
        EXPECT_FALSE(out.mute || out.polarity || out.polarity_temp);
    }
    // A default-constructed InputDevice has index 0xFFFFFFFF, the same value returned for a slot
    // out of range.
    EXPECT_EQ(amp::InputDevice().index, 0xFFFFFFFFu);

    const std::pair<VolumeLimit, VolumeLimit> limits[] = {
        {s.GetVolumeLimits(), {-1001, 0}},     {s.GetInputLimits(), {-250, 0}},
        {s.GetOutputLimits(), {-1000, 60}},    {s.GetSoftLimits(), {-800, -60}},
        {s.GetBalanceLimits(), {-201, 201}},   {s.GetInputBalanceLimits(), {-120, 120}},
        {s.GetBlendLimits(), {0, 15}},
    };
    for (const auto& l : limits) EXPECT_EQ(l.first, l.second);

    // Construction writes the power register and nothing to the PRU.
    EXPECT_EQ(rig.PowerRegisterBytes(), std::vector<int>({0x20}));
    EXPECT_TRUE(rig.SettledWrites().empty());
}

TEST(PreampSettingModel, RecordsAreCopiesAndLimitSettersOnlyStore) {
    SettingsRig rig;
    PreampSetting& s = rig.Make();
    // GetInputDevice returns a copy, so changing it leaves the stored name unchanged.
    amp::InputDevice in = s.GetInputDevice(2);
    in.name = "changed";
    EXPECT_EQ(s.GetInputDevice(2).name, "Input 3");

    // Setting limits does not clamp the current master volume, which stays at -500 although the
    // new top is -300.
    s.SetVolumeLimits(-1001, -300);
    EXPECT_EQ(s.GetVolumeLimits(), VolumeLimit(-1001, -300));
    EXPECT_EQ(s.GetMasterVolume(), -500);
    s.SetWakeOnLan(true);
    // GetWakeOnLan still reads false after SetWakeOnLan(true).
    EXPECT_FALSE(s.GetWakeOnLan());
    // Slots outside the unit's inputs and outputs are refused, not read past.
    EXPECT_EQ(s.GetInputDevice(6).index, 0xFFFFFFFFu);
    EXPECT_EQ(s.GetOutputDevice(3).name, "");
    EXPECT_EQ(s.GetBlendString(16), "");
}

// As the cases trace it, a default volume above -500 keeps the loaded master volume, or -200 when
// none is given. A default of -500 or lower replaces the master volume with the default.
TEST(PreampSettingModel, LoadsTheMasterVolumeOnlyAboveTheDefaultVolumeRule) {
    const struct {
        const char* config;
        int master;
    } cases[] = {
        {"default_volume -400\nmaster_volume -300\n", -300},
        {"default_volume -600\nmaster_volume -300\n", -600},
        {"default_volume -500\nmaster_volume -300\n", -500},
        {"default_volume -490\n", -200},
    };
    for (const auto& c : cases) {
        SettingsRig rig(c.config);
        EXPECT_EQ(rig.Make().GetMasterVolume(), c.master) << c.config;
    }
}

TEST(PreampSettingModel, RemoteAddressKeepsItsLowEightBits) {
    // 300 masked to its low eight bits is 44 (300 minus 256), and 44 is also what is saved.
    SettingsRig rig("remote_address 300\n");
    PreampSetting& s = rig.Make();
    EXPECT_EQ(s.GetRemoteAddress(), 44);
    s.SaveSettings();
    EXPECT_NE(rig.ConfigText().find("remote_address 44\n"), std::string::npos);
}

// Slots and the blend index from the file become array indexes and selector
// word bits: a bad one falls back to its default and is logged.
TEST(PreampSettingModel, OutOfRangeValuesFromTheFileFallBackToDefaults) {
    const struct {
        const char* config;
        const char* logged;
    } cases[] = {
        {"current_input 9\n", "Config value current_input 9 is out of range 0..5, using 0"},
        {"current_input -1\n", "Config value current_input -1 is out of range 0..5, using 0"},
        {"current_aux 6\n", "Config value current_aux 6 is out of range 0..5, using 0"},
        {"current_aux 4294967295\n", nullptr},
        {"current_input abc\n", nullptr},
        {"blend 16\n", "Config value blend 16 is out of range 0..15, using 0"},
        {"blend -3\n", "Config value blend -3 is out of range 0..15, using 0"},
        {"volume_resolution 7\n", "Config value volume_resolution 7 is not 1, 5 or 10, using 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        qtest::LogCapture log;
        SettingsRig rig(c.config);
        PreampSetting& s = rig.Make();
        EXPECT_EQ(s.GetCurrentInput(), 0u);
        EXPECT_EQ(s.GetCurrentAux(), 0u);
        EXPECT_EQ(s.GetBlend(), 0);
        EXPECT_EQ(s.GetVolumeResolution(), VolumeResolution::RES_0_1);
        if (c.logged) {
            EXPECT_TRUE(log.Contains(c.logged));
        }
        // A setter run under the lock makes the settings recompute and send their words, so
        // SettledWords has a selector word to compare.
        s.Lock();
        s.SetPolarity(false);  // any recompute
        s.Unlock();
        qtest::RegisterWords words = rig.SettledWords();
        EXPECT_EQ(words[SLOW_SPI_SELECTOR].first, kSelectorInput0Aux0);
        EXPECT_EQ(words[SLOW_SPI_SELECTOR].second, kSelectorInput0Aux0);
    }
}

// A level from the file loads as it stands, however extreme: the words sum
// the levels in 64 bits and clamp, so a level far below reaches the hardware
// as the quietest word (-100 dB), never as a louder default.
TEST(PreampSettingModel, ExtremeLevelsFromTheFileLoadAsTheyStand) {
    const struct {
        const char* key;
        int (*read)(PreampSetting&);
    } keys[] = {
        {"balance", [](PreampSetting& s) { return s.GetBalance(); }},
        {"default_volume", [](PreampSetting& s) { return s.GetDefaultVolume(); }},
        {"master_volume", [](PreampSetting& s) { return s.GetMasterVolume(); }},
        {"max_volume", [](PreampSetting& s) { return s.GetMaxVolume(); }},
        {"volume_scale", [](PreampSetting& s) { return s.GetVolumeScale(); }},
        {"soft_level", [](PreampSetting& s) { return s.GetSoftLevel(); }},
        {"input_3_trim", [](PreampSetting& s) { return s.GetInputDevice(2).trim; }},
        {"input_6_balance", [](PreampSetting& s) { return s.GetInputDevice(5).balance; }},
        {"output_2_volume", [](PreampSetting& s) { return s.GetOutputDevice(1).volume; }},
    };
    for (const auto& k : keys) {
        // Every key must keep INT32_MIN, INT32_MAX and the other two values unchanged, and none of
        // them may log an out-of-range message.
        for (int value : {INT32_MIN, INT32_MAX, -10001, 100000}) {
            const std::string line = std::string(k.key) + " " + std::to_string(value);
            SCOPED_TRACE(line);
            qtest::LogCapture log;
            // The default-volume rule would otherwise set the master volume.
            SettingsRig rig(line +
                            (k.key == std::string("default_volume") ? "\n" : "\ndefault_volume -400\n"));
            EXPECT_EQ(k.read(rig.Make()), value);
            EXPECT_FALSE(log.Contains("out of range"));
        }
    }

    // Each case is loaded with default_volume -400 so that its master volume stands. The first two
    // cases show that a trim of INT32_MIN and one of -10001 clamp to the same word.
    const struct {
        const char* config;
        uint32_t output1Left, output2Right;
    } words[] = {
        {"master_volume -1\ninput_1_trim -2147483648\n", 0x004D, 0x004D},
        {"master_volume -200\ninput_1_trim -10001\n", 0x004D, 0x004D},
        {"master_volume -1\noutput_2_volume -100000\n", 0x1001, 0x004D},
        {"master_volume -200\ninput_1_balance -2147483648\n", 0x0051, 0x004D},
        // Far above: held at the volume limit's cap (full level), as the sum gives.
        {"master_volume -200\ninput_1_trim 2147483647\n", 0x0001, 0x0001},
    };
    for (const auto& w : words) {
        SCOPED_TRACE(w.config);
        SettingsRig rig(std::string("default_volume -400\n") + w.config);
        PreampSetting& s = rig.Make();
        s.Lock();
        s.SetPolarity(false);  // any recompute
        s.Unlock();
        qtest::RegisterWords settled = rig.SettledWords();
        EXPECT_EQ(settled[SLOW_SPI_OUTPUT_1].first, w.output1Left);
        EXPECT_EQ(settled[SLOW_SPI_OUTPUT_2].second, w.output2Right);
    }
}

// Keys in the configuration's own (sorted) order.
const char* const kFactoryFile =
    "aux_disabled false\n"
    "aux_follows_main false\n"
    "balance 0\n"
    "blend 0\n"
    "current_aux 0\n"
    "current_input 0\n"
    "default_volume -490\n"
    "display_brightness 100\n"
    "input_1_balance 0\n"
    "input_1_name Input 1\n"
    "input_1_polarity false\n"
    "input_1_recordable false\n"
    "input_1_theater_mode false\n"
    "input_1_trim 0\n"
    "input_2_balance 0\n"
    "input_2_name Input 2\n"
    "input_2_polarity false\n"
    "input_2_recordable false\n"
    "input_2_theater_mode false\n"
    "input_2_trim 0\n"
    "input_3_balance 0\n"
    "input_3_name Input 3\n"
    "input_3_polarity false\n"
    "input_3_recordable false\n"
    "input_3_theater_mode false\n"
    "input_3_trim 0\n"
    "input_4_balance 0\n"
    "input_4_name Input 4\n"
    "input_4_polarity false\n"
    "input_4_recordable false\n"
    "input_4_theater_mode false\n"
    "input_4_trim 0\n"
    "input_5_balance 0\n"
    "input_5_name Input 5\n"
    "input_5_polarity false\n"
    "input_5_recordable false\n"
    "input_5_theater_mode false\n"
    "input_5_trim 0\n"
    "input_6_balance 0\n"
    "input_6_name Input 6\n"
    "input_6_polarity false\n"
    "input_6_recordable false\n"
    "input_6_theater_mode false\n"
    "input_6_trim 0\n"
    "input_disabled 0\n"
    "master_volume -1001\n"
    "max_volume 0\n"
    "output_1_name Output 1\n"
    "output_1_polarity false\n"
    "output_1_volume 0\n"
    "output_2_name Output 2\n"
    "output_2_polarity false\n"
    "output_2_volume 0\n"
    "output_3_name Output 3\n"
    "output_3_polarity false\n"
    "output_3_volume 0\n"
    "polarity false\n"
    "polarity_aux false\n"
    "polarity_right false\n"
    "remote_address 2\n"
    "soft_level -200\n"
    "volume_resolution 5\n"
    "volume_scale 0\n";

TEST(PreampSettingPersistence, FactoryResetSavesTheFactoryText) {
    // The starting configuration differs from the factory text in several keys, so a save that
    // still wrote loaded values would fail the final comparison.
    SettingsRig rig("master_volume -300\ndefault_volume -400\nbalance 30\ninput_2_name Tuner\n");
    PreampSetting& s = rig.Make();
    const std::string before = rig.ConfigText();
    s.Lock();
    s.SetMute(false);
    s.RestoreFactoryDefaults();
    s.Unlock();

    // The factory master volume is -1001, which reads as INF.
    EXPECT_EQ(s.GetMasterVolumeString(), "INF");
    EXPECT_EQ(s.GetDefaultVolume(), -490);
    EXPECT_EQ(s.GetVolumeResolution(), VolumeResolution::RES_0_5);
    EXPECT_EQ(s.GetInputDevice(1).name, "Input 2");
    EXPECT_NE(s.GetConfigTimer(), 0u) << "the reset stamps, so the script saves it";
    EXPECT_EQ(rig.ConfigText(), before) << "the reset itself does not save";
    // Master -1001 switches every output off.
    qtest::RegisterWords words = rig.SettledWords();
    EXPECT_EQ(words[SLOW_SPI_OUTPUT_1], std::make_pair(0x1FFDu, 0x1FFDu));
    EXPECT_EQ(words[SLOW_SPI_OUTPUT_3], std::make_pair(0x3FDu, 0x3FDu));

    s.Lock();
    s.SaveSettings();
    s.Unlock();
    // Only an explicit SaveSettings writes the reset values, producing exactly the factory text.
    EXPECT_EQ(rig.ConfigText(), kFactoryFile);
}

// The words of a pass reach a PRU that acknowledges slowly (a loaded host)
// one by one, far apart: the rig still waits for all of them.
TEST(PreampSettingModel, EveryWordOfAPassIsSeenThoughThePruAcknowledgesSlowly) {
    SettingsRig rig("default_volume -400\nmaster_volume -300\n");
    // Each word is acknowledged 250 ms late, yet all four registers, 0 to 3, arrive once each and
    // in order.
    rig.pru.SetAckDelay(std::chrono::milliseconds(250));
    PreampSetting& s = rig.Make();
    s.Lock();
    s.SetPolarity(false);  // the first words: every register
    s.Unlock();
    std::vector<uint32_t> registers;
    for (const qsim::PruWrite& w : rig.SettledWrites()) registers.push_back(w.reg);
    EXPECT_EQ(registers, (std::vector<uint32_t>{0, 1, 2, 3}));
}

TEST(PreampSettingPersistence, EveryPersistedValueSurvivesASaveAndAReload) {
    SettingsRig rig;
    PreampSetting& s = rig.Make();
    s.Lock();
    // Every persisted value is set away from its default, so that a reload falling back to a
    // default would be noticed.
    s.SetMaxVolume(-20);
    s.SetDefaultVolume(-450);
    s.SetMasterVolume(-321);
    s.SetBalance(-15);
    s.SetBlend(7);
    s.SetVolumeScale(12);
    s.SetPolarity(true);
    s.SetPolarityRight(true);
    s.SetPolarityAux(true);
    s.SetCurrentInput(4);
    s.SetInputDisabled(true);
    s.SetCurrentAux(2);
    s.SetAuxDisabled(true);
    s.SetDisplayBrightness(40);
    s.SetRemoteAddress(6);
    s.SetSoftLevel(-150);
    s.SetVolumeResolution(VolumeResolution::RES_1_0);  // also: master -1000, balance 0
    // Changing the resolution reset the master volume and balance, so they are set again before
    // saving.
    s.SetMasterVolume(-321);
    s.SetBalance(-15);
    s.SetInputDevice(1, "Tuner A", -30, 12, true, false, true);
    s.SetInputDevice(5, "Home Cinema", 0, 0, false, true, false);
    // SetOutputDevice takes the slot as its second argument; here slots 0 and 2 are set.
    s.SetOutputDevice("Main Out", 0, -60, false, true, true);
    s.SetOutputDevice("Sub", 2, 40, true, false, false);
    s.SetMute(true);
    s.SetSoft(false);
    s.SaveSettings();
    s.Unlock();

    rig.ReloadConfig();
    PreampSetting& r = rig.Make();
    EXPECT_EQ(r.GetMasterVolume(), -321);
    EXPECT_EQ(r.GetDefaultVolume(), -450);
    EXPECT_EQ(r.GetMaxVolume(), -20);
    EXPECT_EQ(r.GetBalance(), -15);
    EXPECT_EQ(r.GetBlend(), 7);
    EXPECT_EQ(r.GetVolumeScale(), 12);
    EXPECT_TRUE(r.GetPolarity());
    EXPECT_TRUE(r.GetPolarityRight());
    EXPECT_TRUE(r.GetPolarityAux());
    EXPECT_EQ(r.GetCurrentInput(), 4u);
    EXPECT_TRUE(r.GetInputDisabled());
    EXPECT_EQ(r.GetCurrentAux(), 2u);
    EXPECT_TRUE(r.GetAuxDisabled());
    EXPECT_EQ(r.GetDisplayBrightness(), 40);
    EXPECT_EQ(r.GetRemoteAddress(), 6);
    EXPECT_EQ(r.GetSoftLevel(), -150);
    EXPECT_EQ(r.GetVolumeResolution(), VolumeResolution::RES_1_0);
    amp::InputDevice tuner = r.GetInputDevice(1);
    EXPECT_EQ(tuner.name, "Tuner A");
    EXPECT_EQ(tuner.index, 1u);
    EXPECT_EQ(tuner.trim, -30);
    EXPECT_EQ(tuner.balance, 12);
    EXPECT_TRUE(tuner.polarity);
    EXPECT_TRUE(tuner.recordable);
    EXPECT_TRUE(r.GetInputDevice(5).theater_mode);
    EXPECT_EQ(r.GetInputDevice(5).name, "Home Cinema");
    amp::OutputDevice main = r.GetOutputDevice(0);
    EXPECT_EQ(main.name, "Main Out");
    EXPECT_EQ(main.volume, -60);
    EXPECT_TRUE(main.polarity);
    EXPECT_FALSE(main.polarity_temp) << "never persisted";
    amp::OutputDevice sub = r.GetOutputDevice(2);
    EXPECT_EQ(sub.volume, 40);
    EXPECT_FALSE(sub.mute) << "never persisted";
    // Mute is not persisted, so it reads false after the reload although it was set before the
    // save.
    EXPECT_FALSE(r.GetMute());

    const std::string text = rig.ConfigText();
    // The saved file writes input_disabled as 1 but polarity flags as true, as the factory text
    // also shows.
    EXPECT_NE(text.find("input_disabled 1\n"), std::string::npos);
    EXPECT_NE(text.find("output_1_polarity true\n"), std::string::npos);
    EXPECT_NE(text.find("input_2_name Tuner A\n"), std::string::npos);
}

TEST(PreampSettingModel, LockTakesTheConfigurationFirstAndReleasesBoth) {
    SettingsRig rig;
    PreampSetting& s = rig.Make();
    // Lock can be taken twice on one thread, and each Lock needs its own Unlock.
    s.Lock();
    s.Lock();  // recursive
    s.Unlock();
    s.Unlock();
    // Both are free again: another thread gets the configuration's lock.
    bool got = false;
    // If either lock were still held, this thread would block on the configuration's lock and
    // join() would hang.
    std::thread other([&] {
        amp::AmpSubsystemManager::Instance()->config->Lock();
        got = true;
        amp::AmpSubsystemManager::Instance()->config->Unlock();
    });
    other.join();
    EXPECT_TRUE(got);
}

}  // namespace
