// One SDL surface held by the image manager, and what its pixels take. The holder owns nothing:
// destroying a SurfaceRef, or the last shared pointer to one, leaves the
// surface alone; the image manager frees it explicitly.
#pragma once

#include <SDL.h>

#include <cstddef>

namespace amp {
namespace sdl {

// The bytes of a surface's pixels; 0 for no surface.
inline size_t PixelBytes(const SDL_Surface* surface) {
    return surface != nullptr ? static_cast<size_t>(surface->pitch) * static_cast<size_t>(surface->h) : 0;
}

struct SurfaceRef {
    explicit SurfaceRef(SDL_Surface* surface) : surface(surface) {}
    SDL_Surface* surface;
};

}  // namespace sdl
}  // namespace amp
