#include "preamp/control/pru.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "common/logger/log.h"
#include "common/unitpath.h"

QLOG_SOURCE("pru.cpp");

namespace {

enum Side { kLeft, kRight };

// Fields are stored with their bits in reverse order.
uint32_t Reverse(uint32_t value, unsigned bits) {
    uint32_t out = 0;
    for (unsigned i = 0; i < bits; ++i)
        if (value & (1u << i)) out |= 1u << (bits - 1 - i);
    return out;
}

// One attenuator word into words[o + 1]. Outputs 2 and 3 have no fine field,
// so they step in 0.5 dB.
void CalculateOutput(unsigned o, Side side, int level, const SlowSpiOutput& out, int cap, bool pol,
                     bool off, uint32_t* words) {
    if (o >= kSlowSpiOutputs) return;
    uint32_t coarse, middle, fine;
    if (off || out.mute) {
        QLOG_INFO << "Output " << (side == kLeft ? "L" : "R") << o << " INF!";
        coarse = 15;
        middle = 15;
        fine = 7;
    } else {
        int v = level + out.volume;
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

// Never the host's own /dev/mem: off the unit the PRU RAM exists only under
// AMP_ROOT, and without it the RAM is missing.
int OpenPruMemory() {
    std::string path = Common::UnitPath("/dev/mem");
#if !defined(__arm__)
    if (path == "/dev/mem") {
        errno = ENOENT;
        return -1;
    }
#endif
    return open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
}

// PowerUp/PowerDown words: each output's switched-off word, bit 0 clear or set.
constexpr uint32_t kOffWordOutput1 = 0x1FFD;
constexpr uint32_t kOffWordOutputs23 = 0x03FD;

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
    int bal_l = b > 0 ? b : 0;
    int bal_r = b < 0 ? -b : 0;
    const int ib = s.input.balance;
    if (ib < 0)
        bal_r += -ib;
    else
        bal_l += ib;

    // Only a balance equal to an end switches a side off.
    const bool off = s.mute || s.master_volume < -1000;
    const bool left_off = off || b == s.balance_limits.second;
    const bool right_off = off || b == s.balance_limits.first;

    // polarity_right inverts the left words, not the right ones.
    const bool right_pol = s.polarity ^ s.input.polarity;
    const bool left_pol = right_pol ^ s.polarity_right;

    const int left_level = s.master_volume + s.input.trim - bal_l;
    const int right_level = s.master_volume + s.input.trim - bal_r;

    QLOG_INFO << "Calculating slow spi for bal: " << b << " blend: " << s.blend
              << " master_vol: " << s.master_volume << " polarity: " << s.polarity
              << " polarity_r: " << s.polarity_right << " mute: " << off << " soft: " << s.soft
              << " input[" << InputCode(s) << "] trim: " << s.input.trim << " balance: " << ib
              << " bal_l: " << bal_l << " bal_r: " << bal_r;

    const int cap = s.volume_limits.second;
    for (unsigned o = 0; o < kSlowSpiOutputs; ++o) {
        CalculateOutput(o, kLeft, left_level, s.outputs[o], cap, left_pol, left_off, words.left);
        CalculateOutput(o, kRight, right_level, s.outputs[o], cap, right_pol, right_off, words.right);
    }
    words.left[SLOW_SPI_SELECTOR] = words.right[SLOW_SPI_SELECTOR] = CalculateSelectorWord(s);
    return words;
}

PruInterface::PruInterface() {
    mem_fd_ = OpenPruMemory();
    if (mem_fd_ < 0) {
        QLOG_ERROR << "Couldn't open /dev/mem??";
        throw std::runtime_error("Couldn't open /dev/mem??");
    }
    void* mem = mmap(nullptr, kPruRamSize, PROT_READ | PROT_WRITE, MAP_SHARED, mem_fd_, kPruRamAddress);
    if (mem == MAP_FAILED) {
        close(mem_fd_);
        mem_fd_ = -1;
        QLOG_ERROR << "Couldn't memory map pru shared region";
        throw std::runtime_error("Couldn't memory map pru shared region");
    }
    pru_mem_ = static_cast<volatile uint8_t*>(mem);
    remote_mem_ = pru_mem_ + kRemoteWordOffset;
    encoder_mem_ = pru_mem_ + kEncoderCountOffset;
    mailbox_ = pru_mem_ + kMailboxSequenceOffset;

    std::lock_guard<std::recursive_mutex> lock(writer_mutex_);
    running_ = true;
    try {
        writer_thread_ = std::thread(&PruInterface::SlowSpiThread, this);
    } catch (...) {
        munmap(const_cast<uint8_t*>(pru_mem_), kPruRamSize);
        close(mem_fd_);
        throw;
    }
}

PruInterface::~PruInterface() {
    {
        std::lock_guard<std::recursive_mutex> lock(writer_mutex_);
        running_ = false;
        writer_cond_.notify_one();
    }
    writer_thread_.join();
    munmap(const_cast<uint8_t*>(pru_mem_), kPruRamSize);
    close(mem_fd_);
}

uint32_t PruInterface::ReadWord(size_t offset) const {
    return *reinterpret_cast<volatile uint32_t*>(pru_mem_ + offset);
}

void PruInterface::StoreWord(size_t offset, uint32_t value) {
    *reinterpret_cast<volatile uint32_t*>(pru_mem_ + offset) = value;
}

// An index past 6 would land in another encoder's flag or beyond the area.
static bool EncoderIndexValid(unsigned int i) {
    if (i < PruInterface::kEncoders) return true;
    QLOG_ERROR << "Encoder " << i << " does not exist";
    return false;
}

bool PruInterface::GetEncoderChanged(unsigned int i) {
    if (!EncoderIndexValid(i)) return false;
    return ReadWord(kEncoderChangedOffset + 4 * i) != 0;
}

int PruInterface::GetEncoderValue(unsigned int i) {
    if (!EncoderIndexValid(i)) return 0;
    if (ReadWord(kEncoderChangedOffset + 4 * i) == 0) return 0;
    int value = static_cast<int32_t>(ReadWord(kEncoderCountOffset + 4 * i));
    // Count before flag: the PRU may count again as soon as the flag is clear.
    StoreWord(kEncoderCountOffset + 4 * i, 0);
    StoreWord(kEncoderChangedOffset + 4 * i, 0);
    return value;
}

void PruInterface::SetEncoderValue(unsigned int i, int value) {
    if (!EncoderIndexValid(i)) return;
    encoder_changed_[i] = true;
    QLOG_INFO << "Encoder " << i << " changed to " << value;
    encoder_value_[i] = value;
}

bool PruInterface::GetRemoteChanged() {
    uint32_t count = ReadWord(kRemoteCounterOffset);
    if (count == last_remote_count_) return false;
    last_remote_count_ = count;
    return true;
}

unsigned int PruInterface::GetRemoteValue() {
    unsigned int address = remote_address_ == 6 ? 7 : remote_address_;
    uint32_t word = ReadWord(kRemoteWordOffset);
    QLOG_INFO << "REAL REMOTE ADDRESS: " << address << " " << word;
    if (((word >> 8) & 7) == address) return word & 0xFF;
    return 0;
}

void PruInterface::SetRemoteAddress(unsigned char address) { remote_address_ = address; }

unsigned char PruInterface::GetRemoteAddress() { return remote_address_; }

bool PruInterface::GetSlowSpiReady() {
    return ReadWord(kMailboxAckOffset) == ReadWord(kMailboxSequenceOffset);
}

void PruInterface::GetSlowSpi(SlowSpiReg_e reg, unsigned int& left, unsigned int& right) {
    if (static_cast<unsigned>(reg) >= kSlowSpiRegisters) {
        QLOG_ERROR << "Slow SPI register " << static_cast<unsigned>(reg) << " does not exist";
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(writer_mutex_);
    left = last_left_[reg];
    right = last_right_[reg];
}

std::string PruInterface::WriteSlowSpi(SlowSpiReg_e reg, unsigned int left, unsigned int right,
                                       bool force) {
    std::ostringstream text;
    if (static_cast<unsigned>(reg) >= kSlowSpiRegisters) {
        QLOG_ERROR << "Slow SPI register " << static_cast<unsigned>(reg) << " does not exist";
        return text.str();
    }
    if (!force && left == last_left_[reg] && right == last_right_[reg]) {
        text << "Slow SPI[" << reg << "] match ";
        return text.str();
    }
    text << "Slow Spi[" << reg << "] l: 0x" << std::hex << left << " r: 0x" << right << " ";

    // The mapping is uncached and volatile keeps the order: the PRU sees a
    // new sequence number only after the words it announces.
    uint32_t seq = ReadWord(kMailboxSequenceOffset);
    StoreWord(kMailboxRegisterOffset, static_cast<uint32_t>(reg));
    StoreWord(kMailboxLeftOffset, left);
    StoreWord(kMailboxRightOffset, right);
    StoreWord(kMailboxSequenceOffset, seq + 1);
    while (ReadWord(kMailboxAckOffset) != ReadWord(kMailboxSequenceOffset)) {
        QLOG_INFO << "Waiting for slow spi write to finish";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    last_left_[reg] = left;
    last_right_[reg] = right;
    return text.str();
}

// One step of the power sequences: every output's switched-off word, with
// bit 0 as given, on both sides. Callers hold writer_mutex_.
void PruInterface::WriteOffWords(uint32_t bit0) {
    const uint32_t output1 = (kOffWordOutput1 & ~1u) | bit0;
    const uint32_t outputs23 = (kOffWordOutputs23 & ~1u) | bit0;
    WriteSlowSpi(SLOW_SPI_OUTPUT_1, output1, output1, true);
    WriteSlowSpi(SLOW_SPI_OUTPUT_2, outputs23, outputs23, true);
    WriteSlowSpi(SLOW_SPI_OUTPUT_3, outputs23, outputs23, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

void PruInterface::PowerUp() {
    std::lock_guard<std::recursive_mutex> lock(writer_mutex_);
    WriteOffWords(0);
    WriteOffWords(1);
}

void PruInterface::PowerDown() {
    std::lock_guard<std::recursive_mutex> lock(writer_mutex_);
    WriteOffWords(1);
    WriteOffWords(0);
}

void PruInterface::HandOverSlowSpi(const SlowSpiWords& words, bool force) {
    std::lock_guard<std::recursive_mutex> lock(writer_mutex_);
    for (unsigned r = 0; r < kSlowSpiRegisters; ++r) {
        target_left_[r] = words.left[r];
        target_right_[r] = words.right[r];
    }
    // A forced rewrite (audio box just powered up) must survive an ordinary
    // update that arrives before the writer's pass.
    force_ = pending_ ? (force_ || force) : force;
    pending_ = true;
    writer_cond_.notify_one();
}

void PruInterface::SlowSpiThread() {
    std::unique_lock<std::recursive_mutex> lock(writer_mutex_);
    while (running_) {
        writer_cond_.wait(lock, [this] { return pending_ || !running_; });
        if (!running_) break;
        QLOG_INFO << "Slow SPI Thread Wakeup!";
        std::string texts;
        for (unsigned r = 0; r < kSlowSpiRegisters; ++r)
            texts += WriteSlowSpi(static_cast<SlowSpiReg_e>(r), target_left_[r], target_right_[r], force_);
        QLOG_INFO << texts;
        pending_ = false;
    }
}
