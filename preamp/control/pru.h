// The link to the PRU firmware: encoder counts and the IR word it leaves in
// its shared RAM, and the slow-SPI mailbox through which the attenuator and
// selector words reach the audio hardware. A writer thread fills the mailbox.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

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

// Turns settings into the selector word (register 0, both sides) and the
// attenuator words of registers 1..3. Logs the inputs and every side that is
// switched off; keeps no state.
SlowSpiWords CalculateSlowSpiWords(const SlowSpiSettings& settings);

// The selector word alone (input code, aux code, blend, aux polarity).
uint32_t CalculateSelectorWord(const SlowSpiSettings& settings);

class PruInterface {
public:
    // Physical place and size of the PRU-ICSS shared data RAM.
    static constexpr off_t kPruRamAddress = 0x4A310000;
    static constexpr size_t kPruRamSize = 0x2000;
    // Byte offsets of the fields in the shared RAM.
    static constexpr size_t kRemoteWordOffset = 0x0000;
    static constexpr size_t kRemoteCounterOffset = 0x0040;
    static constexpr size_t kEncoderCountOffset = 0x1000;    // + 4 * i
    static constexpr size_t kEncoderChangedOffset = 0x101C;  // + 4 * i
    static constexpr size_t kMailboxSequenceOffset = 0x1500;
    static constexpr size_t kMailboxLeftOffset = 0x1504;
    static constexpr size_t kMailboxRightOffset = 0x1508;
    static constexpr size_t kMailboxRegisterOffset = 0x150C;
    static constexpr size_t kMailboxAckOffset = 0x1510;
    static constexpr unsigned kEncoders = 7;

    // Opens and maps "/dev/mem" and starts the writer; throws
    // std::runtime_error when the RAM cannot be opened or mapped.
    PruInterface();
    // Stops the writer (after the pass it may be in), then unmaps.
    ~PruInterface();
    PruInterface(const PruInterface&) = delete;
    PruInterface& operator=(const PruInterface&) = delete;

    // Encoders 0..6, polled by the Lua script.
    bool GetEncoderChanged(unsigned int i);
    int GetEncoderValue(unsigned int i);  // returns and clears count and flag
    void SetEncoderValue(unsigned int i, int value);

    // IR remote, polled by the Lua script.
    bool GetRemoteChanged();
    unsigned int GetRemoteValue();
    void SetRemoteAddress(unsigned char address);
    unsigned char GetRemoteAddress();

    bool GetSlowSpiReady();
    void GetSlowSpi(SlowSpiReg_e reg, unsigned int& left, unsigned int& right);
    // One mailbox request, unless the words equal the last acknowledged ones
    // and force is false. Callers hold writer_mutex_. Returns the log text.
    std::string WriteSlowSpi(SlowSpiReg_e reg, unsigned int left, unsigned int right, bool force);

    // Attenuator sequences around a switch of the audio-box power.
    void PowerUp();
    void PowerDown();

    // Computes the words from the subsystem manager's PreampSetting (its
    // SlowSpiSnapshot, taken under the settings lock) and hands them over:
    // HandOverSlowSpi(CalculateSlowSpiWords(...), force). Without a settings
    // model it logs and does nothing. Defined in slowspiinput.cpp, the one
    // place where the PRU interface meets the settings model.
    void CalculateSlowSpi(bool force);
    void CalculateSlowSpi();

    // Makes `words` the writer's target and wakes it. Requests that meet
    // before the writer's next pass merge: the latest words win, and the pass
    // is forced when any of them was forced.
    void HandOverSlowSpi(const SlowSpiWords& words, bool force);

private:
    void SlowSpiThread();
    void WriteOffWords(uint32_t bit0);
    uint32_t ReadWord(size_t offset) const;
    void StoreWord(size_t offset, uint32_t value);

    uint32_t last_left_[kSlowSpiRegisters] = {0, 0, 0, 0};    // guarded by writer_mutex_
    uint32_t last_right_[kSlowSpiRegisters] = {0, 0, 0, 0};   // guarded by writer_mutex_
    uint32_t target_left_[kSlowSpiRegisters] = {0, 0, 0, 0};  // guarded by writer_mutex_
    uint32_t target_right_[kSlowSpiRegisters] = {0, 0, 0, 0}; // guarded by writer_mutex_
    int32_t encoder_value_[kEncoders] = {};
    bool encoder_changed_[kEncoders] = {};
    volatile uint8_t* pru_mem_ = nullptr;
    volatile uint8_t* encoder_mem_ = nullptr;
    volatile uint8_t* remote_mem_ = nullptr;
    volatile uint8_t* mailbox_ = nullptr;
    int mem_fd_ = -1;
    uint32_t last_remote_count_ = 0;
    bool running_ = false;  // guarded by writer_mutex_
    bool pending_ = false;  // guarded by writer_mutex_
    bool force_ = false;    // guarded by writer_mutex_
    std::thread writer_thread_;
    // Lock order: configuration lock, settings lock, then writer_mutex_. The
    // holder of writer_mutex_ takes no other lock but the logger's.
    std::recursive_mutex writer_mutex_;
    std::condition_variable_any writer_cond_;
    unsigned char remote_address_ = 2;
};
