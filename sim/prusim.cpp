/*
 * Maps the PRU's RAM window of a file standing in for physical memory and plays the PRU's side of
 * its slow-SPI mailbox and input words. The constructor creates and sizes the file and maps
 * kRamSize bytes at offset kRamAddress. Start then runs Serve on a thread that polls the sequence
 * word, records each new request, calls the write callback and writes the acknowledgement once the
 * delay and hold settings allow it. Serve holds mutex_ except while waiting on poke_, so setters
 * that take mutex_ and notify poke_ take effect on its next pass. The encoder and remote helpers
 * write RAM words directly, without mutex_.
 */
#include "sim/prusim.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace qsim {

namespace {
// Encoder i's count lives at kEncoderCount + 4*i and its changed flag at kEncoderChanged + 4*i.
// With i from 0 to 6, the seven counts fill 0x1000 to 0x101B, and the flags begin right after.
constexpr size_t kEncoderCount = 0x1000;
constexpr size_t kEncoderChanged = 0x101C;
constexpr size_t kRemoteWord = 0x0000;
constexpr size_t kRemoteCounter = 0x0040;
// Serve reads register, left and right once it sees the sequence word change, and answers by
// copying that sequence number into kAck.
constexpr size_t kSequence = 0x1500;
constexpr size_t kLeft = 0x1504;
constexpr size_t kRight = 0x1508;
constexpr size_t kRegister = 0x150C;
constexpr size_t kAck = 0x1510;

// A mailbox without traffic is looked at less and less often, down to
// kIdlePoll: the firmware looks for its acknowledgement 50 ms after its
// request, so a request first seen within 40 ms is acknowledged in time,
// and an idle simulator wakes 25 times a second. A request brings back
// kBusyPoll.
constexpr std::chrono::microseconds kBusyPoll{200};
// The poll interval doubles from 200 µs: 200, 400, …, 25600, and the eighth doubling (51200) is
// capped to 40000.
constexpr std::chrono::microseconds kIdlePoll{40000};
}  // namespace

SimulatedPru::SimulatedPru(const std::string& root) {
    std::filesystem::create_directories(root + "/dev");
    std::string path = root + "/dev/mem";
    // O_CREAT makes a plain file when the root has none yet.
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + strerror(errno));
    struct stat st {};
    // The file must reach kRamAddress + kRamSize so that the mapping at offset kRamAddress lies
    // inside it. A longer file is kept as it is, and a shorter one is extended by ftruncate.
    const off_t needed = static_cast<off_t>(kRamAddress + kRamSize);
    if (fstat(fd_, &st) != 0 || (st.st_size < needed && ftruncate(fd_, needed) != 0)) {
        close(fd_);
        throw std::runtime_error("cannot size " + path + ": " + strerror(errno));
    }
    void* m = mmap(nullptr, kRamSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, kRamAddress);
    if (m == MAP_FAILED) {
        close(fd_);
        throw std::runtime_error("cannot map " + path + ": " + strerror(errno));
    }
    mem_ = static_cast<volatile uint8_t*>(m);
    // Takes the sequence word already in the file as seen, so a leftover value is not treated as a
    // new request.
    lastSeen_ = Word(kSequence);
}

SimulatedPru::~SimulatedPru() {
    // Stopping first ensures the serving thread no longer reads mem_ when it is unmapped.
    Stop();
    munmap(const_cast<uint8_t*>(mem_), kRamSize);
    close(fd_);
}

void SimulatedPru::Start() {
    std::lock_guard<std::mutex> g(mutex_);
    // A second Start while the thread runs does nothing. After Stop, it re-reads the sequence, so
    // requests written while stopped are not recorded.
    if (thread_.joinable()) return;
    stopping_ = false;
    lastSeen_ = Word(kSequence);
    thread_ = std::thread([this] { Serve(); });
}

void SimulatedPru::Stop() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        // stopping_ is set under mutex_, so Serve, which checks it while holding the lock, cannot
        // miss it between its check and its wait.
        stopping_ = true;
    }
    poke_.notify_all();
    if (thread_.joinable()) thread_.join();
}

uint32_t SimulatedPru::Word(size_t offset) const {
    // Volatile access makes every call read the shared mapping again, so changes made by other
    // processes are seen.
    return *reinterpret_cast<volatile uint32_t*>(mem_ + offset);
}

void SimulatedPru::SetWord(size_t offset, uint32_t value) {
    *reinterpret_cast<volatile uint32_t*>(mem_ + offset) = value;
}

