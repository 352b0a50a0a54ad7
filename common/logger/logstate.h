#pragma once
// The logger's process-wide state, shared by the files of the library and by
// nothing outside it: the one lock, the configuration, the thresholds that
// every statement reads without the lock, the emergency flags, the instance
// and file 0. Everything is held on the heap and never freed, so that a
// statement logged from another library's static initialiser or destructor
// still finds it, whatever the order of static construction and destruction.

#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/logger/log.h"

namespace qx {
namespace logger {
namespace detail {

// The library's one lock: configuration, the log file and every emission.
// Recursive, because set-up logs its own warning. It knows its holder, so
// that an emergency statement can tell that it interrupted its own thread
// inside the logger.
class OwnedMutex {
public:
    void lock() {
        mutex_.lock();
        enter();
    }
    // Waits up to `limit` without blocking in the kernel (safe inside a
    // signal handler).
    bool tryLockFor(int limitMs) {
        for (int waited = 0;; ++waited) {
            if (mutex_.try_lock()) {
                enter();
                return true;
            }
            if (waited >= limitMs) return false;
            struct timespec ms = {0, 1000000};
            nanosleep(&ms, nullptr);
        }
    }
    void unlock() {
        if (--depth_ == 0) owner_.store(pthread_t(), std::memory_order_relaxed);
        mutex_.unlock();
    }
    bool heldByThisThread() const {
        return pthread_equal(owner_.load(std::memory_order_relaxed), pthread_self());
    }

private:
    void enter() {
        if (depth_++ == 0) owner_.store(pthread_self(), std::memory_order_relaxed);
    }

    std::recursive_mutex mutex_;
    std::atomic<pthread_t> owner_{pthread_t()};
    unsigned depth_ = 0;  // guarded by mutex_
};

OwnedMutex& Mux();

struct Config {
    std::string progname = "logger";
    std::string logdir;
    std::string header;
    int max_log_file_count = 10;
};

Config& Cfg();  // guarded by Mux()

// Thresholds and line form, read by every statement without the lock.
extern std::atomic<unsigned> printLevel;
extern std::atomic<unsigned> fileLevel;
extern std::atomic<unsigned> queueLevel;
extern std::atomic<unsigned> leastLevel;  // the lowest of the three
extern std::atomic<bool> quietMode;

extern std::atomic<bool> emergency;
// Set when an emergency statement waited for the lock in vain: later ones do not wait.
extern std::atomic<bool> emergencyWaitFailed;
constexpr int kEmergencyWaitMs = 200;

// Written only under Mux(), once the logger is fully built; read without it.
extern std::atomic<Logger*> instance;

// The lines using file 0's descriptor without the lock, and the bytes in the
// file (counted, never asked), in one word: a line takes its place and finds
// the size with one atomic step, and leaves, its bytes counted, with another.
// An atomic step beside a write(2) waits for the stores around the call, so
// each one saved there counts.
class FileUse {
public:
    // A line takes its place; the size it found.
    uint64_t enter() { return Size(word_.fetch_add(kLine)); }
    // A line leaves, having written `bytes`.
    void leave(uint64_t bytes) { word_.fetch_add(bytes - kLine); }
    unsigned lines() const { return static_cast<unsigned>(word_.load() >> kLineShift); }

    uint64_t size() const { return Size(word_.load(std::memory_order_relaxed)); }
    void add(uint64_t bytes) { word_.fetch_add(bytes, std::memory_order_relaxed); }
    // Lines in flight keep their places.
    void setSize(uint64_t bytes) {
        bytes = std::min(bytes, kLine - 1);
        uint64_t w = word_.load(std::memory_order_relaxed);
        while (!word_.compare_exchange_weak(w, (w & ~(kLine - 1)) | bytes, std::memory_order_relaxed)) {
        }
    }

private:
    static constexpr int kLineShift = 48;
    static constexpr uint64_t kLine = uint64_t(1) << kLineShift;
    static uint64_t Size(uint64_t w) { return w & (kLine - 1); }

    std::atomic<uint64_t> word_{0};
};

// File 0, the one being written. A line that finds it open, sound and below
// its size limit is written without any lock: the file is opened for
// appending, so each line's one write(2) lands whole at the end, and a
// reopened file takes the same descriptor number, with its header already
// written, so that number is never stale. The number is closed only when no
// line is using it (`use`): a number closed under a line could be reused by
// any file of the process. Everything else (opening, rotation, failures)
// happens under Mux().
struct LogFile {
    std::atomic<int> fd{-1};                                  // written under Mux()
    FileUse use;                                              // lines using `fd` without the lock; the size
    std::atomic<uint32_t> sizeMax{Logger::default_size_max};  // copy of the configured limit
    std::atomic<bool> failed{false};  // the last opening or write failed: reopen first
    std::atomic<uint64_t> lost{0};    // lines not written since the last report
    std::string path;                 // of the open file, for the reports; guarded by Mux()
    std::string failure;  // what failed first since the file was last sound; said once; guarded by Mux()
    std::string folderMessages;  // what the last folder resolution said, said once; guarded by Mux()
    // The last file 0 that got the header from this process; guarded by Mux().
    bool headed = false;
    dev_t headedDevice = 0;
    ino_t headedInode = 0;
};

LogFile& File();

enum Sink : uint8_t { kConsole = 1, kFile = 2, kQueue = 4 };

// The sinks that take a statement of level `p`; none below every threshold.
inline uint8_t SinksFor(Logger::LogLevel p) {
    if (p < leastLevel.load(std::memory_order_relaxed)) return 0;
    uint8_t sinks = 0;
    if (p >= printLevel.load(std::memory_order_relaxed)) sinks |= kConsole;
    const unsigned file = fileLevel.load(std::memory_order_relaxed);
    if (file != Logger::eNone && p >= file) sinks |= kFile;
    if (p >= queueLevel.load(std::memory_order_relaxed)) sinks |= kQueue;
    return sinks;
}

// Holds Mux() for its scope, except in an emergency: then it never waits for
// its own thread (interrupted inside the logger) and waits a bounded time for
// another one.
class MuxGuard {
public:
    MuxGuard() : held_(acquire()) {}
    ~MuxGuard() {
        if (held_) Mux().unlock();
    }
    MuxGuard(const MuxGuard&) = delete;
    MuxGuard& operator=(const MuxGuard&) = delete;
    bool held() const { return held_; }

private:
    static bool acquire();

    const bool held_;
};

}  // namespace detail
}  // namespace logger
}  // namespace qx
