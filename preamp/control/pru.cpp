/*
 * Maps the PRU shared RAM once and reads or writes 32-bit words in it through volatile accesses at
 * fixed offsets: encoder counts with their changed flags, the IR word and its counter, and the
 * slow-SPI mailbox. HandOverSlowSpi stores slow-SPI words as targets under writer_mutex_. A writer
 * thread then copies them under mailbox_mutex_ and sends each register through WriteSlowSpi, which
 * posts a request and polls until the acknowledgement equals the sequence. PowerUp and PowerDown
 * hold mailbox_mutex_ for their whole sequence, so writer passes come only before or after them.
 * The destructor clears running_, which ends both the writer's wait and any acknowledgement poll.
 */
#include "preamp/control/pru.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "common/logger/log.h"
#include "common/logger/logsources.h"

QLOG_SOURCE(qx::logger::sources::kPru);

namespace {

// PowerUp/PowerDown words: each output's switched-off word, bit 0 clear or set.
constexpr uint32_t kOffWordOutput1 = 0x1FFD;
constexpr uint32_t kOffWordOutputs23 = 0x03FD;

}  // namespace

PruInterface::PruInterface() {
    ram_ = MapPruSharedRam(kPruRamSize);
    remote_mem_ = ram_.base + kRemoteWordOffset;
    encoder_mem_ = ram_.base + kEncoderCountOffset;
    mailbox_ = ram_.base + kMailboxSequenceOffset;

    // The lock is held while the thread starts, so the writer's first wait can begin only once
    // running_ is true and the constructor has returned.
    std::lock_guard<std::mutex> lock(writer_mutex_);
    running_ = true;
    try {
        writer_thread_ = std::thread(&PruInterface::SlowSpiThread, this);
    } catch (...) {
        UnmapPruSharedRam(ram_);
        throw;
    }
}

PruInterface::~PruInterface() {
    {
        std::lock_guard<std::mutex> lock(writer_mutex_);
        // Because running_ is cleared under the lock, the writer either sees it before waiting or
        // is woken by the notify. An acknowledgement poll in WriteSlowSpi sees it within one 50 ms
        // sleep.
        running_ = false;
        writer_cond_.notify_one();
    }
    writer_thread_.join();
    // The RAM is unmapped only after join, because the writer uses it until it returns.
    UnmapPruSharedRam(ram_);
}

uint32_t PruInterface::ReadWord(size_t offset) const {
    return *reinterpret_cast<volatile uint32_t*>(ram_.base + offset);
}

void PruInterface::StoreWord(size_t offset, uint32_t value) {
    *reinterpret_cast<volatile uint32_t*>(ram_.base + offset) = value;
}

// An index past 6 would land in another encoder's flag or beyond the area.
static bool EncoderIndexValid(unsigned int i) {
    // Seven counts at 0x1000 + 4 * i end at 0x1018, just below the first flag at 0x101C, so i = 7
    // would read encoder 0's flag.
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
    // Only equality is tested. Several codes between two polls therefore report one change, and a
    // wrapped counter still counts as changed. Because last_remote_count_ starts at 0, a non-zero
    // counter reports a change on the first poll.
    if (count == last_remote_count_) return false;
    last_remote_count_ = count;
    return true;
}

unsigned int PruInterface::GetRemoteValue() {
    unsigned int address = RemoteAddressForPru(remote_address_);
    uint32_t word = ReadWord(kRemoteWordOffset);
    QLOG_INFO << "REAL REMOTE ADDRESS: " << address << " " << word;
    // Bits 8 to 10 carry the address and bits 0 to 7 the code. For example, 0x2A5 gives address 2
    // and code 0xA5, which is returned only when address is 2. A mismatch returns 0, the same as a
    // code of 0.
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
    // The mailbox lock makes this wait for any writer pass or power sequence in progress, so the
    // words read are acknowledged ones.
    std::lock_guard<std::mutex> lock(mailbox_mutex_);
    left = last_left_[reg];
    right = last_right_[reg];
}

