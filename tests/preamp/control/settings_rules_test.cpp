// The setters' rules, the words they reach the simulated PRU with, standby,
// display brightness and the shown texts.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <functional>

#include "preamp/control/preampsetting.h"
#include "tests/preamp/control/settingsrig.h"
#include "tests/support/logcapture.h"

namespace {

using qtest::SettingsRig;

// Register 1 words (no polarity, no trim, output volume 0) of a few levels.
constexpr uint32_t kOut1At200 = 0x0051;
// Each constant is the register 1 word expected with the master volume at minus the named level,
// in tenths of a dB (kOut1At300 for -300). kOut1Off is the word expected while the main output is
// muted; it equals the last word the power-up sequence leaves in register 1.
constexpr uint32_t kOut1At300 = 0x00F1;
constexpr uint32_t kOut1At400 = 0x0029;
constexpr uint32_t kOut1At500 = 0x0099;
constexpr uint32_t kOut1At1000 = 0x004D;
constexpr uint32_t kOut1Off = 0x1FFD;

// One row of the rule table: the config text the rig loads, the setter calls made under the lock,
// and the state and register words expected afterwards.
struct RuleCase {
    const char* name;
    const char* config;
    std::function<void(PreampSetting&)> act;
    // Tenths of a dB, the unit the texts test shows as -455 becoming "-45.5".
    int master;
    bool mute;
    bool soft;
    int balance;
    int blend;
    // Zero-based slot; config keys number inputs from 1, so input_4_recordable is slot 3.
    unsigned aux;
    bool auxDisabled;
    // Expected on both sides of register 0, since no setting here splits the selector by side.
    uint32_t selector;
    uint32_t out1;  // both sides of register 1
};

// Base config at -300, balance 30, blend 5. A default_volume of -490 is above -500, so an input
// change keeps -300, as the "default volume above -500" row checks.
const char* const kAt300 = "default_volume -490\nmaster_volume -300\nbalance 30\nblend 5\n";
// The base config plus theater mode on the third input, which is slot 2 for SetCurrentInput.
const char* const kTheater3 =
    "default_volume -490\nmaster_volume -300\nbalance 30\nblend 5\ninput_3_theater_mode true\n";

// Every row builds its own rig, so no setting or PRU write carries over from one row to the next.
TEST(PreampSettingRules, RuleTable) {
    const RuleCase cases[] = {
        {"raising the volume ends mute", kAt300,
         [](PreampSetting& s) { s.SetMute(true); s.SetMasterVolume(-200); },
         -200, false, false, 30, 5, 0, false, 0x24A7, kOut1At200},
        {"lowering the volume keeps mute", kAt300,
         [](PreampSetting& s) { s.SetMute(true); s.SetMasterVolume(-500); },
         -500, true, false, 30, 5, 0, false, 0x24A7, kOut1Off},
        {"soft mute lowers once", kAt300,
         [](PreampSetting& s) { s.SetSoft(true); s.SetSoft(true); },
         -500, false, true, 30, 5, 0, false, 0x24A7, kOut1At500},
        {"soft mute off restores", kAt300,
         [](PreampSetting& s) { s.SetSoft(true); s.SetSoft(false); },
         -300, false, false, 30, 5, 0, false, 0x24A7, kOut1At300},
        {"soft level moves the softened volume", kAt300,
         [](PreampSetting& s) { s.SetSoft(true); s.SetSoftLevel(-100); },
         -400, false, false, 30, 5, 0, false, 0x24A7, kOut1At400},
        {"mute first ends soft mute", kAt300,
         [](PreampSetting& s) { s.SetSoft(true); s.SetMute(true); },
         -300, true, false, 30, 5, 0, false, 0x24A7, kOut1Off},
        {"raising the volume ends soft mute", kAt300,
         [](PreampSetting& s) { s.SetSoft(true); s.SetMasterVolume(-400); },
         -400, false, false, 30, 5, 0, false, 0x24A7, kOut1At400},
        {"maximum refuses a higher level", kAt300,
         [](PreampSetting& s) { s.SetMaxVolume(-100); s.SetMasterVolume(-50); },
         -300, false, false, 30, 5, 0, false, 0x24A7, kOut1At300},
        {"a new maximum does not lower the volume", kAt300,
         [](PreampSetting& s) { s.SetMaxVolume(-400); },
         -300, false, false, 30, 5, 0, false, 0x24A7, kOut1At300},
        {"resolution change drops the volume and centres", kAt300,
         [](PreampSetting& s) { s.SetVolumeResolution(VolumeResolution::RES_1_0); },
         -1000, false, false, 0, 5, 0, false, 0x24A7, kOut1At1000},
        {"theater input enforces -200, balance and blend 0", kTheater3,
         [](PreampSetting& s) { s.SetCurrentInput(2); },
         -200, false, false, 0, 0, 0, false, 0x3403, kOut1At200},
        {"theater input holds -200", kTheater3,
         [](PreampSetting& s) { s.SetCurrentInput(2); s.SetMasterVolume(-600); s.SetBalance(-40); },
         -200, false, false, 0, 0, 0, false, 0x3403, kOut1At200},
        {"theater input leaves soft mute off", kTheater3,
         [](PreampSetting& s) { s.SetCurrentInput(2); s.SetSoft(true); },
         -200, false, false, 0, 0, 0, false, 0x3403, kOut1At200},
        {"theater input behind a low maximum", kTheater3,
         [](PreampSetting& s) { s.SetMaxVolume(-250); s.SetCurrentInput(2); },
         -300, false, false, 0, 0, 0, false, 0x3403, kOut1At300},
        {"theater input raising the level unmutes", kTheater3,
         [](PreampSetting& s) { s.SetMute(true); s.SetCurrentInput(2); },
         -200, false, false, 0, 0, 0, false, 0x3403, kOut1At200},
        {"default volume applies on input change",
         "default_volume -500\nbalance 30\nblend 5\n",
         [](PreampSetting& s) { s.SetMasterVolume(-300); s.SetCurrentInput(1); },
         -500, false, false, 30, 5, 0, false, 0x14A7, kOut1At500},
        {"default volume above -500 keeps the volume",
         "default_volume -490\nmaster_volume -300\nbalance 30\nblend 5\n",
         [](PreampSetting& s) { s.SetCurrentInput(1); },
         -300, false, false, 30, 5, 0, false, 0x14A7, kOut1At300},
        {"input change enables the input", kAt300,
         [](PreampSetting& s) { s.SetInputDisabled(true); s.SetCurrentInput(0); },
         -300, false, false, 30, 5, 0, false, 0x24A7, kOut1At300},
        {"recordable input with aux following main",
         "default_volume -490\nmaster_volume -300\nbalance 30\nblend 5\n"
         "input_4_recordable true\naux_follows_main true\n",
         [](PreampSetting& s) { s.SetCurrentInput(3); },
         -300, false, false, 30, 5, 3, false, 0x09A7, kOut1At300},
        {"recordable input carried by the aux switches it off",
         "default_volume -490\nmaster_volume -300\nbalance 30\nblend 5\n"
         "input_4_recordable true\ncurrent_aux 3\n",
         [](PreampSetting& s) { s.SetCurrentInput(3); },
         -300, false, false, 30, 5, 3, true, 0x08A7, kOut1At300},
        {"choosing the recordable input as aux switches it off",
         "default_volume -490\nmaster_volume -300\nbalance 30\nblend 5\n"
         "input_4_recordable true\ncurrent_input 3\n",
         [](PreampSetting& s) { s.SetCurrentAux(3); },
         -300, false, false, 30, 5, 3, true, 0x08A7, kOut1At300},
        {"aux follows main once switched on", kAt300,
         [](PreampSetting& s) { s.SetAuxDisabled(true); s.SetCurrentInput(5); s.SetAuxFollowsMain(true); },
         -300, false, false, 30, 5, 5, false, 0x1BA7, kOut1At300},
        {"a slot past the inputs is refused", kAt300,
         [](PreampSetting& s) { s.SetCurrentInput(6); s.SetCurrentAux(9); s.SetPolarity(false); },
         -300, false, false, 30, 5, 0, false, 0x24A7, kOut1At300},
        {"raising an output unmutes it", kAt300,
         [](PreampSetting& s) {
             // The "lowering an output" row makes this call alone and ends with register 1 at
             // kOut1Off. The second call raises the level back to 0, which must unmute the output
             // so register 1 returns to kOut1At300.
             s.SetOutputDevice("Output 1", 0, -100, true, false, false);
             s.SetOutputDevice("Output 1", 0, 0, true, false, false);
         },
         -300, false, false, 30, 5, 0, false, 0x24A7, kOut1At300},
        {"lowering an output keeps its mute", kAt300,
         [](PreampSetting& s) { s.SetOutputDevice("Output 1", 0, -100, true, false, false); },
         -300, false, false, 30, 5, 0, false, 0x24A7, kOut1Off},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsRig rig(c.config);
        PreampSetting& s = rig.Make();
        // Every test here calls the setters and the Get...String readers between Lock and Unlock.
        s.Lock();
        c.act(s);
        s.Unlock();
        EXPECT_EQ(s.GetMasterVolume(), c.master);
        EXPECT_EQ(s.GetMute(), c.mute);
        EXPECT_EQ(s.GetSoft(), c.soft);
        // Mute and soft mute must never both be on, whatever the row did.
        EXPECT_FALSE(s.GetMute() && s.GetSoft());
        EXPECT_EQ(s.GetBalance(), c.balance);
        EXPECT_EQ(s.GetBlend(), c.blend);
        EXPECT_EQ(s.GetCurrentAux(), c.aux);
        EXPECT_EQ(s.GetAuxDisabled(), c.auxDisabled);
        // Holds the last left and right word of each register once the writer has settled.
        qtest::RegisterWords words = rig.SettledWords();
        EXPECT_EQ(words[SLOW_SPI_SELECTOR], std::make_pair(c.selector, c.selector));
        // The balance of 30 attenuates the left side; compare the right.
        EXPECT_EQ(words[SLOW_SPI_OUTPUT_1].second, c.out1);
        // Only rows whose final balance is 0 can expect the left word to match, for example the
        // theater rows and the resolution change.
        if (c.balance == 0) {
            EXPECT_EQ(words[SLOW_SPI_OUTPUT_1].first, c.out1);
        }
    }
}

// Input slot 0 is the theater input here. With the maximum at -250, the theater rule's -200 is
// refused just like the explicit -50, so the volume stays at -300 while the balance rule still
// logs.
TEST(PreampSettingRules, RefusalAndRuleLogLines) {
    SettingsRig rig("default_volume -490\nmaster_volume -300\ninput_1_theater_mode true\nbalance 5\n");
    PreampSetting& s = rig.Make();
    qtest::LogCapture log;
    s.Lock();
    s.SetMaxVolume(-250);  // the theater rule's -200 is now refused
    s.SetMasterVolume(-50);
    s.SetCurrentInput(0);
    s.Unlock();
    EXPECT_TRUE(log.Contains("Max Volume: -250"));
    EXPECT_TRUE(log.Contains("Didn't set master volume, -200 is greater than max -250"));
    EXPECT_TRUE(log.Contains("Didn't set master volume, -50 is greater than max -250"));
    EXPECT_TRUE(log.Contains("EnforceTheater setting balance to 0 volume to -200 "));
    EXPECT_TRUE(log.Contains("SetCurrentInput: 0"));
    EXPECT_EQ(s.GetMasterVolume(), -300);
}

// The config timer marks a pending save. Mute and aux mute leave it at 0, while a polarity change
// sets it.
TEST(PreampSettingRules, StampMarksSavedChangesOnly) {
    SettingsRig rig;
    PreampSetting& s = rig.Make();
    s.Lock();
    s.SetMute(true);
    s.SetAuxMute(true);
    EXPECT_EQ(s.GetConfigTimer(), 0u) << "mute is never saved";
    s.SetPolarity(true);
    EXPECT_NE(s.GetConfigTimer(), 0u);
    s.Unlock();
}

TEST(PreampSettingStandby, EnteringPowersDownWithoutRecomputing) {
    SettingsRig rig("default_volume -490\nmaster_volume -300\n");
    PreampSetting& s = rig.Make();
    s.Lock();
    // Settling and clearing the writes of this first update means only the writes caused by
    // entering standby are examined below.
    s.SetPolarity(false);  // first words reach the PRU
    rig.SettledWrites();
    rig.pru.ClearWrites();
    s.SetStandby(true);
    s.Unlock();

    EXPECT_TRUE(s.GetStandby());
    EXPECT_EQ(rig.PowerRegisterBytes(), std::vector<int>({0x20, 0x88}));
    EXPECT_EQ(rig.GpioValue(), "1\n");
    std::vector<qsim::PruWrite> writes = rig.SettledWrites();
    // PowerDown only: switched-off words with bit 0 set, then clear.
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    for (const auto& w : writes) seen.push_back({w.reg, w.left});
    // Exactly the six power-down writes: no selector and no recomputed volume words follow them.
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint32_t>>{
                        {1, 0x1FFD}, {2, 0x3FD}, {3, 0x3FD}, {1, 0x1FFC}, {2, 0x3FC}, {3, 0x3FC}}));
    EXPECT_FALSE(qtest::Exists(rig.root / "wget.log")) << "no update check on the way down";
}

