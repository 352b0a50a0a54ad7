// Owner of the live animations: one list under a timed lock. Every
// animation added is the manager's until it is removed here, and is deleted
// through its virtual destructor then or when the manager is destroyed.
//
// The list may hold null and may hold one animation twice (Add checks
// neither); each animation is still deleted exactly once, and removing it
// takes every slot that holds it, so no slot is left pointing at freed
// memory. The script draws the animations itself; Process is the manager's
// own frame step, which nothing in the firmware calls.
#pragma once

#include <cstdint>
#include <vector>

#include "common/timehelper.h"
#include "preamp/display/animation.h"
#include "preamp/display/animid.h"

namespace amp {

class IAnimManager {
public:
    virtual ~IAnimManager() = default;
    virtual void Add(IAnimation* anim) = 0;
    virtual void RemoveAll() = 0;
    virtual void RemoveAllWithID(AnimID id) = 0;
    virtual void RemoveAllWithID(uint32_t id) = 0;
    virtual void RemoveAllWithID(uint32_t low, uint32_t high) = 0;
    virtual void RemoveAllWithType(AnimType type) = 0;
    virtual uint32_t Count() = 0;
    virtual uint32_t CountAllOfType(AnimType type) = 0;
    virtual uint32_t CountAllOfID(uint32_t id) = 0;
    virtual uint32_t CountAllOfID(uint32_t low, uint32_t high) = 0;
    virtual uint32_t CountAllOfID(AnimID id) = 0;
    virtual IAnimation* FindFirst(AnimType type, uint32_t id) = 0;
    virtual IAnimation* FindFirst(AnimType type) = 0;
    virtual IAnimation* FindFirst(uint32_t id) = 0;
    virtual IAnimation* FindFirst(AnimID id) = 0;
    virtual void Process() = 0;
    // Deletes `anim` when it is listed; false (and nothing touched) when not.
    virtual bool Remove(IAnimation* anim) = 0;
};

class AnimManager : public IAnimManager {
public:
    AnimManager();
    // Deletes every animation still listed.
    ~AnimManager() override;
    AnimManager(const AnimManager&) = delete;
    AnimManager& operator=(const AnimManager&) = delete;

    void Lock();
    void Unlock();

    void Add(IAnimation* anim) override;  // appended; no check for null or repeats
    void RemoveAll() override;
    // Deletes the first listed animation whose id lies in [low, high], and
    // only that one.
    void RemoveAllWithID(AnimID id) override;
    void RemoveAllWithID(uint32_t id) override;
    void RemoveAllWithID(uint32_t low, uint32_t high) override;
    // Deletes every animation of that type; their slots stay, set to null.
    void RemoveAllWithType(AnimType type) override;
    uint32_t Count() override;  // slots, null ones included
    uint32_t CountAllOfType(AnimType type) override;
    uint32_t CountAllOfID(uint32_t id) override;
    uint32_t CountAllOfID(uint32_t low, uint32_t high) override;
    uint32_t CountAllOfID(AnimID id) override;
    IAnimation* FindFirst(AnimType type, uint32_t id) override;
    IAnimation* FindFirst(AnimType type) override;
    IAnimation* FindFirst(uint32_t id) override;
    IAnimation* FindFirst(AnimID id) override;
    // Ages every animation and draws the live ones; drops null slots and
    // deletes the dead.
    void Process() override;
    bool Remove(IAnimation* anim) override;
    // Whether `anim` is a live animation of this manager: any address may be
    // asked, so that a handle from outside is checked before it is used.
    bool Lists(const void* anim);

private:
    // Caller must lock.
    bool ListedLocked(const void* anim) const;
    // Deletes `anim` and erases every slot holding it. Caller must lock.
    void EraseAndDelete(IAnimation* anim);

    TimedPThreadMutex lock;
    std::vector<IAnimation*> animations;  // guarded by lock
};

}  // namespace amp
