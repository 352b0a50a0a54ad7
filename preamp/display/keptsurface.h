// A surface that the display keeps to draw on or from later: the display
// manager's display and background surfaces, a scrolling text, a sprite
// sheet. The script can free or drop such a surface, and a cache can let it
// go, while it is kept; none of that may leave the keeper drawing on freed
// memory.
//
// A surface of the script's or of a manager's gets one of SDL's own
// references (its refcount, which SDL_FreeSurface counts down and frees at
// 0), given back when it is no longer kept: it stays alive for as long as it
// is kept. The screen is SDL's: SDL_Quit frees it and the next video mode may
// replace it, whatever its count, so it is kept without a reference and
// reads as null while SDL's screen is at another address (or there is none).
// SDL hands back the same address for a new video mode, and often after
// SDL_Quit and a new one: the keeper then draws on the new screen, which is
// live, so it stays memory-safe either way.
//
// Lua thread only, like SDL's surfaces; the keeper may be destroyed on the
// thread that releases the display after the Lua thread has ended.
#pragma once

#include <SDL.h>

namespace amp {
namespace sdl {

class KeptSurface {
public:
    KeptSurface() = default;
    explicit KeptSurface(SDL_Surface* surface);
    ~KeptSurface();
    KeptSurface(KeptSurface&& other) noexcept;
    KeptSurface& operator=(KeptSurface&& other) noexcept;
    KeptSurface(const KeptSurface&) = delete;
    KeptSurface& operator=(const KeptSurface&) = delete;

    // The surface, or null when none is kept or no screen is at the kept
    // screen's address.
    SDL_Surface* get() const;

private:
    void Release();

    SDL_Surface* surface_ = nullptr;
    bool screen_ = false;  // kept without a reference
};

}  // namespace sdl
}  // namespace amp
