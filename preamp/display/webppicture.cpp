#include "preamp/display/webppicture.h"

#include <webp/decode.h>

#include <algorithm>
#include <new>
#include <vector>

#include "preamp/display/picturebound.h"

namespace amp {
namespace sdl {

namespace {

constexpr int64_t kFirstRead = 4096;

// The coded data, read from the stream in as few steps as the checks need:
// its first bytes, then all up to the stream's end or a limit at once, into
// one allocation of that size. A stream that cannot be measured reads as
// empty.
class CodedData {
public:
    explicit CodedData(SDL_RWops* src) : src_(src) {
        const int start = SDL_RWtell(src);
        const int end = SDL_RWseek(src, 0, RW_SEEK_END);
        if (start >= 0 && end >= start && SDL_RWseek(src, start, RW_SEEK_SET) == start)
            streamBytes_ = end - start;
    }

    // Reads on to `limit` bytes in all, or to the stream's end; false when
    // nothing more was read.
    bool ReadUpTo(int64_t limit) {
        const int64_t had = static_cast<int64_t>(bytes_.size());
        const int64_t want = std::min(limit, streamBytes_) - had;
        if (want <= 0) return false;
        bytes_.resize(static_cast<size_t>(had + want));
        const int got = SDL_RWread(src_, bytes_.data() + had, 1, static_cast<int>(want));
        bytes_.resize(static_cast<size_t>(had + (got > 0 ? got : 0)));
        return got > 0;
    }
    const uint8_t* Bytes() const { return bytes_.data(); }
    size_t Size() const { return bytes_.size(); }

private:
    SDL_RWops* src_;
    int64_t streamBytes_ = 0;
    std::vector<uint8_t> bytes_;
};

DecodedPicture NotDecoded(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY:
            SDL_SetError("WEBP: out of memory");
            break;
        case VP8_STATUS_UNSUPPORTED_FEATURE:
            SDL_SetError("WEBP: an animation or a feature that still pictures do not have");
            break;
        case VP8_STATUS_SUSPENDED:
        case VP8_STATUS_NOT_ENOUGH_DATA:
            SDL_SetError("WEBP: the picture is cut short");
            break;
        default:
            SDL_SetError("WEBP: the data is corrupt");
    }
    return {};
}

DecodedPicture Refused(int64_t width, int64_t height, DecodedPicture::Result result) {
    DecodedPicture picture;
    picture.result = result;
    picture.width = width;
    picture.height = height;
    return picture;
}

// A surface whose pixels hold R, G and B in that order in memory, then A
// when `alpha`.
SDL_Surface* RgbSurface(int width, int height, bool alpha) {
#if SDL_BYTEORDER == SDL_LIL_ENDIAN
    return SDL_CreateRGBSurface(SDL_SWSURFACE, width, height, alpha ? 32 : 24, 0x0000FF, 0x00FF00, 0xFF0000,
                                alpha ? 0xFF000000 : 0);
#else
    if (alpha)
        return SDL_CreateRGBSurface(SDL_SWSURFACE, width, height, 32, 0xFF000000, 0x00FF0000, 0x0000FF00,
                                    0x000000FF);
    return SDL_CreateRGBSurface(SDL_SWSURFACE, width, height, 24, 0xFF0000, 0x00FF00, 0x0000FF, 0);
#endif
}

// Reads the data before the surface is made, so that nothing is left when a
// read runs out of memory.
DecodedPicture Decode(SDL_RWops* src) {
    CodedData data(src);
    WebPBitstreamFeatures features{};
    VP8StatusCode status = VP8_STATUS_NOT_ENOUGH_DATA;
    // A plain picture's header is in its first 30 bytes; an extended one's
    // may follow other chunks.
    for (const int64_t upTo : {kFirstRead, kWebpHeaderBytes}) {
        if (!data.ReadUpTo(upTo) ||
            (status = WebPGetFeatures(data.Bytes(), data.Size(), &features)) != VP8_STATUS_NOT_ENOUGH_DATA)
            break;
    }
    if (status != VP8_STATUS_OK) return NotDecoded(status);
    const bool alpha = features.has_alpha != 0;
    if (!PictureFits(features.width, features.height, alpha ? 4 : 3))
        return Refused(features.width, features.height, DecodedPicture::Result::kTooLarge);
    // libwebp's own checks of the container's sizes see all the data there is
    // within the bound.
    const int64_t limit = MaxWebpDataBytes(features.width, features.height);
    data.ReadUpTo(limit);
    DecodedPicture picture;
    picture.width = features.width;
    picture.height = features.height;
    picture.surface = RgbSurface(features.width, features.height, alpha);
    if (picture.surface == nullptr) return {};
    // The options are the defaults of libwebp's one-call decoding.
    WebPDecoderConfig config;
    WebPInitDecoderConfig(&config);
    config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = static_cast<uint8_t*>(picture.surface->pixels);
    config.output.u.RGBA.stride = picture.surface->pitch;
    config.output.u.RGBA.size =
        static_cast<size_t>(picture.surface->pitch) * static_cast<size_t>(picture.surface->h);
    status = WebPDecode(data.Bytes(), data.Size(), &config);
    if (status == VP8_STATUS_OK) {
        picture.result = DecodedPicture::Result::kDecoded;
        return picture;
    }
    SDL_FreeSurface(picture.surface);
    if (status == VP8_STATUS_NOT_ENOUGH_DATA && static_cast<int64_t>(data.Size()) >= limit)
        return Refused(features.width, features.height, DecodedPicture::Result::kTooMuchData);
    return NotDecoded(status);
}

}  // namespace

DecodedPicture DecodeWebp(SDL_RWops* src) {
    try {
        return Decode(src);
    } catch (const std::bad_alloc&) {
        return NotDecoded(VP8_STATUS_OUT_OF_MEMORY);
    }
}

}  // namespace sdl
}  // namespace amp
