// WEBP pictures decoded through libwebp: the size and features are read by
// `WebPGetFeatures` from the first bytes and checked against the bound before
// the rest is read. libwebp decodes from the whole coded data in memory, so
// the data read is bounded too (MaxWebpDataBytes for the picture's size).
// Private to the display folder; boundedpicture.h is the interface.
#pragma once

#include <SDL.h>

#include "preamp/display/decodedpicture.h"

namespace amp {
namespace sdl {

// Decodes the still WEBP at the stream's position straight into the surface
// SDL_image gave: 24-bit RGB, R first in memory (32-bit RGBA for one with
// alpha). A picture whose surface passes the bound is too large, one whose
// data does not end within MaxWebpDataBytes has too much data (its size
// given for both); an animation, and data libwebp does not take, cut short
// (shorter than its container says) or corrupt, is not decoded (SDL's error
// text says why).
DecodedPicture DecodeWebp(SDL_RWops* src);

}  // namespace sdl
}  // namespace amp
