// A line of rendered text too long for its box, scrolling through the box
// like a marquee. Each pass rests for pauseFrames steps at offset 0, then
// moves left by `speed` pixels per step; the text's start follows its end
// after `gap` blank pixels, and once the end has gone more than `gap` pixels
// past the box's left edge the next pass begins. Without loopForever the
// text makes one pass and then rests at offset 0 for good.
#pragma once

#include <SDL.h>

#include <cstdint>

#include "preamp/display/animation.h"
#include "preamp/display/keptsurface.h"

namespace amp {
namespace sdl {

class AnimScroll : public AnimPersist {
public:
    // `text` is kept (see keptsurface.h) for as long as the animation lives:
    // freed by the script or let go by the render cache meanwhile, it stays
    // alive. A null text, or a screen that SDL has let go, draws nothing.
    // `clip` is the box on the display surface. `extraValue` is
    // accepted for the script's sake and not used.
    AnimScroll(uint32_t id, IBlitTarget& display, SDL_Surface* text, SDL_Rect clip,
               bool loopForever, double speed, int extraValue);

    void Draw() override;

private:
    IBlitTarget& display;
    KeptSurface text;
    SDL_Rect clipRect;
    SDL_Rect srcRect;  // the part of the text that fits the box
    double speed;
    double position;   // scroll offset in pixels
    int32_t gap;
    int32_t pauseFrames;
    int32_t pauseCounter;
    bool loopForever;
    int32_t loopsRemaining;
};

}  // namespace sdl
}  // namespace amp
