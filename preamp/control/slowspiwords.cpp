#include "preamp/control/slowspiwords.h"

#include "common/logger/log.h"
#include "common/logger/logsources.h"

// The calculation was written with the PRU interface; its lines keep that name.
QLOG_SOURCE(qx::logger::sources::kPru);

namespace {

enum Side { kLeft, kRight };

// Fields are stored with their bits in reverse order.
uint32_t Reverse(uint32_t value, unsigned bits) {
    uint32_t out = 0;
    for (unsigned i = 0; i < bits; ++i)
        if (value & (1u << i)) out |= 1u << (bits - 1 - i);
    return out;
}

// Levels are summed from 32-bit terms in 64 bits: a sum that wrapped would
// turn the quietest level into full level.
typedef int64_t Level;

// One attenuator word into words[o + 1]. Outputs 2 and 3 have no fine field,
// so they step in 0.5 dB.
void CalculateOutput(unsigned o, Side side, Level level, const SlowSpiOutput& out, int cap, bool pol,
                     bool off, uint32_t* words) {
    if (o >= kSlowSpiOutputs) return;
    uint32_t coarse, middle, fine;
    if (off || out.mute) {
        QLOG_INFO << "Output " << (side == kLeft ? "L" : "R") << o << " INF!";
        coarse = 15;
        middle = 15;
        fine = 7;
    } else {
        Level v = level + out.volume;
        if (v < -1000) v = -1000;
        if (v > cap) {
            v = cap;
            if (cap < -1000) v = -1000;
        }
        uint32_t a = static_cast<uint32_t>(v < 0 ? -v : v);
        coarse = a / 80;
        middle = (a % 80) / 5;
        fine = a % 5;
    }
    uint32_t polarity = (out.polarity ^ out.polarity_temp ^ pol) ? 1 : 0;
    uint32_t word = 1 + polarity * 2 + Reverse(coarse, 4) * 4 + Reverse(middle, 4) * 64;
    if (o == 0) word += Reverse(fine, 3) * 1024;
    words[o + 1] = word;
}

unsigned AuxCode(const SlowSpiSettings& s) { return s.aux_disabled ? 0 : s.current_aux + 1; }
unsigned InputCode(const SlowSpiSettings& s) { return s.input_disabled ? 0 : s.input.index + 1; }

}  // namespace

uint32_t CalculateSelectorWord(const SlowSpiSettings& s) {
    uint32_t blend = static_cast<uint32_t>(s.blend) & 0xF;
    uint32_t word = 1;
    if (!s.polarity_aux) word |= 1u << 1;
    if (s.blend > 0) word |= 1u << 2;
    word |= Reverse(blend, 4) << 4;
    word |= Reverse(AuxCode(s) & 7, 3) << 8;
    word |= Reverse(InputCode(s) & 7, 3) << 11;
    return word;
}

SlowSpiWords CalculateSlowSpiWords(const SlowSpiSettings& s) {
    SlowSpiWords words;
    const int b = s.balance;
    Level bal_l = b > 0 ? b : 0;
    Level bal_r = b < 0 ? -Level(b) : 0;
    const int ib = s.input.balance;
    if (ib < 0)
        bal_r += -Level(ib);
    else
        bal_l += ib;

    // Only a balance equal to an end switches a side off.
    const bool off = s.mute || s.master_volume < -1000;
    const bool left_off = off || b == s.balance_limits.second;
    const bool right_off = off || b == s.balance_limits.first;

    // polarity_right inverts the left words, not the right ones.
    const bool right_pol = s.polarity ^ s.input.polarity;
    const bool left_pol = right_pol ^ s.polarity_right;

    const Level left_level = Level(s.master_volume) + s.input.trim - bal_l;
    const Level right_level = Level(s.master_volume) + s.input.trim - bal_r;

    // The calculation is the body of PruInterface::CalculateSlowSpi, kept
    // apart from the settings copy; its line carries that operation's name.
    qx::logger::Logger::getLogger()->getStream(qlogSourceFile, "CalculateSlowSpi", __LINE__,
                                               qx::logger::Logger::eInfo, qx::logger::color::kInfo)
        << "Calculating slow spi for bal: " << b << " blend: " << s.blend << " master_vol: " << s.master_volume
        << " polarity: " << s.polarity << " polarity_r: " << s.polarity_right << " mute: " << off
        << " soft: " << s.soft << " input[" << InputCode(s) << "] trim: " << s.input.trim << " balance: " << ib
        << " bal_l: " << bal_l << " bal_r: " << bal_r;

    const int cap = s.volume_limits.second;
    for (unsigned o = 0; o < kSlowSpiOutputs; ++o) {
        CalculateOutput(o, kLeft, left_level, s.outputs[o], cap, left_pol, left_off, words.left);
        CalculateOutput(o, kRight, right_level, s.outputs[o], cap, right_pol, right_off, words.right);
    }
    words.left[SLOW_SPI_SELECTOR] = words.right[SLOW_SPI_SELECTOR] = CalculateSelectorWord(s);
    return words;
}
