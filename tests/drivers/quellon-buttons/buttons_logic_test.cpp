// The button board's frame decoding and key logic, compiled from the same
// header as the kernel driver.
#include "drivers/quellon-buttons/quellon-buttons-logic.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

namespace {

// What the panel needs of its key map: the bits with a button behind them
// (byte 0 bits 0-1, bytes 1 and 2) each report a key of their own, from the
// digit row and the Q-to-I row the panel carries; the bits with no button
// report nothing, so a stray line there is no key press.
TEST(ButtonsLogic, KeyMapGivesEveryWiredButtonAKeyOfItsOwn) {
  const std::set<unsigned short> panelKeys = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8,
                                              KEY_9, KEY_Q, KEY_W, KEY_E, KEY_R, KEY_T, KEY_Y, KEY_U, KEY_I};
  std::set<unsigned short> keys;
  for (unsigned bit = 0; bit < QUELLON_BUTTONS_COUNT; ++bit) {
    const bool wired = bit < 2 || bit >= 8;
    if (!wired) {
      EXPECT_EQ(BUTTON_KEYCODES[bit], 0) << "bit " << bit << " has no button";
      continue;
    }
    EXPECT_TRUE(panelKeys.count(BUTTON_KEYCODES[bit])) << "bit " << bit << ": " << BUTTON_KEYCODES[bit];
    EXPECT_TRUE(keys.insert(BUTTON_KEYCODES[bit]).second) << "bit " << bit << " repeats a key";
  }
  EXPECT_EQ(keys, panelKeys);
  // The digit buttons of byte 2: its bit 5 is the panel's 1.
  EXPECT_EQ(BUTTON_KEYCODES[21], KEY_1);
}

TEST(ButtonsLogic, FrameValueTakesByteZeroAsLowest) {
  struct Case {
    uint8_t rx[4];
    uint32_t value;
  } cases[] = {
      {{0x00, 0x00, 0x20, 0x00}, 0x200000},
      {{0x01, 0x02, 0x03, 0x00}, 0x030201},
      {{0xff, 0xff, 0xff, 0x00}, 0xffffff},
      {{0x00, 0x00, 0x00, 0xff}, 0x000000},  // a fourth byte is not part of the frame
  };
  for (const Case& c : cases) EXPECT_EQ(quellon_buttons_frame_value(c.rx), c.value);
}

struct Change {
  unsigned bit;
  unsigned short keycode;
  bool pressed;
  bool operator==(const Change& o) const {
    return bit == o.bit && keycode == o.keycode && pressed == o.pressed;
  }
};

std::ostream& operator<<(std::ostream& os, const Change& c) {
  return os << "{bit " << c.bit << ", key " << c.keycode << (c.pressed ? ", down}" : ", up}");
}

std::vector<Change> Changes(uint32_t last, uint32_t now) {
  quellon_buttons_change out[QUELLON_BUTTONS_COUNT];
  unsigned count = quellon_buttons_changes(last, now, out);
  std::vector<Change> result;
  for (unsigned i = 0; i < count; ++i) result.push_back({out[i].bit, out[i].keycode, out[i].pressed});
  return result;
}

TEST(ButtonsLogic, ChangesAreReportedPerButtonLowestBitFirst) {
  struct Case {
    const char* what;
    uint32_t last, now;
    std::vector<Change> expected;
  } cases[] = {
      {"press of button 21", 0, 0x200000, {{21, 2, true}}},
      {"release of button 21", 0x200000, 0, {{21, 2, false}}},
      {"two presses in one frame", 0, 0x3000, {{12, 16, true}, {13, 11, true}}},
      {"a release and a press", 0x000001, 0x000100, {{0, 22, false}, {8, 17, true}}},
      {"held button unchanged", 0x200001, 0x200000, {{0, 22, false}}},
      {"bit without a button", 0, 0x4, {{2, 0, true}}},
      {"bits above the frame", 0, 0xff000001u, {{0, 22, true}}},
      {"no change", 0x123456, 0x123456, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Changes(c.last, c.now), c.expected) << c.what;
}

TEST(ButtonsLogic, EveryButtonAtOnceFillsTheWholeList) {
  std::vector<Change> changes = Changes(0, 0xffffff);
  ASSERT_EQ(changes.size(), size_t{QUELLON_BUTTONS_COUNT});
  for (unsigned bit = 0; bit < QUELLON_BUTTONS_COUNT; ++bit) {
    EXPECT_EQ(changes[bit], (Change{bit, BUTTON_KEYCODES[bit], true}));
  }
}

TEST(ButtonsLogic, OnlyAnInterruptWithAnUnchangedFrameMissesAButton) {
  EXPECT_TRUE(quellon_buttons_missed(0x10, 0x10, false));
  EXPECT_FALSE(quellon_buttons_missed(0x10, 0x10, true));   // re-poll, nothing new
  EXPECT_FALSE(quellon_buttons_missed(0x10, 0x30, false));  // a real change
  EXPECT_FALSE(quellon_buttons_missed(0x10, 0x30, true));
}

}  // namespace
