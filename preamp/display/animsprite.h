// A short animation cut from a sprite sheet: equal frames side by side, left
// to right. |delay| Draw calls make one frame step; a positive delay runs the
// frames left to right, zero or negative right to left. The comparison with
// the call count is exact, so only a whole |delay| of 1 or more ever steps.
// `loops` -1 plays forever; any other value is the number of passes (0 and
// other negative values give one), after which the sprite kills itself.
#pragma once

#include <SDL.h>

#include <cstdint>

#include "preamp/display/animation.h"
#include "preamp/display/keptsurface.h"

namespace amp {
namespace sdl {

class AnimSprite : public AnimPersist {
public:
    // `sheet` is the image manager's and must not be null; it is kept (see
    // keptsurface.h) for as long as the sprite lives.
    AnimSprite(uint32_t id, IBlitTarget& display, SDL_Surface* sheet, uint32_t x, uint32_t y,
               uint32_t frameWidth, int32_t loops, double delay);

    void Draw() override;

private:
    void DrawFrame(int column);
    // Counts a finished pass; true when it was the last (the sprite is dead).
    bool EndPass();

    IBlitTarget& display;
    KeptSurface sheet;
    uint32_t x;
    uint32_t y;
    uint32_t frameWidth;
    SDL_Rect srcRect;
    double delay;
    double position;  // left edge of the current frame in the sheet
    int32_t loops;
    uint32_t tickCount;  // Draw calls since the last step
};

}  // namespace sdl
}  // namespace amp
