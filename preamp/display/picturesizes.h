// The size of a picture as the code that decodes it reads it, before it is
// decoded. Private to the display folder; boundedpicture.h is the interface.
#pragma once

#include <SDL.h>

#include <cstdint>

namespace amp {
namespace sdl {

// The formats decoded by SDL_image after their size is read here (JPEG, GIF,
// TIFF and WEBP are decoded by jpegpicture.h, gifpicture.h, tiffpicture.h and
// webppicture.h).
enum class SizedFormat { kPng, kBmp, kPnm, kTga };

struct PictureSize {
    int64_t width = 0;
    int64_t height = 0;
    // Of the surface the decoder makes: at most 4 but for a BMP, whose
    // surface takes the depth the file declares.
    int64_t bytesPerPixel = 4;
};

// Reads the size of the picture at the stream's position and puts the
// position back. PNG through libpng's own call (the call SDL_image makes);
// BMP, PNM and TGA, which SDL_image and SDL decode with code of their own
// that has no call to read a header, as that code reads them. False when the
// decoder would not get as far as the size either.
bool ReadPictureSize(SDL_RWops* src, SizedFormat format, PictureSize& size);

}  // namespace sdl
}  // namespace amp
