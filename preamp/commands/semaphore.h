// A counting semaphore.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace amp {

class Semaphore {
public:
    explicit Semaphore(int initial);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    int P();  // waits for a count above 0, takes one; returns the new count
    int V();  // adds one and wakes one waiter; returns the new count
    int Count();
    int CountNoLock() const { return count; }

private:
    int32_t count;  // guarded by mutex
    std::mutex mutex;
    std::condition_variable cond;
};

}  // namespace amp