TEST(PreampSettingStandby, LeavingPowersUpChecksForUpdatesAndRewritesEveryRegister) {
    // The update check's arguments are recorded in wget.log under the rig root, which the test
    // reads after waking.
    SettingsRig rig("default_volume -500\nupdate_server http://127.0.0.1:9/\n");
    PreampSetting& s = rig.Make();
    s.Lock();
    s.SetMasterVolume(-300);
    rig.SettledWrites();
    s.SetStandby(true);
    rig.SettledWrites();
    rig.pru.ClearWrites();
    qtest::LogCapture log;
    s.SetStandby(false);
    s.Unlock();

    EXPECT_FALSE(s.GetStandby());
    // The config's default_volume of -500 is applied on wake, replacing the -300 set before
    // standby.
    EXPECT_EQ(s.GetMasterVolume(), -500) << "default-volume rule on wake";
    // Waking appends one more byte to the two that entering standby wrote.
    EXPECT_EQ(rig.PowerRegisterBytes(), std::vector<int>({0x20, 0x88, 0x20}));
    EXPECT_EQ(rig.GpioValue(), "0\n");
    EXPECT_EQ(qtest::ReadFile(rig.root / "wget.log"), "-qO-\n-T\n5\nhttp://127.0.0.1:9/amp/\n");
    EXPECT_TRUE(log.Contains("WakeUpRoom: no UPnP subsystem"));

    std::vector<qsim::PruWrite> writes = rig.SettledWrites();
    ASSERT_GE(writes.size(), 6u);
    std::vector<std::pair<uint32_t, uint32_t>> powerUp;
    // The first six writes are the power-up sequence, the mirror of the power-down order.
    for (size_t i = 0; i < 6; ++i) powerUp.push_back({writes[i].reg, writes[i].left});
    EXPECT_EQ(powerUp, (std::vector<std::pair<uint32_t, uint32_t>>{
                           {1, 0x1FFC}, {2, 0x3FC}, {3, 0x3FC}, {1, 0x1FFD}, {2, 0x3FD}, {3, 0x3FD}}));
    // The selector did not change, yet it is sent again: the rewrite is forced.
    std::vector<uint32_t> after;
    for (size_t i = 6; i < writes.size(); ++i) after.push_back(writes[i].reg);
    ASSERT_GE(after.size(), 4u);
    // The last four writes cover registers 0 to 3 in order. The selector is among them although it
    // is unchanged, so the rewrite after power-up is forced rather than a diff.
    EXPECT_EQ(std::vector<uint32_t>(after.end() - 4, after.end()), (std::vector<uint32_t>{0, 1, 2, 3}));
    // 0x99 is the same word as kOut1At500: register 3 carries the -500 master volume like register
    // 1.
    EXPECT_EQ(writes.back().left, 0x99u) << "output 3 at -50.0 dB";
    EXPECT_EQ(writes[writes.size() - 4].left, 0x2403u);
}

