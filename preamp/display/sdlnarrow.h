// SDL 1.2 and SDL_gfx take positions as Sint16 and sizes as Uint16. Wider
// values are cut to their low 16 bits (two's complement), as the script's
// coordinates always were; computing in 64 bits first keeps sums of two ints
// from overflowing before the cut.
#pragma once

#include <SDL.h>

#include <cmath>
#include <cstdint>

namespace amp {
namespace sdl {

inline Sint16 NarrowCoord(int64_t value) { return static_cast<Sint16>(static_cast<Uint16>(value)); }

inline Uint16 NarrowSize(int64_t value) { return static_cast<Uint16>(value); }

// A position in pixels truncated toward zero, then cut to 16 bits.
inline Sint16 TruncateToCoord(double value) {
    if (!std::isfinite(value)) return 0;
    return NarrowCoord(static_cast<int64_t>(std::fmod(std::trunc(value), 65536.0)));
}

}  // namespace sdl
}  // namespace amp
