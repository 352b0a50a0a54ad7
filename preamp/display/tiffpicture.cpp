#include "preamp/display/tiffpicture.h"

#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <memory>

#include "preamp/display/picturebound.h"

namespace amp {
namespace sdl {

namespace {

std::atomic<int64_t> decodeDeadlineMs{kMaxTiffDecodeTime.count()};

// The stream, its offsets counted from where the TIFF starts, and what
// libtiff has been given of it: at most `readLimit` bytes in all, and nothing
// once the deadline has passed. Past either, every read and every seek
// fails (libtiff then allocates nothing more for the tags still to read),
// and the decoding of the picture, once begun, stops at the strip or tile
// that failed (libtiff would otherwise try every later one, clearing a
// buffer of its compressed size for each).
struct Stream {
    SDL_RWops* src;
    int start;
    int64_t size;
    std::chrono::steady_clock::time_point deadline;
    int64_t readLimit = 0;
    int64_t given = 0;
    bool overRead = false;
    bool late = false;
    int* stopOnError = nullptr;  // the picture's decoding's, once begun

    tmsize_t Stop(bool& why) {
        why = true;
        if (stopOnError != nullptr) *stopOnError = 1;
        return 0;
    }
};

tmsize_t Read(thandle_t handle, void* data, tmsize_t n) {
    auto* stream = static_cast<Stream*>(handle);
    if (n <= 0 || stream->overRead || stream->late) return 0;
    if (std::chrono::steady_clock::now() >= stream->deadline) return stream->Stop(stream->late);
    const int64_t at = int64_t{SDL_RWtell(stream->src)} - stream->start;
    const int64_t due = std::min<int64_t>(n, std::max<int64_t>(stream->size - at, 0));
    if (stream->given + due > stream->readLimit) return stream->Stop(stream->overRead);
    const int got = SDL_RWread(stream->src, data, 1, static_cast<int>(due));
    if (got <= 0) return 0;
    stream->given += got;
    return got;
}
tmsize_t Write(thandle_t, void*, tmsize_t) { return -1; }
toff_t Seek(thandle_t handle, toff_t offset, int whence) {
    const auto* stream = static_cast<const Stream*>(handle);
    if (stream->overRead || stream->late) return static_cast<toff_t>(-1);
    const int64_t from = whence == SEEK_SET ? int64_t{stream->start} : 0;
    const int64_t to = from + static_cast<int64_t>(offset);
    if (to < 0 || to > INT32_MAX) return static_cast<toff_t>(-1);
    const int at = SDL_RWseek(stream->src, static_cast<int>(whence == SEEK_SET ? to : offset), whence);
    return at < stream->start ? static_cast<toff_t>(-1) : static_cast<toff_t>(at - stream->start);
}
int Close(thandle_t) { return 0; }
toff_t Size(thandle_t handle) { return static_cast<toff_t>(static_cast<const Stream*>(handle)->size); }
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
    // Where the strips or tiles are is read when first asked for ("D"), once
    // the picture's size and its strips are known to fit.
    TIFF* tiff =
        TIFFClientOpenExt("TIFF", "rmD", &stream, Read, Write, Seek, Close, Size, Map, Unmap, options);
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

// The bytes libtiff holds at once for a strip or tile (the buffer it decodes
// into, one per sample plane read, up to four, when the planes are stored
// apart, the largest compressed strip or tile, read whole, and where the
// strips or tiles are), and the bytes it decodes for the whole picture; 0
// when it cannot say.
struct Decoding {
    uint64_t held = 0;
    uint64_t decoded = 0;
};

Decoding DecodingOf(TIFF* tiff) {
    const bool tiled = TIFFIsTiled(tiff) != 0;
    const uint64_t each = tiled ? TIFFTileSize64(tiff) : TIFFStripSize64(tiff);
    const uint32_t count = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    uint16_t planes = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planes);
    Decoding decoding;
    if (each == 0 || count == 0) return decoding;
    const uint64_t bound = static_cast<uint64_t>(kMaxTiffDecodedBytes);
    const uint64_t buffer = planes == PLANARCONFIG_SEPARATE ? (each > bound ? each : 4 * each) : each;
    decoding.decoded = each > bound ? each : count * each;  // count < 2^32: no overflow below 2^32 * bound
    if (buffer > bound || decoding.decoded > bound) {
        decoding.held = buffer;
        return decoding;
    }
    // libtiff reads the offsets and byte counts of all the strips or tiles
    // (8 bytes each) at the first it is asked for.
    const uint64_t arrays = uint64_t{count} * 16;
    if (buffer + arrays > bound) {
        decoding.held = buffer + arrays;
        return decoding;
    }
    uint64_t compressed = 0;
    for (uint32_t i = 0; i < count; ++i) compressed = std::max(compressed, TIFFGetStrileByteCount(tiff, i));
    decoding.held = compressed > bound ? compressed : buffer + arrays + compressed;
    return decoding;
}

// The codecs whose working memory is the strip buffers counted here. Others
// size theirs from the stream (an LZMA dictionary or a ZSTD window of
// gigabytes in a strip of a few bytes; a WEBP or LERC strip decodes through
// buffers of its own) and are not decoded.
bool DecodedWithinTheBound(uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE:
        case COMPRESSION_CCITTRLE:
        case COMPRESSION_CCITTRLEW:
        case COMPRESSION_CCITTFAX3:
        case COMPRESSION_CCITTFAX4:
        case COMPRESSION_LZW:
        case COMPRESSION_OJPEG:
        case COMPRESSION_JPEG:
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
        case COMPRESSION_PACKBITS:
            return true;
        default:
            return false;
    }
}

DecodedPicture TooLarge(int64_t width, int64_t height, DecodedPicture::Result result, uint64_t decoded = 0) {
    DecodedPicture picture;
    picture.result = result;
    picture.width = width;
    picture.height = height;
    picture.decodedBytes = static_cast<int64_t>(decoded);
    return picture;
}

// A TIFF that read more than its limit or took longer than its deadline.
DecodedPicture Stopped(const Stream& stream) {
    DecodedPicture picture;
    picture.result =
        stream.late ? DecodedPicture::Result::kTooSlow : DecodedPicture::Result::kTooManyBytesRead;
    picture.readLimit = stream.readLimit;
    picture.fileBytes = stream.size;
    return picture;
}

}  // namespace

