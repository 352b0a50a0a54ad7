/*
 * Steps a sprite through its sheet's frames. Draw counts calls, and when the count equals |delay|
 * DrawFrame blits one frame at (x, y) and the position moves one frame width forward or back. At
 * each end of the strip, EndPass counts the pass and kills the sprite after the last one.
 */
#include "preamp/display/animsprite.h"

#include "preamp/display/sdlnarrow.h"

namespace amp {
namespace sdl {

namespace {

// The last frame's left edge, in the unsigned arithmetic the sheet's
// width has always been taken in.
uint32_t LastFrame(const SDL_Surface* sheet, uint32_t frameWidth) {
    return static_cast<uint32_t>(sheet->w) - frameWidth;
}

}  // namespace

AnimSprite::AnimSprite(uint32_t id, IBlitTarget& display, SDL_Surface* sheet, uint32_t x,
                       uint32_t y, uint32_t frameWidth, int32_t loops, double delay)
    : AnimPersist(id, kDisplayAnim, 0),
      display(display),
      sheet(sheet),
      x(x),
      y(y),
      frameWidth(frameWidth),
      srcRect{0, 0, NarrowSize(frameWidth), NarrowSize(sheet->h)},
      delay(delay),
      position(delay > 0 ? 0.0 : LastFrame(sheet, frameWidth)),
      loops(loops),
      tickCount(0) {
    // Example: a sheet 320 wide with frames 64 wide starts at 0 for a positive delay, else at
    // LastFrame, 256.
    srcRect.x = NarrowCoord(static_cast<int64_t>(position));
}

void AnimSprite::Draw() {
    const SDL_Surface* strip = sheet.get();
    if (dead || strip == nullptr) return;
    ++tickCount;
    if (delay > 0) {
        if (static_cast<double>(tickCount) != delay) return;
        int column = TruncateToCoord(position);
        // With that sheet, columns 0, 64, ... 256 are drawn; at 320, past 320 - 64, the pass ends
        // and drawing restarts at column 0.
        if (column > strip->w - srcRect.w) {  // the strip has run out
            if (EndPass()) return;
            position = 0.0;
            column = 0;
        }
        DrawFrame(column);
        tickCount = 0;
        position += frameWidth;
        return;
    }
    if (static_cast<double>(tickCount) != -delay) return;
    DrawFrame(TruncateToCoord(position));
    tickCount = 0;
    position -= frameWidth;
    // Backward, the frame at 0 is drawn, then position becomes -64 and the pass ends; a further
    // pass restarts at the last frame.
    if (position >= 0) return;
    if (EndPass()) return;
    position = LastFrame(strip, frameWidth);
}

bool AnimSprite::EndPass() {
    if (loops == -1) return false;
    if (loops <= 1) {  // decreased, it would be 0 or less
        Kill(false);
        return true;
    }
    --loops;
    return false;
}

void AnimSprite::DrawFrame(int column) {
    SDL_Rect src = {NarrowCoord(column), 0, srcRect.w, srcRect.h};
    SDL_Rect dst = {NarrowCoord(x), NarrowCoord(y), srcRect.w, srcRect.h};
    display.Blit(sheet.get(), src, dst);
}

}  // namespace sdl
}  // namespace amp
