#include "preamp/display/tiffpicture.h"

#include <tiffio.h>

#include <cstdarg>
#include <memory>

#include "preamp/display/picturebound.h"

namespace amp {
namespace sdl {

namespace {

// The stream, its offsets counted from where the TIFF starts.
struct Stream {
    SDL_RWops* src;
    int start;
};

tmsize_t Read(thandle_t handle, void* data, tmsize_t n) {
    const auto* stream = static_cast<const Stream*>(handle);
    const int got = SDL_RWread(stream->src, data, 1, static_cast<int>(n));
    return got > 0 ? got : 0;
}
tmsize_t Write(thandle_t, void*, tmsize_t) { return -1; }
toff_t Seek(thandle_t handle, toff_t offset, int whence) {
    const auto* stream = static_cast<const Stream*>(handle);
    const int64_t from = whence == SEEK_SET ? int64_t{stream->start} : 0;
    const int64_t to = from + static_cast<int64_t>(offset);
    if (to < 0 || to > INT32_MAX) return static_cast<toff_t>(-1);
    const int at = SDL_RWseek(stream->src, static_cast<int>(whence == SEEK_SET ? to : offset), whence);
    return at < stream->start ? static_cast<toff_t>(-1) : static_cast<toff_t>(at - stream->start);
}
int Close(thandle_t) { return 0; }
toff_t Size(thandle_t handle) {
    const auto* stream = static_cast<const Stream*>(handle);
    const int at = SDL_RWtell(stream->src);
    const int end = SDL_RWseek(stream->src, 0, RW_SEEK_END);
    SDL_RWseek(stream->src, at, RW_SEEK_SET);
    return end < stream->start ? 0 : static_cast<toff_t>(end - stream->start);
}
int Map(thandle_t, void**, toff_t*) { return 0; }
void Unmap(thandle_t, void*, toff_t) {}

// libtiff's errors and warnings are not reported, as SDL_image reports none;
// the last error names why a picture is not decoded.
int Quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }
int LastError(TIFF*, void*, const char* module, const char* format, va_list args) {
    char text[256];
    vsnprintf(text, sizeof text, format, args);
    SDL_SetError("TIFF: %s: %s", module != nullptr ? module : "", text);
    return 1;
}

struct TiffClose {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using Tiff = std::unique_ptr<TIFF, TiffClose>;

TIFF* Open(Stream& stream) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) return nullptr;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxTiffDecodedBytes);
    TIFFOpenOptionsSetErrorHandlerExtR(options, LastError, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, Quiet, nullptr);
    TIFF* tiff =
        TIFFClientOpenExt("TIFF", "rm", &stream, Read, Write, Seek, Close, Size, Map, Unmap, options);
    TIFFOpenOptionsFree(options);
    return tiff;
}

struct RgbaImage {
    TIFFRGBAImage image{};
    bool begun = false;
    ~RgbaImage() {
        if (begun) TIFFRGBAImageEnd(&image);
    }
};

// The bytes libtiff decodes for the whole picture, a strip or tile at a
// time, and the largest buffer it holds them in (one per sample plane read,
// up to four, when the planes are stored apart); 0 when it cannot say.
struct Decoding {
    uint64_t buffer = 0;
    uint64_t decoded = 0;
};

Decoding DecodingOf(TIFF* tiff) {
    const bool tiled = TIFFIsTiled(tiff) != 0;
    const uint64_t each = tiled ? TIFFTileSize64(tiff) : TIFFStripSize64(tiff);
    const uint64_t count = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    uint16_t planes = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planes);
    Decoding decoding;
    if (each == 0 || count == 0) return decoding;
    const uint64_t bound = static_cast<uint64_t>(kMaxTiffDecodedBytes);
    decoding.buffer = planes == PLANARCONFIG_SEPARATE ? (each > bound ? each : 4 * each) : each;
    decoding.decoded = each > bound ? each : count * each;  // count < 2^32: no overflow below 2^32 * bound
    return decoding;
}

DecodedPicture TooLarge(int64_t width, int64_t height, DecodedPicture::Result result, uint64_t decoded = 0) {
    DecodedPicture picture;
    picture.result = result;
    picture.width = width;
    picture.height = height;
    picture.decodedBytes = static_cast<int64_t>(decoded);
    return picture;
}

}  // namespace

DecodedPicture DecodeTiff(SDL_RWops* src) {
    Stream stream{src, SDL_RWtell(src)};
    SDL_ClearError();
    if (stream.start < 0) return {};
    Tiff tiff(Open(stream));
    if (!tiff) {
        if (SDL_GetError()[0] == '\0') SDL_SetError("TIFF: not a TIFF");
        return {};
    }
    char why[1024] = "";
    RgbaImage rgba;
    if (!TIFFRGBAImageOK(tiff.get(), why) ||
        !(rgba.begun = TIFFRGBAImageBegin(&rgba.image, tiff.get(), 0, why))) {
        SDL_SetError("TIFF: %s", why);
        return {};
    }
    const int64_t width = rgba.image.width;
    const int64_t height = rgba.image.height;
    if (!PictureFits(width, height)) return TooLarge(width, height, DecodedPicture::Result::kTooLarge);
    const Decoding decoding = DecodingOf(tiff.get());
    if (decoding.buffer == 0) {
        SDL_SetError("TIFF: no strips or tiles");
        return {};
    }
    const uint64_t bound = static_cast<uint64_t>(kMaxTiffDecodedBytes);
    if (decoding.buffer > bound || decoding.decoded > bound)
        return TooLarge(width, height, DecodedPicture::Result::kTooManyDecodedBytes,
                        decoding.buffer > decoding.decoded ? decoding.buffer : decoding.decoded);
    if (width == 0 || height == 0) {
        SDL_SetError("TIFF: a picture of %dx%d pixels", static_cast<int>(width), static_cast<int>(height));
        return {};
    }
    DecodedPicture picture;
    picture.width = width;
    picture.height = height;
    picture.surface = SDL_CreateRGBSurface(SDL_SWSURFACE, static_cast<int>(width), static_cast<int>(height),
                                           32, 0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000);
    if (picture.surface == nullptr) return {};
    rgba.image.req_orientation = ORIENTATION_TOPLEFT;
    if (!TIFFRGBAImageGet(&rgba.image, static_cast<uint32_t*>(picture.surface->pixels),
                          static_cast<uint32_t>(width), static_cast<uint32_t>(height))) {
        SDL_FreeSurface(picture.surface);
        if (SDL_GetError()[0] == '\0') SDL_SetError("TIFF: the picture does not decode");
        return {};
    }
    picture.result = DecodedPicture::Result::kDecoded;
    return picture;
}

}  // namespace sdl
}  // namespace amp