std::chrono::milliseconds TiffDecodeDeadline() { return std::chrono::milliseconds(decodeDeadlineMs.load()); }

void SetTiffDecodeDeadline(std::chrono::milliseconds deadline) { decodeDeadlineMs = deadline.count(); }

DecodedPicture DecodeTiff(SDL_RWops* src) {
    SDL_ClearError();
    const int start = SDL_RWtell(src);
    if (start < 0) return {};
    const int end = SDL_RWseek(src, 0, RW_SEEK_END);
    if (end < start || SDL_RWseek(src, start, RW_SEEK_SET) != start) return {};
    const int64_t bound = kMaxTiffDecodedBytes;
    Stream stream{src, start, end - start, std::chrono::steady_clock::now() + TiffDecodeDeadline()};
    stream.readLimit = std::min(stream.size, bound) + kTiffReadMargin;
    Tiff tiff(Open(stream));
    if (stream.overRead || stream.late) return Stopped(stream);
    if (!tiff) {
        if (SDL_GetError()[0] == '\0') SDL_SetError("TIFF: not a TIFF");
        return {};
    }
    stream.readLimit = stream.size + bound + kTiffReadMargin;
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_COMPRESSION, &compression);
    if (!DecodedWithinTheBound(compression)) {
        SDL_SetError("TIFF: compression %u is not decoded", static_cast<unsigned>(compression));
        return {};
    }
    char why[1024] = "";
    RgbaImage rgba;
    if (!TIFFRGBAImageOK(tiff.get(), why) ||
        !(rgba.begun = TIFFRGBAImageBegin(&rgba.image, tiff.get(), 0, why))) {
        SDL_SetError("TIFF: %s", why);
        return {};
    }
    stream.stopOnError = &rgba.image.stoponerr;
    const int64_t width = rgba.image.width;
    const int64_t height = rgba.image.height;
    if (!PictureFits(width, height)) return TooLarge(width, height, DecodedPicture::Result::kTooLarge);
    const Decoding decoding = DecodingOf(tiff.get());
    if (decoding.held == 0) {
        SDL_SetError("TIFF: no strips or tiles");
        return {};
    }
    if (decoding.held > static_cast<uint64_t>(bound) || decoding.decoded > static_cast<uint64_t>(bound))
        return TooLarge(width, height, DecodedPicture::Result::kTooManyDecodedBytes,
                        std::max(decoding.held, decoding.decoded));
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
    const bool got = TIFFRGBAImageGet(&rgba.image, static_cast<uint32_t*>(picture.surface->pixels),
                                      static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    if (!got || stream.overRead || stream.late) {
        SDL_FreeSurface(picture.surface);
        if (stream.overRead || stream.late) return Stopped(stream);
        if (SDL_GetError()[0] == '\0') SDL_SetError("TIFF: the picture does not decode");
        return {};
    }
    picture.result = DecodedPicture::Result::kDecoded;
    return picture;
}

}  // namespace sdl
}  // namespace amp