std::string PruInterface::WriteSlowSpi(SlowSpiReg_e reg, unsigned int left, unsigned int right, bool force) {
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
    while (!GetSlowSpiReady()) {
        // A PRU that stopped answering must not hold up the destructor.
        if (!running_) {
            QLOG_WARN << "Slow spi write not acknowledged, writer stopped";
            return text.str();
        }
        QLOG_INFO << "Waiting for slow spi write to finish";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // These are recorded only after the acknowledgement. A write given up at stop leaves the old
    // words, so a later comparison still treats the request as new.
    last_left_[reg] = left;
    last_right_[reg] = right;
    return text.str();
}

// One step of the power sequences: every output's switched-off word, with
// bit 0 as given, on both sides. Callers hold mailbox_mutex_.
void PruInterface::WriteOffWords(uint32_t bit0) {
    // Only bit 0 is replaced. With bit0 = 0, output 1 gets 0x1FFC and outputs 2 and 3 get 0x03FC;
    // with bit0 = 1 they get 0x1FFD and 0x03FD. bit0 must be 0 or 1.
    const uint32_t output1 = (kOffWordOutput1 & ~1u) | bit0;
    const uint32_t outputs23 = (kOffWordOutputs23 & ~1u) | bit0;
    WriteSlowSpi(SLOW_SPI_OUTPUT_1, output1, output1, true);
    WriteSlowSpi(SLOW_SPI_OUTPUT_2, outputs23, outputs23, true);
    WriteSlowSpi(SLOW_SPI_OUTPUT_3, outputs23, outputs23, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

void PruInterface::PowerUp() {
    std::lock_guard<std::mutex> mailbox(mailbox_mutex_);
    // Bit 0 is cleared then set here, and set then cleared in PowerDown. The forced writes leave
    // the off words in last_left_ and last_right_, so the writer's next pass rewrites every
    // register whose target differs.
    WriteOffWords(0);
    WriteOffWords(1);
}

void PruInterface::PowerDown() {
    std::lock_guard<std::mutex> mailbox(mailbox_mutex_);
    WriteOffWords(1);
    WriteOffWords(0);
}

void PruInterface::HandOverSlowSpi(const SlowSpiWords& words, bool force) {
    std::lock_guard<std::mutex> lock(writer_mutex_);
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
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(writer_mutex_);
            writer_cond_.wait(lock, [this] { return pending_ || !running_; });
            if (!running_) return;
        }
        // The mailbox first (a power sequence may hold it); words handed over
        // meanwhile still join this pass.
        std::lock_guard<std::mutex> mailbox(mailbox_mutex_);
        SlowSpiWords words;
        bool force = false;
        {
            std::lock_guard<std::mutex> lock(writer_mutex_);
            // running_ is checked again because the destructor may have stopped the writer while
            // this waited for the mailbox.
            if (!running_) return;
            for (unsigned r = 0; r < kSlowSpiRegisters; ++r) {
                words.left[r] = target_left_[r];
                words.right[r] = target_right_[r];
            }
            force = force_;
            pending_ = false;
            // passing_ keeps AwaitSlowSpiWritten waiting until the words are written, even though
            // pending_ is already clear.
            passing_ = true;
        }
        QLOG_INFO << "Slow SPI Thread Wakeup!";
        std::string texts;
        for (unsigned r = 0; r < kSlowSpiRegisters; ++r) {
            texts += WriteSlowSpi(static_cast<SlowSpiReg_e>(r), words.left[r], words.right[r], force);
            // Stopped with a request unanswered: a new one would overwrite it.
            if (!running_ && !GetSlowSpiReady()) break;
        }
        QLOG_INFO << texts;
        {
            std::lock_guard<std::mutex> lock(writer_mutex_);
            passing_ = false;
        }
        // Waiters recheck pending_, which a hand-over during the pass may have set again.
        written_cond_.notify_all();
    }
}

bool PruInterface::AwaitSlowSpiWritten(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(writer_mutex_);
    return written_cond_.wait_for(lock, limit, [this] { return (!pending_ && !passing_) || !running_; });
}
