// The link to the PRU firmware: encoder counts and the IR word it leaves in
// its shared RAM, and the slow-SPI mailbox through which the attenuator and
// selector words reach the audio hardware. A writer thread fills the mailbox.
#pragma once

#include <sys/types.h>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "common/prusharedram.h"
#include "common/thread.h"
#include "preamp/control/slowspiwords.h"

class PruInterface {
public:
    // Size of the PRU-ICSS shared data RAM.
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
    // Stops the writer, then unmaps. A pass in progress ends first; a request
    // the PRU does not acknowledge is given up.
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
    // The words last acknowledged; waits for a pass in progress.
    void GetSlowSpi(SlowSpiReg_e reg, unsigned int& left, unsigned int& right);
    // One mailbox request, unless the words equal the last acknowledged ones
    // and force is false; waits for the acknowledgement. Callers hold
    // mailbox_mutex_. Returns the log text.
    std::string WriteSlowSpi(SlowSpiReg_e reg, unsigned int left, unsigned int right, bool force);

    // Attenuator sequences around a switch of the audio-box power. Each
    // holds the mailbox for its whole sequence: no writer pass falls between
    // its steps.
    void PowerUp();
    void PowerDown();

    // Makes `settings` the source of the words: CreateSubsystems hands over
    // the manager's settings model once both exist, so that the words come
    // from it whichever settings object changed. Kept without owning it.
    void SetSettingsSource(const boost::shared_ptr<SlowSpiSource>& settings);
    // Computes the words from the source's SlowSpiSnapshot, taken under its
    // lock, and hands them over: HandOverSlowSpi(CalculateSlowSpiWords(...),
    // force). Without a source, or once it is gone, it logs and does nothing.
    // Defined in pruslowspi.cpp, whose lines name the settings model.
    void CalculateSlowSpi(bool force);
    void CalculateSlowSpi();

    // Makes `words` the writer's target and wakes it; never waits for a pass
    // or the PRU. Requests that meet before the writer's next pass merge: the
    // latest words win, and the pass is forced when any of them was forced.
    void HandOverSlowSpi(const SlowSpiWords& words, bool force);
    // Waits at most `limit` until every word handed over so far has been
    // through a writer pass (none waiting, none in progress), or the writer
    // has stopped; false when the limit came first. For whoever must read
    // what reached the PRU.
    bool AwaitSlowSpiWritten(std::chrono::milliseconds limit);

private:
    void SlowSpiThread();
    void WriteOffWords(uint32_t bit0);
    uint32_t ReadWord(size_t offset) const;
    void StoreWord(size_t offset, uint32_t value);

    uint32_t last_left_[kSlowSpiRegisters] = {0, 0, 0, 0};     // guarded by mailbox_mutex_
    uint32_t last_right_[kSlowSpiRegisters] = {0, 0, 0, 0};    // guarded by mailbox_mutex_
    uint32_t target_left_[kSlowSpiRegisters] = {0, 0, 0, 0};   // guarded by writer_mutex_
    uint32_t target_right_[kSlowSpiRegisters] = {0, 0, 0, 0};  // guarded by writer_mutex_
    int32_t encoder_value_[kEncoders] = {};
    bool encoder_changed_[kEncoders] = {};
    PruRamMapping ram_;
    volatile uint8_t* encoder_mem_ = nullptr;
    volatile uint8_t* remote_mem_ = nullptr;
    volatile uint8_t* mailbox_ = nullptr;
    uint32_t last_remote_count_ = 0;
    // Written under writer_mutex_; atomic so that an acknowledgement wait
    // sees the destructor's stop without the hand-over's lock.
    std::atomic<bool> running_{false};
    bool pending_ = false;                  // guarded by writer_mutex_
    bool force_ = false;                    // guarded by writer_mutex_
    bool passing_ = false;                  // guarded by writer_mutex_: a pass is writing its words
    std::condition_variable written_cond_;  // a pass has ended
    Common::StartedThread writer_thread_;
    // The hand-over's lock: held only to copy the targets and flags, never
    // across a wait for the PRU, so a setting change never waits for a pass.
    // Lock order: configuration lock, settings lock, mailbox_mutex_, then
    // writer_mutex_. Beyond that order their holders take only the logger's.
    std::mutex writer_mutex_;
    std::condition_variable writer_cond_;
    // Serialises the mailbox: held through a writer pass or a whole power
    // sequence, acknowledgement waits included.
    std::mutex mailbox_mutex_;
    unsigned char remote_address_ = 2;
    // Taken alone, only to copy the source.
    std::mutex source_mutex_;
    boost::weak_ptr<SlowSpiSource> settings_;  // guarded by source_mutex_
};