void SimulatedPru::Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::chrono::microseconds poll = kBusyPoll;
    while (!stopping_) {
        uint32_t seq = Word(kSequence);
        // Only a change of the sequence word counts as a request. Two requests between two polls
        // are recorded as one, the later, with the register and data words present at that moment.
        if (seq != lastSeen_) {
            poll = kBusyPoll;
            PruWrite w{seq, Word(kRegister), Word(kLeft), Word(kRight)};
            lastSeen_ = seq;
            writes_.push_back(w);
            unacked_ = true;
            // With delay 0, due_ is already reached, so the acknowledgement is written in this
            // same pass.
            due_ = std::chrono::steady_clock::now() + delay_;
            changed_.notify_all();
            if (onWrite_) onWrite_(w);
        }
        if (unacked_ && !hold_ && std::chrono::steady_clock::now() >= due_) {
            SetWord(kAck, lastSeen_);
            unacked_ = false;
        }
        if (unacked_ && !hold_) {
            poll = kBusyPoll;  // the acknowledgement is due soon
        } else {
            // With nothing pending, or while acknowledgements are held, the interval keeps
            // doubling toward kIdlePoll.
            poll = std::min(poll * 2, kIdlePoll);
        }
        // The callers' calls (Stop, HoldAcks, ...) wake it early.
        poke_.wait_for(lock, poll);
    }
}

void SimulatedPru::SetAckDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> g(mutex_);
    delay_ = delay;
    poke_.notify_all();
}

void SimulatedPru::HoldAcks(bool hold) {
    std::lock_guard<std::mutex> g(mutex_);
    hold_ = hold;
    poke_.notify_all();
}

void SimulatedPru::PreAcknowledgeNext() {
    std::lock_guard<std::mutex> g(mutex_);
    // For example, with sequence 7 the acknowledge word becomes 8, so a request numbered 8 finds
    // it already acknowledged. Serve still records that request and writes 8 again.
    SetWord(kAck, Word(kSequence) + 1);
}

std::vector<PruWrite> SimulatedPru::Writes() const {
    std::lock_guard<std::mutex> g(mutex_);
    return writes_;
}

void SimulatedPru::ClearWrites() {
    std::lock_guard<std::mutex> g(mutex_);
    writes_.clear();
}

bool SimulatedPru::WaitForWrites(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Serve notifies changed_ after each recorded request. The predicate makes an already reached
    // count return true at once, and the result is false if the timeout passes first. ClearWrites
    // restarts the count.
    return changed_.wait_for(lock, timeout, [&] { return writes_.size() >= count; });
}

void SimulatedPru::SetOnWrite(std::function<void(const PruWrite&)> onWrite) {
    std::lock_guard<std::mutex> g(mutex_);
    onWrite_ = std::move(onWrite);
}

void SimulatedPru::SetSequence(uint32_t sequence) {
    std::lock_guard<std::mutex> g(mutex_);
    // Done under mutex_, so Serve sees no half-set mailbox. Setting lastSeen_ keeps the new
    // sequence from being recorded as a request, and clearing unacked_ drops any pending
    // acknowledgement.
    SetWord(kAck, sequence);
    SetWord(kSequence, sequence);
    lastSeen_ = sequence;
    unacked_ = false;
}

// Both reads bypass mutex_ and read the shared RAM directly.
uint32_t SimulatedPru::Sequence() const { return Word(kSequence); }
uint32_t SimulatedPru::Ack() const { return Word(kAck); }

void SimulatedPru::SetEncoder(unsigned i, int32_t count, uint32_t changed) {
    SetWord(kEncoderCount + 4 * i, static_cast<uint32_t>(count));
    SetWord(kEncoderChanged + 4 * i, changed);
}

void SimulatedPru::Turn(unsigned i, int32_t steps) {
    // If the flag is set with count 5, Turn(i, -2) leaves 3. If the flag is clear, it leaves -2.
    const int32_t pending = EncoderChanged(i) != 0 ? EncoderCount(i) : 0;
    SetEncoder(i, pending + steps, 1);
}

int32_t SimulatedPru::EncoderCount(unsigned i) const {
    return static_cast<int32_t>(Word(kEncoderCount + 4 * i));
}

uint32_t SimulatedPru::EncoderChanged(unsigned i) const { return Word(kEncoderChanged + 4 * i); }

void SimulatedPru::SetRemoteWord(uint32_t word) { SetWord(kRemoteWord, word); }
void SimulatedPru::SetRemoteCounter(uint32_t counter) { SetWord(kRemoteCounter, counter); }
uint32_t SimulatedPru::RemoteCounter() const { return Word(kRemoteCounter); }

void SimulatedPru::Remote(uint32_t word) {
    // The word is stored before the counter advances, so a reader that sees the new counter finds
    // the new word. The counter wraps at 2^32.
    SetRemoteWord(word);
    SetRemoteCounter(RemoteCounter() + 1);
}

}  // namespace qsim
