// Pictures from outside the firmware (cover art, skin files, files the script
// loads) are decoded only once their header says they fit in memory: a file
// of a few hundred bytes can declare a picture of gigabytes, and the decoders
// allocate the whole picture before they read a pixel of it.
//
// Only PNG, JPEG, GIF and BMP are decoded, each by its own decoder: the
// formats whose size is read here. Anything else is not decoded (SDL's error
// text says so) and is not logged; the caller reports it as it reports any
// picture that does not decode.
//
// A picture over the bound is refused with a warning. A refused picture may
// be asked for again every frame, so the warnings are thinned out: the
// counter of a `PictureRefusals` logs its 1st, 2nd, 4th, 8th, ... refusal,
// each line with the number refused so far.
#pragma once

#include <SDL.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace amp {
namespace sdl {

// The panel shows at most a screen of 480 by 272 pixels, but cover art comes
// at its source's size and is scaled down here: music libraries commonly
// carry covers of 3000 by 3000. Decoding one (PNG or JPEG) peaks at about
// 26 MB, a fourteenth of the memory watcher's 380 MB; a progressive JPEG
// keeps its coefficients too, about twice that. A side is also bounded by
// SDL 1.2's 16-bit row pitch at 4 bytes a pixel.
constexpr int64_t kMaxPicturePixels = int64_t{3000} * 3000;
constexpr int64_t kMaxPictureSide = 65535 / 4;

struct PictureHeader {
    enum class Format { kPng, kJpeg, kGif, kBmp };
    Format format = Format::kPng;
    int64_t width = 0;
    int64_t height = 0;
};

// Reads the format and the size of the picture (a GIF's first frame) at the
// stream's position, leaving the position as it was. False when no whole
// header of the four formats is there, or it lies beyond the first 16 MiB.
bool ReadPictureHeader(SDL_RWops* src, PictureHeader& header);

// Whether a picture of that size stays within the bound.
bool PictureFits(int64_t width, int64_t height);

// Counts the pictures refused by one owner; safe from any thread.
class PictureRefusals {
public:
    // Logs the refusal of `name` when its number is a power of two.
    void Refuse(const std::string& name, const PictureHeader& header);

private:
    std::atomic<uint64_t> refused_{0};
};

// Decodes the picture in `src` when its header says it fits; null otherwise
// (SDL's error text says why). Closes `src` in every case; a null `src` gives
// null. `name` (a path or URI) names the picture in the log.
SDL_Surface* LoadBoundedPicture(SDL_RWops* src, const std::string& name, PictureRefusals& refusals);

// As LoadBoundedPicture, for SDL's own BMP reader: a BMP over the bound is
// refused, everything else goes to SDL_LoadBMP_RW, which refuses what is not
// a BMP before it allocates anything.
SDL_Surface* LoadBoundedBmp(SDL_RWops* src, const std::string& name, PictureRefusals& refusals);

}  // namespace sdl
}  // namespace amp
