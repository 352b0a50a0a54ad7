#include "preamp/display/animscroll.h"

#include <algorithm>

#include "preamp/display/sdlnarrow.h"

namespace amp {
namespace sdl {

AnimScroll::AnimScroll(uint32_t id, IBlitTarget& display, SDL_Surface* text, SDL_Rect clip,
                       bool loopForever, double speed, int)
    : AnimPersist(id, kDisplayAnim, 0),
      display(display),
      text(text),
      clipRect(clip),
      srcRect{0, 0, 0, 0},
      speed(speed),
      position(0.0),
      gap(80),
      pauseFrames(20),
      pauseCounter(20),
      loopForever(loopForever),
      loopsRemaining(loopForever ? 0 : 1) {
    if (text != nullptr) {
        srcRect.w = NarrowSize(std::min<int>(clip.w, text->w));
        srcRect.h = NarrowSize(std::min<int>(clip.h, text->h));
    }
}

void AnimScroll::Draw() {
    SDL_Surface* surface = text.get();
    if (dead || surface == nullptr) return;
    if (pauseCounter > 0)
        --pauseCounter;
    else
        position += speed;

    int offset = 0;
    if (loopForever || loopsRemaining != 0)
        offset = TruncateToCoord(position);
    else
        position = 0.0;

    const int textWidth = surface->w;
    const int boxWidth = clipRect.w;
    int shown = std::min(textWidth - offset, boxWidth);  // negative once the end has left the box
    if (offset <= textWidth) {
        SDL_Rect src = {NarrowCoord(offset), srcRect.y, NarrowSize(shown), srcRect.h};
        SDL_Rect dst = {clipRect.x, clipRect.y, NarrowSize(shown), srcRect.h};
        display.Blit(surface, src, dst);
        shown = dst.w;  // what SDL drew after clipping to the display surface
    }

    if (offset > textWidth && offset > textWidth + gap) {
        position = 0.0;
        if (!loopForever) --loopsRemaining;
        pauseCounter = pauseFrames;
    }

    // The text's start, coming in behind the gap.
    const int right = boxWidth - shown;
    if (right <= gap && offset <= textWidth) return;
    int width = right - gap;
    int x = clipRect.x + shown + gap;
    if (x < clipRect.x) {
        x = clipRect.x;
        if (width > 1) --width;
    }
    // Never past the box's right edge, and a width of 0 or less draws
    // nothing (SDL's unsigned width would wrap it to a huge one).
    width = std::min(width, clipRect.x + boxWidth - x);
    if (width <= 0) return;
    SDL_Rect src = {0, srcRect.y, NarrowSize(width), srcRect.h};
    SDL_Rect dst = {NarrowCoord(x), clipRect.y, NarrowSize(width), srcRect.h};
    display.Blit(surface, src, dst);
}

}  // namespace sdl
}  // namespace amp
