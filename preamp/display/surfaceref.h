// One SDL surface held by the image manager. The holder owns nothing:
// destroying a SurfaceRef, or the last shared pointer to one, leaves the
// surface alone; the image manager frees it explicitly.
#pragma once

#include <SDL.h>

namespace amp {
namespace sdl {

struct SurfaceRef {
    explicit SurfaceRef(SDL_Surface* surface) : surface(surface) {}
    SDL_Surface* surface;
};

}  // namespace sdl
}  // namespace amp
