/*
 * Loads a picture only when the display can hold it. The format is sniffed with SDL_image's tests.
 * JPEG, GIF, TIFF and WebP go to this firmware's own decoders, whose DecodedPicture result says
 * why a picture was refused. PNG, BMP, PNM and TGA have their size header read and checked first
 * and are decoded by SDL_image only if they fit. Each refusal is counted in PictureRefusals and
 * sets an SDL error, and a non-null stream passed in is closed on every path.
 */
#include "preamp/display/boundedpicture.h"

#include <SDL_image.h>
#include <strings.h>

#include "common/logger/log.h"
#include "preamp/display/gifpicture.h"
#include "preamp/display/jpegpicture.h"
#include "preamp/display/picturesizes.h"
#include "preamp/display/tiffpicture.h"
#include "preamp/display/webppicture.h"

QLOG_SOURCE("boundedpicture.cpp");

namespace amp {
namespace sdl {

namespace {

// A depth past the 4 bytes a pixel that most decoders make is named.
std::string BytesEach(int64_t bytesPerPixel) {
    // Example: 8 gives " of 8 bytes each"; 4 or fewer adds nothing.
    return bytesPerPixel > 4 ? " of " + std::to_string(bytesPerPixel) + " bytes each" : "";
}

enum class Format { kJpeg, kPng, kTiff, kWebp, kGif, kBmp, kPnm, kTga, kNotDecoded };

// The format SDL_image's loading takes the stream for, tried in its order; a
// format that is not decoded here ends the search as it would end SDL_image's.
Format Detect(SDL_RWops* src, bool tgaByName) {
    // TGA has no mark to test for, so only a file name ending in .tga selects it; a stream from
    // LoadBoundedPicture is never taken as TGA.
    if (tgaByName) return Format::kTga;
    const struct {
        int (*is)(SDL_RWops*);
        Format format;
    } marks[] = {
        {IMG_isCUR, Format::kNotDecoded}, {IMG_isICO, Format::kNotDecoded}, {IMG_isBMP, Format::kBmp},
        {IMG_isGIF, Format::kGif},        {IMG_isJPG, Format::kJpeg},       {IMG_isLBM, Format::kNotDecoded},
        {IMG_isPCX, Format::kNotDecoded}, {IMG_isPNG, Format::kPng},        {IMG_isPNM, Format::kPnm},
        {IMG_isTIF, Format::kTiff},       {IMG_isXCF, Format::kNotDecoded}, {IMG_isXPM, Format::kNotDecoded},
        {IMG_isXV, Format::kNotDecoded},  {IMG_isWEBP, Format::kWebp},
    };
    // The first matching test wins, so the order matters: a stream taken for CUR or ICO stops the
    // search before BMP is tried.
    for (const auto& mark : marks)
        if (mark.is(src)) return mark.format;
    return Format::kNotDecoded;
}

// Load reaches this only for PNG, BMP, PNM and TGA, so the default stands for BMP alone.
SizedFormat Sized(Format format) {
    switch (format) {
        case Format::kPng:
            return SizedFormat::kPng;
        case Format::kPnm:
            return SizedFormat::kPnm;
        case Format::kTga:
            return SizedFormat::kTga;
        default:
            return SizedFormat::kBmp;
    }
}

SDL_Surface* Decode(SDL_RWops* src, Format format) {
    switch (format) {
        case Format::kPng:
            return IMG_LoadPNG_RW(src);
        case Format::kBmp:
            return IMG_LoadBMP_RW(src);
        case Format::kPnm:
            return IMG_LoadPNM_RW(src);
        case Format::kTga:
            return IMG_LoadTGA_RW(src);
        default:
            return nullptr;
    }
}

// Closes the stream and returns null so that callers can return its result directly; the default
// of 4 bytes keeps BytesEach silent for sizes that name no depth.
SDL_Surface* Refuse(SDL_RWops* src, const std::string& name, PictureRefusals& refusals, int64_t width,
                    int64_t height, int64_t bytesPerPixel = 4) {
    const std::string size =
        std::to_string(width) + "x" + std::to_string(height) + " pixels" + BytesEach(bytesPerPixel);
    refusals.Refuse(name, size + " is more than the display can use (at most " +
                              std::to_string(kMaxPicturePixels) + " pixels, " +
                              std::to_string(kMaxPictureSide) + " a side, " +
                              std::to_string(kMaxPictureBytes) + " bytes)");
    SDL_SetError("Picture of %s is larger than the display can use", size.c_str());
    SDL_RWclose(src);
    return nullptr;
}

SDL_Surface* Decoded(SDL_RWops* src, const std::string& name, PictureRefusals& refusals,
                     const DecodedPicture& picture) {
    // Refuse closes the stream itself, so this returns at once rather than reaching the close
    // below a second time.
    if (picture.result == DecodedPicture::Result::kTooLarge)
        return Refuse(src, name, refusals, picture.width, picture.height);
    if (picture.result == DecodedPicture::Result::kTooManyDecodedBytes) {
        const std::string size = std::to_string(picture.width) + "x" + std::to_string(picture.height) +
                                 " pixels decoding " + std::to_string(picture.decodedBytes) + " bytes";
        refusals.Refuse(name, size + " in its strips or tiles is more than the display can use (at most " +
                                  std::to_string(kMaxTiffDecodedBytes) + " bytes)");
        SDL_SetError("Picture of %s is larger than the display can use", size.c_str());
    }
    // These results only record and report; the stream is then closed below and the decoder's
    // surface returned as it came.
    if (picture.result == DecodedPicture::Result::kTooManyBytesRead) {
        const std::string read = "reading more than " + std::to_string(picture.readLimit) +
                                 " bytes of a file of " + std::to_string(picture.fileBytes) + " bytes";
        refusals.Refuse(name, read + " is more than the display can use");
        SDL_SetError("Picture %s is more than the display can use", read.c_str());
    }
    if (picture.result == DecodedPicture::Result::kTooSlow) {
        const std::string time = std::to_string(TiffDecodeDeadline().count()) + " ms";
        refusals.Refuse(name, "decoding took more than " + time);
        SDL_SetError("Picture took more than %s to decode", time.c_str());
    }
    // Unlike the other refusals, this one sets no SDL error.
    if (picture.result == DecodedPicture::Result::kTooManyScans)
        refusals.Refuse(name, "more than " + std::to_string(kMaxJpegScans) + " scans");
    if (picture.result == DecodedPicture::Result::kTooMuchData) {
        const std::string size = std::to_string(picture.width) + "x" + std::to_string(picture.height) +
                                 " pixels coded in more than " +
                                 std::to_string(MaxWebpDataBytes(picture.width, picture.height)) + " bytes";
        refusals.Refuse(name, size + " is more than the display can use (at most " +
                                  std::to_string(kMaxWebpBytesPerPixel) + " bytes a pixel beside " +
                                  std::to_string(kWebpHeaderBytes) + ")");
        SDL_SetError("Picture of %s is larger than the display can use", size.c_str());
    }
    SDL_RWclose(src);
    return picture.surface;
}

SDL_Surface* Unsupported(SDL_RWops* src) {
    SDL_SetError("Unsupported image format");
    SDL_RWclose(src);
    return nullptr;
}

SDL_Surface* Load(SDL_RWops* src, const std::string& name, PictureRefusals& refusals, PictureScale scale,
                  bool tgaByName) {
    // A null stream, e.g. one SDL_RWFromFile failed to open, has nothing to close.
    if (src == nullptr) return nullptr;
    const Format format = Detect(src, tgaByName);
    if (format == Format::kNotDecoded) return Unsupported(src);
    if (format == Format::kJpeg) return Decoded(src, name, refusals, DecodeJpeg(src, scale));
    if (format == Format::kGif) return Decoded(src, name, refusals, DecodeGif(src));
    if (format == Format::kTiff) return Decoded(src, name, refusals, DecodeTiff(src));
    if (format == Format::kWebp) return Decoded(src, name, refusals, DecodeWebp(src));
    PictureSize size;
    // A size header that cannot be read is treated like a format not decoded.
    if (!ReadPictureSize(src, Sized(format), size)) return Unsupported(src);
    // Checked before Decode, so a picture too large is refused without being decoded.
    if (!PictureFits(size.width, size.height, size.bytesPerPixel))
        return Refuse(src, name, refusals, size.width, size.height, size.bytesPerPixel);
    SDL_Surface* picture = Decode(src, format);
    // SDL_image's per-format loaders take no flag to free the stream, so it is closed here whether
    // decoding worked or not.
    SDL_RWclose(src);
    return picture;
}

bool NamesTga(const std::string& path) {
    // Example: "logo.TGA" matches case-insensitively; "a.tga.png" and a name without a dot do not.
    const size_t dot = path.rfind('.');
    return dot != std::string::npos && strcasecmp(path.c_str() + dot + 1, "tga") == 0;
}

}  // namespace

void PictureRefusals::Refuse(const std::string& name, const std::string& reason) {
    // n & (n - 1) is zero only for a power of two, so the 1st, 2nd, 4th, 8th... refusals are
    // logged while every one is counted.
    const uint64_t n = ++refused_;
    if ((n & (n - 1)) != 0) return;
    QLOG_WARN << "Refused picture " << name << ": " << reason << "; " << n << " refused so far";
}

SDL_Surface* LoadBoundedPicture(SDL_RWops* src, const std::string& name, PictureRefusals& refusals,
                                PictureScale scale) {
    return Load(src, name, refusals, scale, false);
}

SDL_Surface* LoadBoundedPictureFile(const std::string& path, PictureRefusals& refusals) {
    // Files are always decoded at full scale and are the only way TGA is chosen.
    return Load(SDL_RWFromFile(path.c_str(), "rb"), path, refusals, PictureScale::Full(), NamesTga(path));
}

SDL_Surface* LoadBoundedBmp(SDL_RWops* src, const std::string& name, PictureRefusals& refusals) {
    if (src == nullptr) return nullptr;
    PictureSize size;
    // A header that cannot be read is not refused here; SDL_LoadBMP_RW then decodes or reports the
    // failure itself.
    if (ReadPictureSize(src, SizedFormat::kBmp, size) &&
        !PictureFits(size.width, size.height, size.bytesPerPixel))
        return Refuse(src, name, refusals, size.width, size.height, size.bytesPerPixel);
    // The freesrc argument of 1 makes SDL close the stream, matching Refuse's close on the other
    // path.
    return SDL_LoadBMP_RW(src, 1);
}

}  // namespace sdl
}  // namespace amp
