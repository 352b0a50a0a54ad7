/*
 * Keeps an animation's life as a count of Age calls. It ends once age reaches duration plus the
 * pre-draw duration, while AnimPersist ignores age and lives until killed.
 */
#include "preamp/display/animation.h"

namespace amp {

AnimationBase::AnimationBase(uint32_t id, uint32_t duration, AnimType type, uint32_t preDrawDuration)
    : type(type), id(id), duration(duration), preDrawDuration(preDrawDuration), age(0) {}

uint32_t AnimationBase::ResetAge() {
    age = preDrawDuration;
    return age;
}

uint32_t AnimationBase::GetDurationRemaining() const {
    const uint32_t life = duration + preDrawDuration;
    return age < life ? life - age : 0;
}

bool AnimationBase::IsDead() const { return GetDurationRemaining() == 0; }

// One past the life, so GetDurationRemaining gives 0 and IsDead holds at once.
void AnimationBase::Kill(bool) { age = duration + preDrawDuration + 1; }

namespace sdl {

AnimPersist::AnimPersist(uint32_t id, AnimType type, uint32_t preDrawDuration)
    : AnimationBase(id, 0, type, preDrawDuration), dead(false) {}

}  // namespace sdl
}  // namespace amp
