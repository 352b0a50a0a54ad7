#include "preamp/display/boundedpicture.h"

#include <SDL_image.h>

#include "common/logger/log.h"

QLOG_SOURCE("boundedpicture.cpp");

namespace amp {
namespace sdl {

namespace {

// A header further in than this is not looked for: JPEG and GIF put it after
// segments and extensions of any number.
constexpr int64_t kMaxHeaderOffset = 16 * 1024 * 1024;

// Reads a header from the stream's position on; puts the position back when done.
class HeaderReader {
public:
    explicit HeaderReader(SDL_RWops* src) : src_(src), start_(SDL_RWtell(src)) {}
    ~HeaderReader() { SDL_RWseek(src_, start_, RW_SEEK_SET); }
    HeaderReader(const HeaderReader&) = delete;
    HeaderReader& operator=(const HeaderReader&) = delete;

    bool Read(Uint8* into, int n) {
        if (start_ < 0 || int64_t{SDL_RWtell(src_)} - start_ + n > kMaxHeaderOffset) return false;
        return SDL_RWread(src_, into, 1, n) == n;
    }
    bool Byte(int& value) {
        Uint8 b = 0;
        if (!Read(&b, 1)) return false;
        value = b;
        return true;
    }
    bool Skip(int n) {
        const int at = SDL_RWtell(src_);
        return at >= 0 && SDL_RWseek(src_, n, RW_SEEK_CUR) == at + n;
    }
    // Back to the header's first byte, for a format that reads from there.
    bool Rewind() { return SDL_RWseek(src_, start_, RW_SEEK_SET) == start_; }

private:
    SDL_RWops* src_;
    const int start_;
};

int64_t Be16(const Uint8* p) { return int64_t{p[0]} << 8 | p[1]; }
int64_t Be32(const Uint8* p) { return Be16(p) << 16 | Be16(p + 2); }
int64_t Le16(const Uint8* p) { return int64_t{p[1]} << 8 | p[0]; }
int64_t Le32(const Uint8* p) { return Le16(p + 2) << 16 | Le16(p); }
// A field of the file's signed form, as a size.
int64_t Magnitude(int64_t value, int bits) {
    const int64_t sign = int64_t{1} << (bits - 1);
    if (value >= sign) value -= sign * 2;
    return value < 0 ? -value : value;
}

bool ReadPng(HeaderReader& in, PictureHeader& header) {
    // Signature, then IHDR: length, type, width, height.
    Uint8 b[24];
    if (!in.Read(b, sizeof b) || std::string(reinterpret_cast<char*>(b + 12), 4) != "IHDR") return false;
    header.width = Be32(b + 16);
    header.height = Be32(b + 20);
    return true;
}

bool ReadJpeg(HeaderReader& in, PictureHeader& header) {
    Uint8 soi[2];
    if (!in.Read(soi, 2)) return false;
    while (true) {
        // Bytes between segments are skipped, as the decoder does.
        int marker = 0;
        do {
            if (!in.Byte(marker)) return false;
        } while (marker != 0xFF);
        while (marker == 0xFF)  // fill bytes
            if (!in.Byte(marker)) return false;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
        if (marker == 0xD9 || marker == 0xDA) return false;                   // no frame before the data
        Uint8 length[2];
        if (!in.Read(length, 2) || Be16(length) < 2) return false;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (!frame) {
            if (!in.Skip(static_cast<int>(Be16(length)) - 2)) return false;
            continue;
        }
        Uint8 sof[5];  // precision, height, width
        if (!in.Read(sof, sizeof sof)) return false;
        header.height = Be16(sof + 1);
        header.width = Be16(sof + 3);
        return true;
    }
}

bool ReadGif(HeaderReader& in, PictureHeader& header) {
    // The decoder allocates the first frame, whatever the logical screen says.
    Uint8 screen[13];
    if (!in.Read(screen, sizeof screen)) return false;
    if (screen[10] & 0x80 && !in.Skip(3 << ((screen[10] & 7) + 1))) return false;  // global colour table
    while (true) {
        int block = 0;
        if (!in.Byte(block)) return false;
        if (block == 0x2C) {
            Uint8 frame[8];  // left, top, width, height
            if (!in.Read(frame, sizeof frame)) return false;
            header.width = Le16(frame + 4);
            header.height = Le16(frame + 6);
            return true;
        }
        int label = 0;
        if (block != 0x21 || !in.Byte(label)) return false;  // the trailer, or not a GIF
        for (int size = 0; in.Byte(size) && size != 0;)
            if (!in.Skip(size)) return false;
    }
}

bool ReadBmp(HeaderReader& in, PictureHeader& header) {
    // File header, then the info header: its size, then the width and height,
    // 16 bits each in the old 12-byte form, 32 bits in every later one.
    Uint8 b[26];
    if (!in.Read(b, sizeof b)) return false;
    if (Le32(b + 14) == 12) {
        header.width = Magnitude(Le16(b + 18), 16);
        header.height = Magnitude(Le16(b + 20), 16);
    } else {
        header.width = Magnitude(Le32(b + 18), 32);
        header.height = Magnitude(Le32(b + 22), 32);
    }
    return true;
}

SDL_Surface* Decode(SDL_RWops* src, PictureHeader::Format format) {
    switch (format) {
        case PictureHeader::Format::kPng:
            return IMG_LoadPNG_RW(src);
        case PictureHeader::Format::kJpeg:
            return IMG_LoadJPG_RW(src);
        case PictureHeader::Format::kGif:
            return IMG_LoadGIF_RW(src);
        case PictureHeader::Format::kBmp:
            return IMG_LoadBMP_RW(src);
    }
    return nullptr;
}

SDL_Surface* Refuse(SDL_RWops* src, const std::string& name, PictureRefusals& refusals,
                    const PictureHeader& header) {
    refusals.Refuse(name, header);
    const std::string reason = "Picture of " + std::to_string(header.width) + "x" + std::to_string(header.height) +
                               " pixels is larger than the display can use";
    SDL_SetError("%s", reason.c_str());
    SDL_RWclose(src);
    return nullptr;
}

}  // namespace

bool ReadPictureHeader(SDL_RWops* src, PictureHeader& header) {
    HeaderReader in(src);
    Uint8 magic[4];
    if (!in.Read(magic, sizeof magic) || !in.Rewind()) return false;
    if (magic[0] == 0x89 && magic[1] == 'P' && magic[2] == 'N' && magic[3] == 'G') {
        header.format = PictureHeader::Format::kPng;
        return ReadPng(in, header);
    }
    if (magic[0] == 0xFF && magic[1] == 0xD8) {
        header.format = PictureHeader::Format::kJpeg;
        return ReadJpeg(in, header);
    }
    if (magic[0] == 'G' && magic[1] == 'I' && magic[2] == 'F' && magic[3] == '8') {
        header.format = PictureHeader::Format::kGif;
        return ReadGif(in, header);
    }
    if (magic[0] == 'B' && magic[1] == 'M') {
        header.format = PictureHeader::Format::kBmp;
        return ReadBmp(in, header);
    }
    return false;
}

bool PictureFits(int64_t width, int64_t height) {
    return width <= kMaxPictureSide && height <= kMaxPictureSide && width * height <= kMaxPicturePixels;
}

void PictureRefusals::Refuse(const std::string& name, const PictureHeader& header) {
    const uint64_t n = ++refused_;
    if ((n & (n - 1)) != 0) return;
    QLOG_WARN << "Refused picture " << name << ": " << header.width << "x" << header.height
              << " pixels is more than the display can use (at most " << kMaxPicturePixels << " pixels, "
              << kMaxPictureSide << " a side); " << n << " refused so far";
}

SDL_Surface* LoadBoundedPicture(SDL_RWops* src, const std::string& name, PictureRefusals& refusals) {
    if (src == nullptr) return nullptr;
    PictureHeader header;
    if (!ReadPictureHeader(src, header)) {
        SDL_SetError("Unsupported image format");
        SDL_RWclose(src);
        return nullptr;
    }
    if (!PictureFits(header.width, header.height)) return Refuse(src, name, refusals, header);
    SDL_Surface* picture = Decode(src, header.format);
    SDL_RWclose(src);
    return picture;
}

SDL_Surface* LoadBoundedBmp(SDL_RWops* src, const std::string& name, PictureRefusals& refusals) {
    if (src == nullptr) return nullptr;
    PictureHeader header;
    if (ReadPictureHeader(src, header) && header.format == PictureHeader::Format::kBmp &&
        !PictureFits(header.width, header.height))
        return Refuse(src, name, refusals, header);
    return SDL_LoadBMP_RW(src, 1);
}

}  // namespace sdl
}  // namespace amp
