/*
 * Keeps the animation list under the manager's lock for each public call, while the private
 * helpers expect that lock already held. Remove and Lists therefore call ListedLocked and
 * EraseAndDelete rather than the locking methods. Most removals go through EraseAndDelete, which
 * erases every slot holding the pointer before deleting it. RemoveAll instead empties the list
 * first, and RemoveAllWithType nulls the slots. Lookups and the per-type and per-id counts skip
 * null slots; Count does not.
 */
#include "preamp/display/animmanager.h"

#include <algorithm>

#include "common/logger/log.h"
#include "common/scopedlock.h"

QLOG_SOURCE("animmanager.cpp");

namespace amp {

namespace {

// Both bounds are inclusive, and a null slot never matches; with low above high nothing matches,
// e.g. InRange(a, 5, 3) is false for any id.
bool InRange(const IAnimation* anim, uint32_t low, uint32_t high) {
    return anim != nullptr && anim->GetID() >= low && anim->GetID() <= high;
}

}  // namespace

AnimManager::AnimManager() : lock(8000, "AnimManager::Lock") {}

AnimManager::~AnimManager() { RemoveAll(); }

void AnimManager::Lock() { lock.Lock(qlogSourceFile, __func__, __LINE__); }

void AnimManager::Unlock() { lock.Unlock(qlogSourceFile, __func__, __LINE__); }

void AnimManager::Add(IAnimation* anim) {
    Common::ScopedLock<AnimManager> held(*this);
    animations.push_back(anim);
}

void AnimManager::RemoveAll() {
    Common::ScopedLock<AnimManager> held(*this);
    std::vector<IAnimation*> listed;
    // The swap empties the member list before the first delete, so it never holds a freed pointer;
    // for [a, b, a] the search over earlier entries deletes a at the first slot and skips it at
    // the third.
    listed.swap(animations);
    for (auto it = listed.begin(); it != listed.end(); ++it)
        if (std::find(listed.begin(), it, *it) == it) delete *it;  // a repeat is already gone
}

void AnimManager::RemoveAllWithID(AnimID id) { RemoveAllWithID(static_cast<uint32_t>(id)); }

void AnimManager::RemoveAllWithID(uint32_t id) { RemoveAllWithID(id, id); }

void AnimManager::RemoveAllWithID(uint32_t low, uint32_t high) {
    Common::ScopedLock<AnimManager> held(*this);
    auto first = std::find_if(animations.begin(), animations.end(),
                              [&](const IAnimation* anim) { return InRange(anim, low, high); });
    if (first != animations.end()) EraseAndDelete(*first);
}

void AnimManager::RemoveAllWithType(AnimType type) {
    Common::ScopedLock<AnimManager> held(*this);
    for (IAnimation*& slot : animations) {
        if (slot == nullptr || slot->GetType() != type) continue;
        IAnimation* anim = slot;
        // Every slot holding this pointer turns null before the delete, so the loop sees null at a
        // later repeat and skips it; [a, x, a] with a of the type ends as [null, x, null], a
        // deleted once.
        std::replace(animations.begin(), animations.end(), anim, static_cast<IAnimation*>(nullptr));
        delete anim;
    }
}

uint32_t AnimManager::Count() {
    Common::ScopedLock<AnimManager> held(*this);
    return static_cast<uint32_t>(animations.size());
}

uint32_t AnimManager::CountAllOfType(AnimType type) {
    Common::ScopedLock<AnimManager> held(*this);
    return static_cast<uint32_t>(std::count_if(animations.begin(), animations.end(), [&](const IAnimation* anim) {
        return anim != nullptr && anim->GetType() == type;
    }));
}

uint32_t AnimManager::CountAllOfID(uint32_t id) { return CountAllOfID(id, id); }

uint32_t AnimManager::CountAllOfID(AnimID id) { return CountAllOfID(static_cast<uint32_t>(id)); }

uint32_t AnimManager::CountAllOfID(uint32_t low, uint32_t high) {
    Common::ScopedLock<AnimManager> held(*this);
    return static_cast<uint32_t>(std::count_if(animations.begin(), animations.end(),
                                               [&](const IAnimation* anim) { return InRange(anim, low, high); }));
}

IAnimation* AnimManager::FindFirst(AnimType type, uint32_t id) {
    Common::ScopedLock<AnimManager> held(*this);
    for (IAnimation* anim : animations)
        if (anim != nullptr && anim->GetID() == id && anim->GetType() == type) return anim;
    return nullptr;
}

IAnimation* AnimManager::FindFirst(AnimType type) {
    Common::ScopedLock<AnimManager> held(*this);
    for (IAnimation* anim : animations)
        if (anim != nullptr && anim->GetType() == type) return anim;
    return nullptr;
}

IAnimation* AnimManager::FindFirst(uint32_t id) {
    Common::ScopedLock<AnimManager> held(*this);
    for (IAnimation* anim : animations)
        if (anim != nullptr && anim->GetID() == id) return anim;
    return nullptr;
}

IAnimation* AnimManager::FindFirst(AnimID id) { return FindFirst(static_cast<uint32_t>(id)); }

void AnimManager::Process() {
    Common::ScopedLock<AnimManager> held(*this);
    std::vector<IAnimation*> reaped;  // each entry once: an animation listed twice dies once
    // Erasing waits until after the loop, since erasing from the vector while the range-for walks
    // it would invalidate its iterators.
    for (IAnimation* anim : animations) {
        if (anim != nullptr) {
            anim->Age();
            if (!anim->IsDead()) {
                anim->Draw();
                continue;
            }
        }
        // A null slot is reaped too: EraseAndDelete(nullptr) erases every null slot, and deleting
        // null does nothing.
        if (std::find(reaped.begin(), reaped.end(), anim) == reaped.end()) reaped.push_back(anim);
    }
    for (IAnimation* anim : reaped) EraseAndDelete(anim);
}

bool AnimManager::Remove(IAnimation* anim) {
    Common::ScopedLock<AnimManager> held(*this);
    // A pointer not listed is never deleted, so a handle already removed gives false rather than a
    // second delete.
    if (!ListedLocked(anim)) return false;
    EraseAndDelete(anim);
    return true;
}

bool AnimManager::Lists(const void* anim) {
    Common::ScopedLock<AnimManager> held(*this);
    return ListedLocked(anim);
}

bool AnimManager::ListedLocked(const void* anim) const {
    // Compares addresses only and never dereferences `anim`, which is why any address may be
    // asked.
    return anim != nullptr && std::find(animations.begin(), animations.end(), anim) != animations.end();
}

void AnimManager::EraseAndDelete(IAnimation* anim) {
    // The remove-erase idiom drops every slot equal to `anim` in one pass; for null the delete
    // after it does nothing.
    animations.erase(std::remove(animations.begin(), animations.end(), anim), animations.end());
    delete anim;
}

}  // namespace amp
