// The bound on the pictures from outside the firmware that the display
// decodes, and what a caller lets the decoding do with a picture over it.
// boundedpicture.h decodes within it.
#pragma once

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
// A progressive (or otherwise multi-scan) JPEG keeps the coefficients of the
// whole picture at its full size while it decodes, whatever the scale: two
// bytes a sample, as many as a 3000 by 3000 picture of three full-size
// components holds (54 MB).
constexpr int64_t kMaxJpegCoefficientBytes = kMaxPicturePixels * 3 * 2;

// Whether a picture of that size stays within the bound.
inline bool PictureFits(int64_t width, int64_t height) {
    return width >= 0 && height >= 0 && width <= kMaxPictureSide && height <= kMaxPictureSide &&
           width * height <= kMaxPicturePixels;
}

// What a caller lets the decoding do with a picture larger than it needs.
struct PictureScale {
    // At its own size, refused over the bound.
    static PictureScale Full() { return {false, 0}; }
    // A JPEG larger than the bound is decoded at the smallest of libjpeg's
    // scales 1/8 to 7/8 that fits and whose longer side is at least
    // `longerSide` (the largest that fits when none reaches it, or when
    // `longerSide` is 0). Other formats, and pictures within the bound, as
    // Full().
    static PictureScale Reduced(int64_t longerSide) { return {true, longerSide}; }

    bool reduce;
    int64_t longerSide;
};

}  // namespace sdl
}  // namespace amp
