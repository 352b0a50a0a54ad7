// The outcome of a picture decoded through its format's own library, the
// size read by that library's header call before anything the size declares
// is allocated. Private to the display folder; boundedpicture.h is the
// interface.
#pragma once

#include <SDL.h>

#include <cstdint>

namespace amp {
namespace sdl {

// A picture, a size over the bound (the size the header declares), a TIFF
// whose strips or tiles would decode more than kMaxTiffDecodedBytes (the
// bytes given), a TIFF that reads more of its file than its read limit (the
// limit and the file's size given) or takes longer than its deadline, a JPEG
// of more than kMaxJpegScans scans, a WEBP not whole within MaxWebpDataBytes
// of its data, or a stream that the library does not decode (SDL's error
// text says why for the JPEG and the last).
struct DecodedPicture {
    enum class Result {
        kDecoded,
        kTooLarge,
        kTooManyDecodedBytes,
        kTooManyBytesRead,
        kTooSlow,
        kTooManyScans,
        kTooMuchData,
        kNotDecoded
    };
    Result result = Result::kNotDecoded;
    SDL_Surface* surface = nullptr;  // the caller's, when decoded
    int64_t width = 0;               // as declared
    int64_t height = 0;
    int64_t decodedBytes = 0;  // a TIFF's, as declared, when too many
    int64_t readLimit = 0;     // a TIFF's, when it reads more
    int64_t fileBytes = 0;
};

}  // namespace sdl
}  // namespace amp
