#include "preamp/display/gifpicture.h"

#include <gif_lib.h>

#include <memory>

#include "preamp/display/picturebound.h"

namespace amp {
namespace sdl {

namespace {

// The stream's end reads as a short read, which giflib takes as an error.
int ReadStream(GifFileType* gif, GifByteType* into, int n) {
    const int got = SDL_RWread(static_cast<SDL_RWops*>(gif->UserData), into, 1, n);
    return got > 0 ? got : 0;
}

struct GifClose {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};
using Gif = std::unique_ptr<GifFileType, GifClose>;

DecodedPicture NotDecoded(int error) {
    const char* text = GifErrorString(error);
    SDL_SetError("GIF: %s", text != nullptr ? text : "not a GIF");
    return {};
}

DecodedPicture TooLarge(int64_t width, int64_t height) {
    DecodedPicture picture;
    picture.result = DecodedPicture::Result::kTooLarge;
    picture.width = width;
    picture.height = height;
    return picture;
}

// Reads the records before the first frame; the transparent colour of the
// last graphic control among them, or NO_TRANSPARENT_COLOR. False when the
// stream ends or errs first.
bool SkipToFirstFrame(GifFileType* gif, int& transparent) {
    while (true) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return false;
        if (type == IMAGE_DESC_RECORD_TYPE) return true;
        if (type != EXTENSION_RECORD_TYPE) {
            gif->Error = D_GIF_ERR_NO_IMAG_DSCR;
            return false;
        }
        int code = 0;
        GifByteType* block = nullptr;  // its length first; null after the last
        if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
        GraphicsControlBlock control;
        if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr &&
            DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK)
            transparent = control.TransparentColor;
        while (block != nullptr)
            if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
    }
}

// The frame's rows in the order they are stored: interlaced, every 8th from
// 0, every 8th from 4, every 4th from 2, then every 2nd from 1. A row that
// does not decode ends the frame.
void ReadRows(GifFileType* gif, SDL_Surface* surface) {
    const int height = surface->h;
    auto read = [&](int y) {
        return DGifGetLine(gif, static_cast<GifPixelType*>(surface->pixels) + y * surface->pitch,
                           surface->w) == GIF_OK;
    };
    if (!gif->Image.Interlace) {
        for (int y = 0; y < height; ++y)
            if (!read(y)) return;
        return;
    }
    const int starts[] = {0, 4, 2, 1};
    const int steps[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
        for (int y = starts[pass]; y < height; y += steps[pass])
            if (!read(y)) return;
}

}  // namespace

DecodedPicture DecodeGif(SDL_RWops* src) {
    int error = 0;
    Gif gif(DGifOpen(src, ReadStream, &error));
    if (!gif) return NotDecoded(error);
    if (!PictureFits(gif->SWidth, gif->SHeight, 1)) return TooLarge(gif->SWidth, gif->SHeight);
    int transparent = NO_TRANSPARENT_COLOR;
    if (!SkipToFirstFrame(gif.get(), transparent) || DGifGetImageDesc(gif.get()) == GIF_ERROR)
        return NotDecoded(gif->Error);
    const GifImageDesc& frame = gif->Image;
    if (frame.Width < 1 || frame.Height < 1) {
        SDL_SetError("GIF: a frame of %dx%d pixels", frame.Width, frame.Height);
        return {};
    }
    if (!PictureFits(frame.Width, frame.Height, 1)) return TooLarge(frame.Width, frame.Height);
    DecodedPicture picture;
    picture.width = frame.Width;
    picture.height = frame.Height;
    picture.surface = SDL_CreateRGBSurface(SDL_SWSURFACE, frame.Width, frame.Height, 8, 0, 0, 0, 0);
    if (picture.surface == nullptr) return {};
    if (const ColorMapObject* table = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap) {
        SDL_Color colours[256];
        const int count = table->ColorCount < 256 ? table->ColorCount : 256;
        for (int i = 0; i < count; ++i)
            colours[i] = {table->Colors[i].Red, table->Colors[i].Green, table->Colors[i].Blue, 0};
        SDL_SetColors(picture.surface, colours, 0, count);
    }
    if (transparent != NO_TRANSPARENT_COLOR)
        SDL_SetColorKey(picture.surface, SDL_SRCCOLORKEY, static_cast<Uint32>(transparent));
    ReadRows(gif.get(), picture.surface);
    picture.result = DecodedPicture::Result::kDecoded;
    return picture;
}

}  // namespace sdl
}  // namespace amp
