// TIFF pictures decoded through libtiff: the size, the strips or tiles and
// the samples are read by libtiff and checked against the bound before a
// strip is read. libtiff decodes a strip or a tile at a time into a buffer
// of the size the file declares for it, whatever the picture's size says
// (a tile may be far larger than the picture, a strip's samples many and
// wide), from the strip's compressed bytes read whole, so the bound counts
// those buffers and all the bytes decoded into them, and libtiff is told to
// allocate nothing larger. What libtiff reads of the file is bounded too, in
// bytes (the directory and the strips may name the same bytes many times)
// and in time. Private to the display folder; boundedpicture.h is the
// interface.
#pragma once

#include <SDL.h>

#include <chrono>

#include "preamp/display/decodedpicture.h"

namespace amp {
namespace sdl {

// Decodes the first picture of the TIFF at the stream's position into the
// surface SDL_image gives: 32-bit RGBA, top row first. A picture whose
// pixels, buffers or decoded bytes pass the bound is too large (its
// declared size given); one that libtiff does not take is not decoded
// (SDL's error text says why), nor is one whose first strip or tile fails;
// later ones that fail are left at 0, as SDL_image left them. One whose
// directory or decoding reads more of its file than picturebound.h allows
// (beside kTiffReadMargin), or that takes longer than TiffDecodeDeadline(),
// is refused.
DecodedPicture DecodeTiff(SDL_RWops* src);

// kMaxTiffDecodeTime, unless a test has set another (boundedpicture.h).
std::chrono::milliseconds TiffDecodeDeadline();

}  // namespace sdl
}  // namespace amp
