/*
 * Holds one of SDL's references to a kept surface, taken at construction and given back through
 * SDL_FreeSurface on release or reassignment. The screen takes none and is checked against SDL's
 * current screen on each get.
 */
#include "preamp/display/keptsurface.h"

#include <utility>

namespace amp {
namespace sdl {

KeptSurface::KeptSurface(SDL_Surface* surface) : surface_(surface) {
    if (surface_ == nullptr) return;
    screen_ = surface_ == SDL_GetVideoSurface();
    if (!screen_) ++surface_->refcount;
}

KeptSurface::~KeptSurface() { Release(); }

// The moved-from keeper holds null, so its destructor frees nothing.
KeptSurface::KeptSurface(KeptSurface&& other) noexcept
    : surface_(std::exchange(other.surface_, nullptr)), screen_(other.screen_) {}

KeptSurface& KeptSurface::operator=(KeptSurface&& other) noexcept {
    if (this != &other) {
        Release();
        surface_ = std::exchange(other.surface_, nullptr);
        screen_ = other.screen_;
    }
    return *this;
}

SDL_Surface* KeptSurface::get() const {
    if (screen_ && surface_ != SDL_GetVideoSurface()) return nullptr;
    return surface_;
}

void KeptSurface::Release() {
    if (surface_ != nullptr && !screen_) SDL_FreeSurface(surface_);
    surface_ = nullptr;
}

}  // namespace sdl
}  // namespace amp
