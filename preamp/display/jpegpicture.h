// JPEG pictures decoded through libjpeg, their size read by
// `jpeg_read_header` before anything the size declares is allocated: the
// reader is the decoder. Private to the display folder; boundedpicture.h is
// the interface.
#pragma once

#include <SDL.h>

#include <cstdint>

#include "preamp/display/decodedpicture.h"
#include "preamp/display/picturebound.h"

namespace amp {
namespace sdl {

// Decodes the JPEG at the stream's position into a surface of the form
// SDL_image gives (24-bit RGB; 32 bits for a four-component picture), at its
// own size or at the reduced scale that `scale` allows, and into 32-bit RGBA
// when `scale` asks for a side to zoom to (picturebound.h). A multi-scan
// picture whose coefficients exceed kMaxJpegCoefficientBytes is too large at
// any scale; one of more than kMaxJpegScans scans is not decoded. SDL's error
// text says why a picture is not decoded.
DecodedPicture DecodeJpeg(SDL_RWops* src, PictureScale scale);

// The scale, in eighths, at which a picture of that size is decoded: 8 when
// it fits and no smaller scale is asked for; 0 when no scale allowed fits.
int JpegEighths(int64_t width, int64_t height, PictureScale scale);

}  // namespace sdl
}  // namespace amp
