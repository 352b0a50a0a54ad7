/*
 * Defines the state declared in logstate.h. The lock, the configuration and file 0 are heap
 * objects built on first use and never freed. The thresholds, flags and instance pointer are
 * atomics. MuxGuard's acquire is how statements take the lock.
 */
#include "common/logger/logstate.h"

namespace qx {
namespace logger {
namespace detail {

OwnedMutex& Mux() {
    static OwnedMutex* m = new OwnedMutex;
    return *m;
}

Config& Cfg() {
    static Config* c = new Config;
    return *c;
}

std::atomic<unsigned> printLevel{Logger::eInfo};
// Until setup runs, the console takes eInfo and up, the file eDebug and up, and the queue eWarning
// and up.
std::atomic<unsigned> fileLevel{Logger::eDebug};
std::atomic<unsigned> queueLevel{Logger::eWarning};
std::atomic<unsigned> leastLevel{Logger::eDebug};
std::atomic<bool> quietMode{false};

std::atomic<bool> emergency{false};
std::atomic<bool> emergencyWaitFailed{false};

std::atomic<Logger*> instance{nullptr};

LogFile& File() {
    static LogFile* f = new LogFile;
    return *f;
}

bool MuxGuard::acquire() {
    if (!emergency.load()) {
        Mux().lock();
        return true;
    }
    // Waiting here would never end: this thread was interrupted while holding the lock.
    if (Mux().heldByThisThread()) return false;
    // After one timed-out wait, later emergencies only try once.
    if (Mux().tryLockFor(emergencyWaitFailed.load() ? 0 : kEmergencyWaitMs)) return true;
    emergencyWaitFailed = true;
    return false;
}

}  // namespace detail
}  // namespace logger
}  // namespace qx
