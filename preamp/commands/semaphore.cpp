/*
 * A counter guarded by a mutex, with a condition variable that wakes P's waiters when V adds one.
 */
#include "preamp/commands/semaphore.h"

namespace amp {

Semaphore::Semaphore(int initial) : count(initial) {}

int Semaphore::P() {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [this] { return count >= 1; });
    return --count;
}

int Semaphore::V() {
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    cond.notify_one();
    return count;
}

int Semaphore::Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return count;
}

}  // namespace amp