// Duty falls by 900 for each percent from 90000 at 0 %. For example, 33 gives 90000 - 29700 =
// 60300, and 75 gives 22500.
TEST(PreampSettingDisplay, BrightnessGoesToThePwmFile) {
    SettingsRig rig;
    PreampSetting& s = rig.Make();
    const std::string pwm = rig.Path("/sys/class/pwm/pwmchip1/pwm0/duty_cycle");
    // Loading the settings does not write the brightness; the first setter call does.
    EXPECT_FALSE(qtest::Exists(pwm)) << "loading does not apply the brightness";
    // Beyond 0..100 % the nearer end's duty; the value itself is kept as given.
    const std::pair<int, const char*> cases[] = {{100, "0"},     {0, "90000"},      {33, "60300"},
                                                 {75, "22500"},  {150, "0"},        {-20, "90000"},
                                                 {INT_MAX, "0"}, {INT_MIN, "90000"}};
    s.Lock();
    for (const auto& c : cases) {
        s.SetDisplayBrightness(c.first);
        EXPECT_EQ(qtest::ReadFile(pwm), c.second) << c.first;
        EXPECT_EQ(s.GetDisplayBrightness(), c.first);
    }
    s.Unlock();

    // Without the PWM file the value is still kept.
    SettingsRig bare;
    // With the PWM directory removed, the setter still keeps the value and stamps the config
    // timer.
    std::filesystem::remove_all(bare.Path("/sys/class/pwm"));
    PreampSetting& b = bare.Make();
    b.Lock();
    b.SetDisplayBrightness(20);
    b.Unlock();
    EXPECT_EQ(b.GetDisplayBrightness(), 20);
    EXPECT_NE(b.GetConfigTimer(), 0u);
}

