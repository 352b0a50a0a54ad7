// The size of a picture as the code that decodes it reads it, before it is
// decoded. Private to the display folder; boundedpicture.h is the interface.
#pragma once

#include <SDL.h>

#include <cstdint>

namespace amp {
namespace sdl {

// The formats decoded by SDL_image after their size is read here (JPEG is
// decoded by jpegpicture.h).
enum class SizedFormat { kPng, kTiff, kWebp, kGif, kBmp, kPnm, kTga };

struct PictureSize {
    int64_t width = 0;
    int64_t height = 0;
};

// Reads the size of the picture at the stream's position and puts the
// position back. PNG, TIFF and WEBP through their libraries' own calls (the
// calls SDL_image makes); GIF, BMP, PNM and TGA as SDL_image's and SDL's own
// readers read them. False when the decoder would not get as far as the
// size either.
bool ReadPictureSize(SDL_RWops* src, SizedFormat format, PictureSize& size);

}  // namespace sdl
}  // namespace amp
