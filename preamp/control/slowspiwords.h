// The slow-SPI words: what the audio hardware's four registers get for a
// given set of settings, and where those settings come from. A pure
// calculation; the PRU interface sends the words (preamp/control/pru.h).
#pragma once

#include <cstdint>

// The four slow-SPI registers the PRU firmware sends on; each takes a left
// and a right word.
enum SlowSpiReg_e {
    SLOW_SPI_SELECTOR = 0,  // input, aux path and blend; left word == right word
    SLOW_SPI_OUTPUT_1 = 1,  // attenuators of output slot 0
    SLOW_SPI_OUTPUT_2 = 2,  // output slot 1
    SLOW_SPI_OUTPUT_3 = 3,  // output slot 2
};

constexpr unsigned kSlowSpiRegisters = 4;
constexpr unsigned kSlowSpiOutputs = 3;

// What the word calculation needs of the current input (the settings
// model's amp::InputDevice of slot current_input).
struct SlowSpiInput {
    unsigned index = 0;     // 0..5; the selector's input code is index + 1
    int trim = 0;           // tenths of a dB, added to both sides
    int balance = 0;        // the input's own balance, tenths of a dB
    bool polarity = false;  // inverts both sides
};

// What the word calculation needs of one output (amp::OutputDevice).
struct SlowSpiOutput {
    int volume = 0;              // tenths of a dB, added to the side's level
    bool mute = false;           // switches both sides of this output off
    bool polarity = false;
    bool polarity_temp = false;  // inverts like polarity
};

// A (lower, upper) pair, as the settings model's VolumeLimit.
struct SlowSpiLimits {
    int first = 0;
    int second = 0;
};

// Input of CalculateSlowSpiWords: a plain copy of the settings that reach
// the hardware, taken under the settings lock. The settings model fills it
// field by field from its members of the same names; levels are in tenths of
// a decibel (0 is full level, below -1000 is off).
struct SlowSpiSettings {
    SlowSpiInput input;                       // the current input's record
    SlowSpiOutput outputs[kSlowSpiOutputs];   // output slots 0..2
    int balance = 0;                          // > 0 attenuates the left side
    int blend = 0;                            // 0..15
    int master_volume = -1000;
    bool mute = false;
    bool soft = false;                        // logged only: soft mute acts via master_volume
    bool polarity = false;
    bool polarity_right = false;              // inverts the left words
    SlowSpiLimits volume_limits{-1001, 0};    // second is the cap of every level
    SlowSpiLimits balance_limits{-201, 201};  // a balance equal to an end switches a side off
    unsigned current_aux = 0;                 // 0..5
    bool polarity_aux = false;
    bool aux_disabled = false;
    bool input_disabled = false;
};

// The eight words of one calculation, indexed by SlowSpiReg_e.
struct SlowSpiWords {
    uint32_t left[kSlowSpiRegisters] = {0, 0, 0, 0};
    uint32_t right[kSlowSpiRegisters] = {0, 0, 0, 0};
};

// Where the word calculation (PruInterface::CalculateSlowSpi) takes its
// settings from: settings with a lock of their own, which the calculation
// holds while it copies them. The settings model is one.
class SlowSpiSource {
public:
    // The caller's place, which the lock records as its holder's.
    virtual void Lock(const char* file, const char* function, int line) = 0;
    virtual void Unlock() = 0;
    // The settings that the words depend on. The caller holds the lock.
    virtual SlowSpiSettings SlowSpiSnapshot() const = 0;

protected:
    ~SlowSpiSource() = default;
};

// Turns settings into the selector word (register 0, both sides) and the
// attenuator words of registers 1..3. Logs the inputs and every side that is
// switched off; keeps no state.
SlowSpiWords CalculateSlowSpiWords(const SlowSpiSettings& settings);

// The selector word alone (input code, aux code, blend, aux polarity).
uint32_t CalculateSelectorWord(const SlowSpiSettings& settings);