TEST(PreampSettingTexts, ShownLevelsBalancesAndBlends) {
    SettingsRig rig("input_2_theater_mode true\n");
    PreampSetting& s = rig.Make();
    s.Lock();
    const struct {
        int master;
        int scale;
        const char* shown;
    } levels[] = {{-455, 0, "-45.5"}, {-5, 0, "-0.5"},     {0, 0, "0.0"},
                  {-1001, 0, "INF"},  {-1001, 20, "-80.1"}, {-800, -21, "INF"}};
    for (const auto& l : levels) {
        s.SetVolumeScale(l.scale);
        // Raising the maximum to 0 on every row keeps the maximum check from refusing the level
        // under test.
        s.SetMaxVolume(0);
        s.SetMasterVolume(l.master);
        EXPECT_EQ(s.GetMasterVolumeString(), l.shown) << l.master << " scale " << l.scale;
    }
    // The scale is still -21 from the last row, so scaling subtracts 210 and descaling adds it
    // back.
    EXPECT_EQ(s.ScaleMasterVolume(-300), -300 - 210);
    EXPECT_EQ(s.DescaleMasterVolume(-510), -300);

    // A positive balance attenuates the left side. Beyond ±200 the attenuated side reads as muted,
    // so 250 shows "L MUTED".
    const std::pair<int, const char*> balances[] = {
        {201, "L MUTED"}, {-201, "R MUTED"}, {250, "L MUTED"}, {0, "Center"},
        {25, "L -2.5"},   {-25, "R -2.5"},   {150, "L -15.0"}};
    for (const auto& b : balances) EXPECT_EQ(s.GetBalanceString(b.first), b.second) << b.first;
    // With a ±150 limit, 150 already reaches the muted end.
    EXPECT_EQ(s.BalanceString(150, VolumeLimit(-150, 150)), "L MUTED");
    // Input balance has no muted end: 250 is shown as an attenuation of 25.0.
    EXPECT_EQ(s.GetInputBalanceString(250), "L -25.0");
    EXPECT_EQ(s.GetInputBalanceString(-5), "R -0.5");
    // Blend 0 reads "Stereo" and 15 reads "Mono"; values in between show a number, so 7 shows
    // "-16".
    EXPECT_EQ(s.GetBlendString(0), "Stereo");
    EXPECT_EQ(s.GetBlendString(7), "-16");
    EXPECT_EQ(s.GetBlendString(15), "Mono");

    s.SetMute(true);
    EXPECT_EQ(s.GetMasterVolumeString(), "MUTED");
    s.SetMute(false);
    // Slot 1 is the theater input here. It shows "UNITY" for the volume and for any balance, while
    // its input balance of 0 still reads "Center".
    s.SetCurrentInput(1);
    EXPECT_EQ(s.GetMasterVolumeString(), "UNITY");
    EXPECT_EQ(s.GetBalanceString(201), "UNITY");
    EXPECT_EQ(s.GetInputBalanceString(0), "Center");
    s.Unlock();
}

}  // namespace
