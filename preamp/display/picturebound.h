// The bound on the pictures from outside the firmware that the display
// decodes, and what a caller lets the decoding do with a picture over it.
// boundedpicture.h decodes within it.
#pragma once

#include <chrono>
#include <cstdint>

namespace amp {
namespace sdl {

// The panel shows at most a screen of 480 by 272 pixels, but cover art comes
// at its source's size and is scaled down here: music libraries commonly
// carry covers of 3000 by 3000. Decoding one (PNG or JPEG) peaks at about
// 26 MB, a fourteenth of the memory watcher's 380 MB. A side is also bounded
// by SDL 1.2's 16-bit row pitch at 4 bytes a pixel.
constexpr int64_t kMaxPicturePixels = int64_t{3000} * 3000;
constexpr int64_t kMaxPictureSide = 65535 / 4;
// The bytes of the surface a decoder makes: the pixels above at 32 bits.
// Most decoders make at most 4 bytes a pixel; a BMP declares its own depth,
// up to 32 bytes a pixel.
constexpr int64_t kMaxPictureBytes = kMaxPicturePixels * 4;
// libwebp holds a picture's coded data while it decodes it, and its work
// grows with that data: a lossy encoder writes even noise at full quality in
// about 1.2 bytes a pixel, and a small picture's headers and tables in a few
// hundred bytes. Data past 4 bytes a pixel, beside 64 KiB, is refused.
constexpr int64_t kMaxWebpBytesPerPixel = 4;
constexpr int64_t kWebpHeaderBytes = 64 * 1024;
// A progressive (or otherwise multi-scan) JPEG keeps the coefficients of the
// whole picture at its full size while it decodes, whatever the scale: two
// bytes a sample, as many as a 3000 by 3000 picture of three full-size
// components holds (54 MB).
constexpr int64_t kMaxJpegCoefficientBytes = kMaxPicturePixels * 3 * 2;
// Each scan of a multi-scan JPEG passes over all of those coefficients
// (about a millisecond at 3000 by 3000), and nothing in the format stops a
// file repeating its scans: encoders write about ten, and a few dozen at most.
constexpr int kMaxJpegScans = 100;
// libtiff decodes a strip or tile at a time into a buffer of the size the
// file declares for it (a tile may be far larger than the picture, and a
// strip's samples many and wide), from its compressed bytes, which it reads
// whole into a buffer of their own. Those two buffers, and all the bytes
// decoded (the work of decoding), are bounded by the samples of the bound's
// pixels at 16-bit RGBA (72 MB), which no ordinary picture within the bound
// passes; libtiff allocates nothing larger.
constexpr int64_t kMaxTiffDecodedBytes = kMaxPicturePixels * 8;
// libtiff reads and keeps every tag of the directory, unknown ones too, and
// many tags may name the same bytes of the file, as many strips may. The
// directory may read the file's bytes once (and no more than
// kMaxTiffDecodedBytes), and the whole decoding the file once and
// kMaxTiffDecodedBytes more, each with this margin.
constexpr int64_t kTiffReadMargin = 64 * 1024;
// How long libtiff may take over a TIFF, its directory and its strips or
// tiles together, checked at each read of the file. An ordinary picture
// within the bound decodes on the unit in a second or two.
constexpr std::chrono::milliseconds kMaxTiffDecodeTime{10000};

// The bytes a row of `width` pixels takes in an SDL surface of
// `bytesPerPixel`: padded to 4 bytes.
inline int64_t SurfacePitch(int64_t width, int64_t bytesPerPixel) {
    return (width * bytesPerPixel + 3) / 4 * 4;
}

// The coded data that libwebp may hold for a picture of that size.
inline int64_t MaxWebpDataBytes(int64_t width, int64_t height) {
    return kWebpHeaderBytes + width * height * kMaxWebpBytesPerPixel;
}

// Whether a picture of that size stays within the bound, in a surface of
// `bytesPerPixel`.
inline bool PictureFits(int64_t width, int64_t height, int64_t bytesPerPixel = 4) {
    return width >= 0 && height >= 0 && width <= kMaxPictureSide && height <= kMaxPictureSide &&
           width * height <= kMaxPicturePixels &&
           SurfacePitch(width, bytesPerPixel) * height <= kMaxPictureBytes;
}

// What a caller lets the decoding do with a picture larger than it needs.
struct PictureScale {
    // At its own size, refused over the bound.
    static PictureScale Full() { return {false, 0}; }
    // A JPEG is decoded at the smallest of libjpeg's scales 1/8 to 8/8 that
    // fits and whose longer side is at least `longerSide` (the largest that
    // fits when none reaches it, or when `longerSide` is 0), and, with a
    // `longerSide`, into the 32-bit RGBA surface that SDL_gfx's zoom to that
    // side works in. Other formats as Full().
    static PictureScale Reduced(int64_t longerSide) { return {true, longerSide}; }

    bool reduce;
    int64_t longerSide;
};

}  // namespace sdl
}  // namespace amp
