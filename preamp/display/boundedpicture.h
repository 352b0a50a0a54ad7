// Pictures from outside the firmware (cover art, skin files, files the script
// loads) are decoded only once their size is known to fit in memory: a file
// of a few hundred bytes can declare a picture of gigabytes, and the decoders
// allocate the whole picture before they read a pixel of it.
//
// The size is the one the decoder itself reads, so that no reader of ours can
// see another picture in the same bytes: JPEG, GIF, TIFF and WEBP are decoded
// here through libjpeg (`jpeg_read_header` first), giflib
// (`DGifGetImageDesc` first), libtiff (its directory first, the strips or
// tiles it will decode counted too) and libwebp (`WebPGetFeatures` first, its
// coded data counted too); PNG is read through libpng's own header call
// (`png_read_info`) and then decoded by SDL_image, which calls the same
// library the same way. BMP, PNM and TGA, which SDL_image decodes with code
// of its own, are read at the fixed places and in the order that code reads
// them. The bound counts the bytes of the
// surface the decoder makes as well as its pixels. Other formats (XPM, ICO, LBM, PCX, XCF, XV) are not
// decoded (SDL's error text says so) and not logged; the caller reports it as it reports any picture that
// does not decode.
//
// A picture over the bound is refused with a warning, or, where the caller
// allows it, a JPEG is decoded at one of libjpeg's reduced scales that fits.
// A JPEG of more than kMaxJpegScans scans, a TIFF whose strips or tiles
// would decode more than kMaxTiffDecodedBytes, that reads more of its file
// than picturebound.h allows or that takes longer than kMaxTiffDecodeTime,
// and a WEBP whose data passes MaxWebpDataBytes before it is whole, are
// refused with a warning too.
// A refused picture may be asked for again every frame, so the warnings are
// thinned out: the counter of a `PictureRefusals` logs its 1st, 2nd, 4th,
// 8th, ... refusal, each line with the number refused so far.
#pragma once

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "preamp/display/picturebound.h"

namespace amp {
namespace sdl {

// Counts the pictures refused by one owner; safe from any thread.
class PictureRefusals {
public:
    // Logs the refusal of `name`, and why, when its number is a power of two.
    void Refuse(const std::string& name, const std::string& reason);

private:
    std::atomic<uint64_t> refused_{0};
};

// Decodes the picture in `src` when it fits; null otherwise (SDL's error text
// says why). Closes `src` in every case; a null `src` gives null. `name` (a
// path or URI) names the picture in the log.
SDL_Surface* LoadBoundedPicture(SDL_RWops* src, const std::string& name, PictureRefusals& refusals,
                                PictureScale scale = PictureScale::Full());

// As LoadBoundedPicture for the file at `path`, at its own size; a file whose
// name ends in ".tga" (in any case) is read as a TGA, which has no mark of
// its own, as SDL_image's loading of a file does.
SDL_Surface* LoadBoundedPictureFile(const std::string& path, PictureRefusals& refusals);

// As LoadBoundedPicture, for SDL's own BMP reader: a BMP over the bound is
// refused, everything else goes to SDL_LoadBMP_RW, which refuses what is not
// a BMP before it allocates anything.
SDL_Surface* LoadBoundedBmp(SDL_RWops* src, const std::string& name, PictureRefusals& refusals);

// How long a TIFF may take to decode (kMaxTiffDecodeTime); tests shorten it.
void SetTiffDecodeDeadline(std::chrono::milliseconds deadline);

}  // namespace sdl
}  // namespace amp
