/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Frame decoding and key logic of the Quellon front-panel button board.
 *
 * Plain C with no kernel calls, so that the driver and a user-space test
 * include the same code: the board's 3-byte frame becomes a button bitmap,
 * and the difference between two bitmaps becomes the list of key presses and
 * releases the driver reports, in increasing bit order.
 */
#ifndef QUELLON_BUTTONS_LOGIC_H
#define QUELLON_BUTTONS_LOGIC_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdbool.h>
#include <stdint.h>
#endif
#include <linux/input-event-codes.h>

#define QUELLON_BUTTONS_FRAME_BYTES 3
#define QUELLON_BUTTONS_COUNT (QUELLON_BUTTONS_FRAME_BYTES * 8)

/* Key code of each button bit; 0 marks a bit with no button behind it. */
static const unsigned short BUTTON_KEYCODES[QUELLON_BUTTONS_COUNT] = {
	KEY_U, KEY_8, 0, 0, 0, 0, 0, 0,
	KEY_W, KEY_T, KEY_R, KEY_E, KEY_Q, KEY_0, KEY_I, KEY_Y,
	KEY_3, KEY_6, KEY_5, KEY_4, KEY_2, KEY_1, KEY_9, KEY_7,
};

/* One button that went down or up between two frames. */
struct quellon_buttons_change {
	unsigned int bit;
	unsigned short keycode;
	bool pressed;
};

/* Bitmap of the buttons held down: byte 0 is the first on the wire. */
static inline uint32_t quellon_buttons_frame_value(const uint8_t *rx)
{
	return (uint32_t)rx[0] | (uint32_t)rx[1] << 8 | (uint32_t)rx[2] << 16;
}

/*
 * Fills changes (room for QUELLON_BUTTONS_COUNT entries) with the buttons
 * whose state differs between last and now, lowest bit first, and returns
 * their number. Bits above the frame are never looked at.
 */
static inline unsigned int
quellon_buttons_changes(uint32_t last, uint32_t now,
			struct quellon_buttons_change *changes)
{
	unsigned int bit, count = 0;

	for (bit = 0; bit < QUELLON_BUTTONS_COUNT; bit++) {
		uint32_t mask = (uint32_t)1 << bit;

		if ((last ^ now) & mask) {
			changes[count].bit = bit;
			changes[count].keycode = BUTTON_KEYCODES[bit];
			changes[count].pressed = (now & mask) != 0;
			count++;
		}
	}
	return count;
}

/*
 * A read started by an interrupt that finds the frame unchanged means a
 * press and its release both fell between two reads. A re-poll that finds
 * nothing new is the normal case.
 */
static inline bool quellon_buttons_missed(uint32_t last, uint32_t now,
					  bool from_repoll)
{
	return now == last && !from_repoll;
}

#endif /* QUELLON_BUTTONS_LOGIC_H */
