// Settings to slow-SPI words: the selector and attenuator layouts.
#include <gtest/gtest.h>

#include <functional>
#include <iomanip>
#include <limits>
#include <sstream>

#include "preamp/control/pru.h"
#include "tests/support/logcapture.h"

namespace {

// One row is a change applied to Base() and the four words expected per side. Register 0 is the
// selector, and registers 1 to 3 are the volume words of outputs 0 to 2.
struct WordCase {
    const char* name;
    // Applied after Base(), so it only sets what the row is about.
    std::function<void(SlowSpiSettings&)> change;
    // Registers 0..3.
    uint32_t left[4];
    uint32_t right[4];
};

// Input slot 0, aux slot 0, blend 0, full level: selector 0x2403.
SlowSpiSettings Base() {
    // Levels are in tenths of a dB, so 0 is the full level, whose volume word is 0x0001.
    SlowSpiSettings s;
    s.master_volume = 0;
    return s;
}

// Formats the four words as fixed four-digit hex so a mismatch names the exact words. std::hex
// stays set across the loop, while setw is given again for each word.
std::string Hex(const uint32_t (&w)[4]) {
    std::ostringstream out;
    for (uint32_t v : w) out << " 0x" << std::hex << std::setw(4) << std::setfill('0') << v;
    return out.str();
}

// Bits 11..13 and bits 8..10 each hold 4, the reversed 3-bit code of slot 0 plus one. Bits 0 and 1
// are set, and blend 0 leaves bits 2..7 clear.
constexpr uint32_t kSel = 0x2403;
// Extremes used to check that summed levels saturate instead of wrapping.
constexpr int kLowest = std::numeric_limits<int>::min();
constexpr int kHighest = std::numeric_limits<int>::max();

// Worked through: -83 gives the coarse word 0x0021 plus a 0.3 dB fine step in bits 10..12 of
// register 1 only (reversed3[3] is 6, and 6 << 10 is 0x1800), which is why registers 2 and 3 lose
// the 0.3 dB. Balance and input balance add, so 120 + 30 reproduces balance 150's 0x01E1. Trim
// adds to the level, so -200 + 30 gives -17 dB, and -50 + 100 is capped to the full-level word.
// outputs[i] lands in register i + 1.
const WordCase kCases[] = {
    // Master volume alone: both sides carry the same words.
    {"full level", [](SlowSpiSettings& s) { s.master_volume = 0; },
     {kSel, 0x0001, 0x0001, 0x0001}, {kSel, 0x0001, 0x0001, 0x0001}},
    {"-0.5 dB", [](SlowSpiSettings& s) { s.master_volume = -5; },
     {kSel, 0x0201, 0x0201, 0x0201}, {kSel, 0x0201, 0x0201, 0x0201}},
    {"-8.3 dB: outputs 2 and 3 drop the 0.3 dB", [](SlowSpiSettings& s) { s.master_volume = -83; },
     {kSel, 0x1821, 0x0021, 0x0021}, {kSel, 0x1821, 0x0021, 0x0021}},
    {"-20 dB", [](SlowSpiSettings& s) { s.master_volume = -200; },
     {kSel, 0x0051, 0x0051, 0x0051}, {kSel, 0x0051, 0x0051, 0x0051}},
    {"-45.5 dB", [](SlowSpiSettings& s) { s.master_volume = -455; },
     {kSel, 0x0369, 0x0369, 0x0369}, {kSel, 0x0369, 0x0369, 0x0369}},
    {"-100 dB", [](SlowSpiSettings& s) { s.master_volume = -1000; },
     {kSel, 0x004D, 0x004D, 0x004D}, {kSel, 0x004D, 0x004D, 0x004D}},
    {"below -100 dB is off", [](SlowSpiSettings& s) { s.master_volume = -1001; },
     {kSel, 0x1FFD, 0x03FD, 0x03FD}, {kSel, 0x1FFD, 0x03FD, 0x03FD}},
    {"mute switches every side off, selector unchanged",
     [](SlowSpiSettings& s) { s.master_volume = -200; s.mute = true; },
     {kSel, 0x1FFD, 0x03FD, 0x03FD}, {kSel, 0x1FFD, 0x03FD, 0x03FD}},
    {"soft mute alone changes nothing", [](SlowSpiSettings& s) { s.master_volume = -200; s.soft = true; },
     {kSel, 0x0051, 0x0051, 0x0051}, {kSel, 0x0051, 0x0051, 0x0051}},

    // Balance.
    {"balance at the right end switches the left side off",
     [](SlowSpiSettings& s) { s.master_volume = -200; s.balance = 201; },
     {kSel, 0x1FFD, 0x03FD, 0x03FD}, {kSel, 0x0051, 0x0051, 0x0051}},
    {"balance at the left end switches the right side off",
     [](SlowSpiSettings& s) { s.master_volume = -200; s.balance = -201; },
     {kSel, 0x0051, 0x0051, 0x0051}, {kSel, 0x1FFD, 0x03FD, 0x03FD}},
    {"balance 150 attenuates the left side by 15 dB", [](SlowSpiSettings& s) { s.balance = 150; },
     {kSel, 0x01E1, 0x01E1, 0x01E1}, {kSel, 0x0001, 0x0001, 0x0001}},
    {"balance beyond the end attenuates and switches nothing off", [](SlowSpiSettings& s) { s.balance = 250; },
     {kSel, 0x0131, 0x0131, 0x0131}, {kSel, 0x0001, 0x0001, 0x0001}},
    {"the input's negative balance attenuates the right side", [](SlowSpiSettings& s) { s.input.balance = -30; },
     {kSel, 0x0001, 0x0001, 0x0001}, {kSel, 0x0181, 0x0181, 0x0181}},
    {"the input's positive balance adds to the left attenuation",
     [](SlowSpiSettings& s) { s.balance = 120; s.input.balance = 30; },
     {kSel, 0x01E1, 0x01E1, 0x01E1}, {kSel, 0x0001, 0x0001, 0x0001}},

    // Polarity.
    {"polarity_right inverts the left words only", [](SlowSpiSettings& s) { s.polarity_right = true; },
     {kSel, 0x0003, 0x0003, 0x0003}, {kSel, 0x0001, 0x0001, 0x0001}},
    {"absolute polarity inverts both sides", [](SlowSpiSettings& s) { s.polarity = true; },
     {kSel, 0x0003, 0x0003, 0x0003}, {kSel, 0x0003, 0x0003, 0x0003}},
    {"absolute and input polarity cancel",
     [](SlowSpiSettings& s) { s.polarity = true; s.input.polarity = true; },
     {kSel, 0x0001, 0x0001, 0x0001}, {kSel, 0x0001, 0x0001, 0x0001}},
    {"an output's polarity_temp inverts that output on both sides",
     [](SlowSpiSettings& s) { s.outputs[1].polarity_temp = true; },
     {kSel, 0x0001, 0x0003, 0x0001}, {kSel, 0x0001, 0x0003, 0x0001}},
    {"an output's polarity and polarity_temp cancel",
     [](SlowSpiSettings& s) { s.outputs[2].polarity = true; s.outputs[2].polarity_temp = true; },
     {kSel, 0x0001, 0x0001, 0x0001}, {kSel, 0x0001, 0x0001, 0x0001}},
    {"a switched-off side keeps its polarity bit",
     [](SlowSpiSettings& s) { s.mute = true; s.polarity = true; },
     {kSel, 0x1FFF, 0x03FF, 0x03FF}, {kSel, 0x1FFF, 0x03FF, 0x03FF}},

    // Trim, output records and the cap.
    {"trim raises the level", [](SlowSpiSettings& s) { s.master_volume = -200; s.input.trim = 30; },
     {kSel, 0x0111, 0x0111, 0x0111}, {kSel, 0x0111, 0x0111, 0x0111}},
    {"a level above the cap is capped", [](SlowSpiSettings& s) { s.master_volume = -50; s.input.trim = 100; },
     {kSel, 0x0001, 0x0001, 0x0001}, {kSel, 0x0001, 0x0001, 0x0001}},
    {"an output's volume adds to its level", [](SlowSpiSettings& s) { s.outputs[0].volume = -83; },
     {kSel, 0x1821, 0x0001, 0x0001}, {kSel, 0x1821, 0x0001, 0x0001}},
    {"a level below -100 dB from an output's volume is held at -100 dB",
     [](SlowSpiSettings& s) { s.master_volume = -990; s.outputs[2].volume = -50; },
     {kSel, 0x018D, 0x018D, 0x004D}, {kSel, 0x018D, 0x018D, 0x004D}},
    {"a cap below -100 dB gives -100 dB",
     [](SlowSpiSettings& s) { s.master_volume = -200; s.volume_limits = {-1200, -1100}; },
     {kSel, 0x004D, 0x004D, 0x004D}, {kSel, 0x004D, 0x004D, 0x004D}},
    {"a muted output is switched off on both sides", [](SlowSpiSettings& s) { s.outputs[2].mute = true; },
     {kSel, 0x0001, 0x0001, 0x03FD}, {kSel, 0x0001, 0x0001, 0x03FD}},

    // Extreme 32-bit levels add up without wrapping: far below gives the
    // quietest word, far above the cap.
    {"the lowest trim", [](SlowSpiSettings& s) { s.master_volume = -1; s.input.trim = kLowest; },
     {kSel, 0x004D, 0x004D, 0x004D}, {kSel, 0x004D, 0x004D, 0x004D}},
    {"the lowest output volume", [](SlowSpiSettings& s) { s.master_volume = -1; s.outputs[1].volume = kLowest; },
     {kSel, 0x1001, 0x004D, 0x0001}, {kSel, 0x1001, 0x004D, 0x0001}},
    {"the lowest balance attenuates the right side fully", [](SlowSpiSettings& s) { s.balance = kLowest; },
     {kSel, 0x0001, 0x0001, 0x0001}, {kSel, 0x004D, 0x004D, 0x004D}},
    {"the lowest input balance attenuates the right side fully",
     [](SlowSpiSettings& s) { s.balance = -1; s.input.balance = kLowest; },
     {kSel, 0x0001, 0x0001, 0x0001}, {kSel, 0x004D, 0x004D, 0x004D}},
    {"every term at its lowest",
     [](SlowSpiSettings& s) {
         // Every term is at an extreme, yet the sum stays at -100 dB's word 0x004D on both sides
         // rather than wrapping.
         s.master_volume = -1000; s.input.trim = kLowest; s.input.balance = kLowest; s.balance = kHighest;
         // All three outputs are set, so no register escapes the lowest volume.
         for (auto& o : s.outputs) o.volume = kLowest;
     },
     {kSel, 0x004D, 0x004D, 0x004D}, {kSel, 0x004D, 0x004D, 0x004D}},
    {"the highest terms are capped",
     [](SlowSpiSettings& s) { s.input.trim = kHighest; s.outputs[0].volume = kHighest; s.input.balance = kHighest; },
     {kSel, 0x0001, 0x0001, 0x0001}, {kSel, 0x0001, 0x0001, 0x0001}},

    // Selector.
    {"input 2, aux disabled, blend 15, aux polarity",
     [](SlowSpiSettings& s) { s.input.index = 2; s.aux_disabled = true; s.blend = 15; s.polarity_aux = true; },
     {0x30F5, 1, 1, 1}, {0x30F5, 1, 1, 1}},
    {"input 5, aux 1, blend 1",
     [](SlowSpiSettings& s) { s.input.index = 5; s.current_aux = 1; s.blend = 1; },
     {0x1A87, 1, 1, 1}, {0x1A87, 1, 1, 1}},
    {"aux disabled clears bits 8..10", [](SlowSpiSettings& s) { s.aux_disabled = true; },
     {0x2003, 1, 1, 1}, {0x2003, 1, 1, 1}},
    {"input disabled clears bits 11..13", [](SlowSpiSettings& s) { s.input_disabled = true; },
     {0x0403, 1, 1, 1}, {0x0403, 1, 1, 1}},
    {"input 4, aux 5, blend 8",
     [](SlowSpiSettings& s) { s.input.index = 4; s.current_aux = 5; s.blend = 8; },
     {0x2B17, 1, 1, 1}, {0x2B17, 1, 1, 1}},
    {"a theater input as its rule leaves it: -20 dB, balance and blend 0",
     [](SlowSpiSettings& s) { s.input.index = 3; s.master_volume = -200; s.balance = 0; s.blend = 0; },
     {0x0C03, 0x0051, 0x0051, 0x0051}, {0x0C03, 0x0051, 0x0051, 0x0051}},
};

// Each case starts from Base(), so rows are independent. Comparing hex strings reports all four
// words of a side at once, under the case name.
TEST(SlowSpiWords, SettingsGiveTheExactWords) {
    for (const auto& c : kCases) {
        SlowSpiSettings s = Base();
        c.change(s);
        // For the selector rows, input 5, aux 1, blend 1 gives 0x1A87. Bits 11..13 hold 3, the
        // reversal of 6; bits 8..10 hold 2, the reversal of 2; bits 4..7 hold 8, the reversal of
        // 1. Bit 2 is set because blend is nonzero.
        SlowSpiWords w = CalculateSlowSpiWords(s);
        EXPECT_EQ(Hex(w.left), Hex(c.left)) << c.name << " (left)";
        EXPECT_EQ(Hex(w.right), Hex(c.right)) << c.name << " (right)";
    }
}

// Checks each selector field and the fine step against lookup tables of 4-bit and 3-bit reversals;
// blend 1 (0001) must appear as 8 (1000).
TEST(SlowSpiWords, EveryFieldIsBitReversed) {
    // One field value at a time lands in the reversed position.
    const uint32_t reversed4[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int blend = 0; blend < 16; ++blend) {
        SlowSpiSettings s = Base();
        s.blend = blend;
        // Shifting by 4 and masking with 0xF isolates the blend field in bits 4..7.
        EXPECT_EQ((CalculateSelectorWord(s) >> 4) & 0xF, reversed4[blend]) << "blend " << blend;
        // Bit 2 flags any nonzero blend.
        EXPECT_EQ((CalculateSelectorWord(s) >> 2) & 1, blend > 0 ? 1u : 0u) << "blend " << blend;
    }
    const uint32_t reversed3[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    // Slots are coded as slot + 1, so slot 0 maps to reversed3[1] = 4 and slot 5 to reversed3[6] =
    // 3. The input and aux fields use the same code.
    for (unsigned slot = 0; slot < 6; ++slot) {
        SlowSpiSettings s = Base();
        s.input.index = slot;
        s.current_aux = slot;
        EXPECT_EQ((CalculateSelectorWord(s) >> 8) & 7, reversed3[slot + 1]) << "aux " << slot;
        EXPECT_EQ((CalculateSelectorWord(s) >> 11) & 7, reversed3[slot + 1]) << "input " << slot;
    }
    // Fine steps of 0.1 dB, register 1 only.
    for (int fine = 0; fine < 5; ++fine) {
        SlowSpiSettings s = Base();
        // For -0.0 to -0.4 dB only the fine field of register 1 (bits 10 and up) changes, and
        // register 2 stays at full level's 0x0001.
        s.master_volume = -fine;
        SlowSpiWords w = CalculateSlowSpiWords(s);
        EXPECT_EQ(w.left[1] >> 10, reversed3[fine]) << "fine " << fine;
        EXPECT_EQ(w.left[2], 1u) << "fine " << fine;
    }
}

// The header line records balance 201 plus input balance 20 as bal_l 221. Balance 201 switches the
// left side off, so one INF line appears per left output and none for the right.
TEST(SlowSpiWords, LogsTheInputsAndEverySwitchedOffSide) {
    qtest::LogCapture log;
    SlowSpiSettings s = Base();
    s.master_volume = -200;
    s.balance = 201;
    s.soft = true;
    s.input.index = 3;
    s.input.trim = -15;
    s.input.balance = 20;
    CalculateSlowSpiWords(s);
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                               "Calculating slow spi for bal: 201 blend: 0 master_vol: -200 polarity: 0 "
                               "polarity_r: 0 mute: 0 soft: 1 input[4] trim: -15 balance: 20 bal_l: 221 bal_r: 0",
                               "Output L0 INF!", "Output L1 INF!", "Output L2 INF!"}));
    // The words are PruInterface::CalculateSlowSpi's: its lines name it, the outputs' their own step.
    std::vector<std::string> sources;
    // Level, file and function of each line show that the header comes from CalculateSlowSpi and
    // each INF line from CalculateOutput.
    for (const qtest::LogLine& line : log.Lines()) sources.push_back(line.level + " " + line.file + " " + line.function);
    EXPECT_EQ(sources, (std::vector<std::string>{"INFO pru.cpp CalculateSlowSpi", "INFO pru.cpp CalculateOutput",
                                                 "INFO pru.cpp CalculateOutput", "INFO pru.cpp CalculateOutput"}));

    // A fresh capture sees only the second call. With mute on, it must hold seven lines: the
    // header, now showing mute 1, and six others, R1's among them.
    qtest::LogCapture muted;
    s.mute = true;
    CalculateSlowSpiWords(s);
    EXPECT_EQ(muted.Count("Output R1 INF!"), 1u);
    EXPECT_EQ(muted.Lines().size(), 7u);
    EXPECT_NE(muted.Texts()[0].find(" mute: 1 "), std::string::npos);
}

}  // namespace
