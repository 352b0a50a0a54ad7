// The one way to hold a lock of this tree for a scope:
//
//   Common::ScopedLock lock(settings);           // PreampSetting, SimpleConfig,
//   Common::ScopedLock lock(mutex);              // TimedPThreadMutex, ...
//   Common::ScopedLock lock(queueLock, Common::kNoWaitLimit);  // condition-variable users
//
// It locks on construction and unlocks on destruction, also when an
// exception passes, so no path leaves a lock held. A type whose Lock takes
// the caller's place (file, function, line), as the timed locks do, gets
// the place of the line that made the guard: a wait that times out names it.
// Types with a plain Lock()/Unlock() work too. An Unlock that throws ends the
// process (the destructor is noexcept): that is a lock held by another thread,
// a fault no caller can mend.
#pragma once

namespace Common {

// Tag: lock with LockWithoutTimeout / UnlockWithoutTimeout.
struct NoWaitLimit {};
constexpr NoWaitLimit kNoWaitLimit{};

namespace scopedlock_detail {

template <typename T>
auto LockAt(T& lockable, const char* file, const char* function, int line, int)
    -> decltype(lockable.Lock(file, function, line), void()) {
    lockable.Lock(file, function, line);
}

template <typename T>
void LockAt(T& lockable, const char*, const char*, int, long) {
    lockable.Lock();
}

// Only types with LockWithoutTimeout are ever locked without a limit.
template <typename T>
auto UnlockWithoutLimit(T& lockable, int) -> decltype(lockable.UnlockWithoutTimeout(), void()) {
    lockable.UnlockWithoutTimeout();
}

template <typename T>
void UnlockWithoutLimit(T& lockable, long) {
    lockable.Unlock();
}

}  // namespace scopedlock_detail

template <typename Lockable>
class ScopedLock {
public:
    explicit ScopedLock(Lockable& lockable, const char* file = __builtin_FILE(),
                        const char* function = __builtin_FUNCTION(), int line = __builtin_LINE())
        : lockable_(lockable), waitLimit_(true) {
        scopedlock_detail::LockAt(lockable_, file, function, line, 0);
    }
    ScopedLock(Lockable& lockable, NoWaitLimit, const char* file = __builtin_FILE(),
               const char* function = __builtin_FUNCTION(), int line = __builtin_LINE())
        : lockable_(lockable), waitLimit_(false) {
        lockable_.LockWithoutTimeout(file, function, line);
    }
    ~ScopedLock() {
        if (waitLimit_)
            lockable_.Unlock();
        else
            scopedlock_detail::UnlockWithoutLimit(lockable_, 0);
    }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Lockable& lockable_;
    const bool waitLimit_;
};

}  // namespace Common
