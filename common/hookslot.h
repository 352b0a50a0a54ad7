// A family of hooks through which a lower layer starts work of a higher one:
// the higher layer implements the family's interface once, in static
// storage, and the application layer (or a test) connects it; the lower
// layer reads the slot from any thread, a signal handler included, and does
// what its header says while nothing is connected. One interface object per
// family, so that a reader finds the family's whole contract in one class.
#pragma once

#include <atomic>

namespace Common {

template <class Hooks>
class HookSlot {
public:
    constexpr HookSlot() = default;
    HookSlot(const HookSlot&) = delete;
    HookSlot& operator=(const HookSlot&) = delete;

    // Replaces the connected object; nullptr disconnects. The object outlives
    // every use (static storage).
    void Connect(Hooks* hooks) noexcept { hooks_.store(hooks); }
    // The connected object, or nullptr.
    Hooks* Get() const noexcept { return hooks_.load(); }

private:
    static_assert(std::atomic<Hooks*>::is_always_lock_free, "a signal handler reads the slot");
    std::atomic<Hooks*> hooks_{nullptr};
};

}  // namespace Common
