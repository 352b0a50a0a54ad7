// Simulated PRU firmware: maps the same shared RAM as the firmware
// ($AMP_ROOT/dev/mem at the PRU's physical address), carries out slow-SPI
// mailbox requests by recording them and acknowledging their sequence
// number, and lets tests set encoder counts and IR words.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qsim {

struct PruWrite {
    uint32_t sequence = 0;
    uint32_t reg = 0;
    uint32_t left = 0;
    uint32_t right = 0;
    bool operator==(const PruWrite& o) const {
        return sequence == o.sequence && reg == o.reg && left == o.left && right == o.right;
    }
};

class SimulatedPru {
public:
    static constexpr uint64_t kRamAddress = 0x4A310000;
    static constexpr size_t kRamSize = 0x2000;

    // `root` stands in for "/": the RAM file is root + "/dev/mem", created
    // sparse (or extended) so that the PRU addresses exist.
    explicit SimulatedPru(const std::string& root);
    ~SimulatedPru();
    SimulatedPru(const SimulatedPru&) = delete;
    SimulatedPru& operator=(const SimulatedPru&) = delete;

    void Start();  // starts serving the mailbox
    void Stop();

    // Acknowledgement behaviour.
    void SetAckDelay(std::chrono::milliseconds delay);
    void HoldAcks(bool hold);  // while held, requests are recorded, none acknowledged
    // Makes the acknowledge word already equal the next sequence number, as a
    // PRU that answers within the store would: the next request is
    // acknowledged before the firmware first checks.
    void PreAcknowledgeNext();

    std::vector<PruWrite> Writes() const;
    void ClearWrites();
    // True once at least `count` requests were recorded.
    bool WaitForWrites(size_t count, std::chrono::milliseconds timeout) const;
    // Called on the simulator's thread for each request, after recording it.
    void SetOnWrite(std::function<void(const PruWrite&)> onWrite);

    // Sets both the sequence and the acknowledge word (an idle mailbox).
    void SetSequence(uint32_t sequence);
    uint32_t Sequence() const;
    uint32_t Ack() const;

    void SetEncoder(unsigned i, int32_t count, uint32_t changed);
    // Turns encoder i by `steps`, as the PRU counts them: added to a count
    // the firmware has not read yet, else counted from 0; flag set.
    void Turn(unsigned i, int32_t steps);
    int32_t EncoderCount(unsigned i) const;
    uint32_t EncoderChanged(unsigned i) const;
    void SetRemoteWord(uint32_t word);
    void SetRemoteCounter(uint32_t counter);
    uint32_t RemoteCounter() const;
    // A new IR word: the word, then the event counter advanced.
    void Remote(uint32_t word);

    uint32_t Word(size_t offset) const;
    void SetWord(size_t offset, uint32_t value);

private:
    void Serve();

    volatile uint8_t* mem_ = nullptr;
    int fd_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::condition_variable poke_;  // wakes the serving thread early
    bool stopping_ = false;                    // guarded by mutex_
    bool hold_ = false;                        // guarded by mutex_
    std::chrono::milliseconds delay_{0};       // guarded by mutex_
    uint32_t lastSeen_ = 0;                    // guarded by mutex_
    bool unacked_ = false;                     // guarded by mutex_
    std::chrono::steady_clock::time_point due_;  // guarded by mutex_
    std::vector<PruWrite> writes_;             // guarded by mutex_
    std::function<void(const PruWrite&)> onWrite_;  // guarded by mutex_
};

}  // namespace qsim
