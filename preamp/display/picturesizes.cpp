#include "preamp/display/picturesizes.h"

#include <png.h>

#include <cctype>
#include <csetjmp>

namespace amp {
namespace sdl {

namespace {

// Puts the stream's position back when a reading ends.
class Rewind {
public:
    explicit Rewind(SDL_RWops* src) : src_(src), start_(SDL_RWtell(src)) {}
    ~Rewind() { SDL_RWseek(src_, start_, RW_SEEK_SET); }
    Rewind(const Rewind&) = delete;
    Rewind& operator=(const Rewind&) = delete;
    bool Valid() const { return start_ >= 0; }

private:
    SDL_RWops* src_;
    const int start_;
};

bool Read(SDL_RWops* src, Uint8* into, int n) { return SDL_RWread(src, into, 1, n) == n; }

int64_t Le16(const Uint8* p) { return int64_t{p[1]} << 8 | p[0]; }
int64_t Le32(const Uint8* p) { return Le16(p + 2) << 16 | Le16(p); }
int64_t Signed32(int64_t value) { return value >= (int64_t{1} << 31) ? value - (int64_t{1} << 32) : value; }

// PNG: libpng reads up to the first image data, as SDL_image's png_read_info does.
void PngRead(png_structp png, png_bytep data, png_size_t length) {
    auto* src = static_cast<SDL_RWops*>(png_get_io_ptr(png));
    if (SDL_RWread(src, data, 1, static_cast<int>(length)) != static_cast<int>(length))
        png_error(png, "read error");
}
void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarning(png_structp, png_const_charp) {}

bool ReadPngSize(SDL_RWops* src, PictureSize& size) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, src, PngRead);
    png_read_info(png, info);
    size.width = png_get_image_width(png, info);
    size.height = png_get_image_height(png, info);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// BMP: the file header, then the info header's size and the width, height,
// planes and bits a pixel after it: 16-bit sizes without sign in the old
// 12-byte form, 32 bits with sign in every later form; a negative height is a
// picture stored top down. Pictures of 1 and 4 bits are expanded to 8; any
// other depth makes a surface of that depth, however many bytes a pixel.
bool ReadBmpSize(SDL_RWops* src, PictureSize& size) {
    Uint8 header[30];
    if (!Read(src, header, 26) || header[0] != 'B' || header[1] != 'M') return false;
    int64_t bits = 0;
    if (Le32(header + 14) == 12) {
        size.width = Le16(header + 18);
        size.height = Le16(header + 20);
        bits = Le16(header + 24);
    } else {
        if (!Read(src, header + 26, 4)) return false;
        size.width = Signed32(Le32(header + 18));
        const int64_t height = Signed32(Le32(header + 22));
        size.height = height < 0 ? -height : height;
        bits = Le16(header + 28);
    }
    size.bytesPerPixel = bits <= 8 ? 1 : (bits + 7) / 8;
    return true;
}

// PNM: the magic, then width and height as SDL_image's number reader takes
// them: blanks and comments skipped, then digits summed up in an int until
// the first byte that is not a digit, the first byte counted whatever it is.
int PnmNumber(SDL_RWops* src) {
    Uint8 c = 0;
    do {
        if (!Read(src, &c, 1)) return 0;
        if (c == '#') {
            do {
                if (!Read(src, &c, 1)) return -1;
            } while (c != '\r' && c != '\n');
        }
    } while (std::isspace(c));
    uint32_t number = 0;  // wraps as the decoder's int does
    do {
        number = number * 10 + static_cast<uint32_t>(static_cast<int>(c) - '0');
        if (!Read(src, &c, 1)) return -1;
    } while (std::isdigit(c));
    return static_cast<int>(number);
}

bool ReadPnmSize(SDL_RWops* src, PictureSize& size) {
    Uint8 magic[2];
    if (!Read(src, magic, sizeof magic)) return false;
    size.width = PnmNumber(src);
    size.height = PnmNumber(src);
    return size.width > 0 && size.height > 0;
}

// TGA: width and height at their fixed places in the 18-byte header.
bool ReadTgaSize(SDL_RWops* src, PictureSize& size) {
    Uint8 header[18];
    if (!Read(src, header, sizeof header)) return false;
    size.width = Le16(header + 12);
    size.height = Le16(header + 14);
    return true;
}

}  // namespace

bool ReadPictureSize(SDL_RWops* src, SizedFormat format, PictureSize& size) {
    Rewind rewind(src);
    if (!rewind.Valid()) return false;
    switch (format) {
        case SizedFormat::kPng:
            return ReadPngSize(src, size);
        case SizedFormat::kBmp:
            return ReadBmpSize(src, size);
        case SizedFormat::kPnm:
            return ReadPnmSize(src, size);
        case SizedFormat::kTga:
            return ReadTgaSize(src, size);
    }
    return false;
}

}  // namespace sdl
}  // namespace amp
