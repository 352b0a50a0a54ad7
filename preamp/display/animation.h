// Animations drawn on the front-panel display. The script holds one only as
// an opaque handle; the animation manager owns it from the moment it is
// added. An animation steps once per Draw call: it counts calls, not time.
// Animations take no lock and run on the Lua thread.
#pragma once

#include <SDL.h>

#include <cstdint>

namespace amp {

// What the animations draw through: the display manager's blit onto its
// display surface, which writes the clipped size SDL drew back into `dst`.
class IBlitTarget {
public:
    virtual void Blit(SDL_Surface* source, const SDL_Rect& src, SDL_Rect& dst) = 0;

protected:
    ~IBlitTarget() = default;
};

enum AnimType : int32_t {
    kDisplayAnim = 0,  // the kind of every animation of this firmware
};

class IAnimation {
public:
    virtual ~IAnimation() = default;
    virtual AnimType GetType() const = 0;
    virtual uint32_t GetID() const = 0;
    virtual uint32_t GetAge() const = 0;
    virtual uint32_t ResetAge() = 0;  // returns the new age
    virtual uint32_t GetDuration() const = 0;
    virtual uint32_t GetPreDrawDuration() const = 0;
    virtual uint32_t GetDurationRemaining() const = 0;
    virtual bool IsDead() const = 0;
    virtual void Age() = 0;
    virtual void Draw() = 0;  // one step; a dead animation draws nothing
    virtual void Kill(bool) = 0;
};

// An animation with a fixed life of `duration` + `preDrawDuration` calls of
// Age.
class AnimationBase : public IAnimation {
public:
    AnimationBase(uint32_t id, uint32_t duration, AnimType type, uint32_t preDrawDuration);

    AnimType GetType() const override { return type; }
    uint32_t GetID() const override { return id; }
    uint32_t GetAge() const override { return age; }
    uint32_t ResetAge() override;  // back to the pre-draw duration
    uint32_t GetDuration() const override { return duration; }
    uint32_t GetPreDrawDuration() const override { return preDrawDuration; }
    uint32_t GetDurationRemaining() const override;
    bool IsDead() const override;
    void Age() override { ++age; }
    void Kill(bool) override;

private:
    AnimType type;
    uint32_t id;
    uint32_t duration;
    uint32_t preDrawDuration;
    uint32_t age;
};

namespace sdl {

// An animation that never ages and lives until it is killed.
class AnimPersist : public AnimationBase {
public:
    AnimPersist(uint32_t id, AnimType type, uint32_t preDrawDuration);

    uint32_t GetAge() const override { return 1; }
    uint32_t GetDuration() const override { return 1; }
    uint32_t GetDurationRemaining() const override { return dead ? 0 : 1; }
    bool IsDead() const override { return dead; }
    void Age() override {}
    void Kill(bool) override { dead = true; }

protected:
    bool dead;
};

}  // namespace sdl
}  // namespace amp
