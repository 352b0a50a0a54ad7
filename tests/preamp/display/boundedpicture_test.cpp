// Pictures decoded only when the size their decoder reads fits: each decoded
// format where real files put its size, the bound's edges in pixels and in
// bytes, headers that lie, GIFs decoded by giflib and WEBPs by libwebp as
// SDL_image gave them (WEBPs giving their memory back), JPEGs decoded at a
// reduced scale and within a count of scans, and refusal lines that a picture
// asked for every frame cannot flood.
#include "preamp/display/boundedpicture.h"

#include <SDL.h>
#include <SDL_image.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <tiffio.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/logcapture.h"
#include "tests/support/testimages.h"
#include "tests/support/testsupport.h"

namespace {

using amp::sdl::LoadBoundedBmp;
using amp::sdl::LoadBoundedPicture;
using amp::sdl::LoadBoundedPictureFile;
using amp::sdl::PictureRefusals;
using amp::sdl::PictureScale;
using qtest::PictureDeclaring;
using qtest::PictureFormat;

SDL_RWops* Stream(const std::string& bytes) {
    return SDL_RWFromConstMem(bytes.data(), static_cast<int>(bytes.size()));
}

// A segment of `size` bytes that JPEG readers skip (a comment).
std::string JpegComment(size_t size) {
    std::string segment = "\xff\xfe";
    segment += static_cast<char>((size + 2) >> 8);
    segment += static_cast<char>((size + 2) & 0xFF);
    return segment + std::string(size, 'c');
}

// A JPEG whose frame header declares 16383 by 16383, with a stuffed zero
// after its start (which libjpeg skips as stray bytes) and a decoy frame of
// 16 by 16 before its end: a reader that takes the zero for a marker reads
// the next two bytes as its length and lands on the decoy.
std::string JpegWithADecoyFrame() {
    std::string real = PictureDeclaring(PictureFormat::kJpeg, 16383, 16383);
    const std::string decoy("\xff\xc0\x00\x11\x08\x00\x10\x00\x10\x03\x01\x11\x00\x02\x11\x01\x03\x11\x01",
                            19);
    real.insert(real.size() - 2, decoy);
    const size_t decoyAt = real.size() - 2 - decoy.size() + 4;  // after the four bytes inserted below
    const size_t length = decoyAt - 4;                          // counted from the length's own first byte
    std::string bytes = real.substr(0, 2) + "\xff" + std::string(1, '\0');
    bytes += static_cast<char>(length >> 8);
    bytes += static_cast<char>(length & 0xFF);
    return bytes + real.substr(2);
}

class BoundedPictureTest : public ::testing::Test {
protected:
    // A file of the test's own holding `bytes`.
    std::string FileOf(const std::string& name, const std::string& bytes) {
        qtest::WriteFile(dir / name, bytes);
        return dir / name;
    }

    qtest::TempDir dir;
};

TEST_F(BoundedPictureTest, EachFormatIsReadWhereRealFilesPutItsSizeAndDecodedWhenItFits) {
    std::string jpegBehindSegments = PictureDeclaring(PictureFormat::kJpeg, 16, 16);
    jpegBehindSegments.insert(2, JpegComment(60000) + JpegComment(60000) + "\xff\xff");  // and fill bytes
    std::string gifBehindExtension = PictureDeclaring(PictureFormat::kGif, 16, 16);
    gifBehindExtension.insert(19, std::string("\x21\xf9\x04\x00\x00\x00\x00\x00", 8));  // graphic control
    std::string pnmWithComments = "P6 # where\n16\n# and\n16 255\n" + std::string(16 * 16 * 3, '\x10');
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"png", PictureDeclaring(PictureFormat::kPng, 16, 16)},
        {"jpeg", PictureDeclaring(PictureFormat::kJpeg, 16, 16)},
        {"progressive jpeg", qtest::ProgressiveJpegDeclaring(16, 16)},
        {"gif", PictureDeclaring(PictureFormat::kGif, 16, 16)},
        {"bmp", PictureDeclaring(PictureFormat::kBmp, 16, 16)},
        {"tiff", PictureDeclaring(PictureFormat::kTiff, 16, 16)},
        {"webp", PictureDeclaring(PictureFormat::kWebp, 16, 16)},
        {"pnm", PictureDeclaring(PictureFormat::kPnm, 16, 16)},
        {"jpeg behind large segments", jpegBehindSegments},
        {"gif behind an extension", gifBehindExtension},
        {"top-down bmp", PictureDeclaring(PictureFormat::kBmp, 16, -16)},
        {"pnm with comments", pnmWithComments},
    };
    qtest::LogCapture log;
    PictureRefusals refusals;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool fromFile : {false, true}) {
            SDL_Surface* picture = fromFile ? LoadBoundedPictureFile(FileOf("picture", c.bytes), refusals)
                                            : LoadBoundedPicture(Stream(c.bytes), c.name, refusals);
            ASSERT_NE(picture, nullptr) << SDL_GetError();
            EXPECT_EQ(picture->w, 16);
            EXPECT_EQ(picture->h, 16);
            SDL_FreeSurface(picture);
        }
    }
    // A TGA has no mark of its own: it is one by its file's name.
    SDL_Surface* tga =
        LoadBoundedPictureFile(FileOf("cover.TGA", PictureDeclaring(PictureFormat::kTga, 16, 16)), refusals);
    ASSERT_NE(tga, nullptr) << SDL_GetError();
    EXPECT_EQ(tga->w, 16);
    SDL_FreeSurface(tga);
    EXPECT_EQ(log.Occurrences("Refused picture"), 0u);
}

// What no decoder takes, a header cut short, and formats not decoded here
// give null without a line: the caller reports them as any picture that
// does not decode.
TEST_F(BoundedPictureTest, WhatIsNotAWholePictureOfTheDecodedFormatsIsNotDecoded) {
    const std::string cases[] = {
        PictureDeclaring(PictureFormat::kPng, 16, 16).substr(0, 20),
        PictureDeclaring(PictureFormat::kJpeg, 16, 16).substr(0, 100),
        PictureDeclaring(PictureFormat::kGif, 16, 16).substr(0, 20),
        PictureDeclaring(PictureFormat::kBmp, 16, 16).substr(0, 20),
        PictureDeclaring(PictureFormat::kTiff, 16, 16).substr(0, 40),
        PictureDeclaring(PictureFormat::kWebp, 16, 16).substr(0, 20),
        "P6\n16",
        "/* XPM */\nstatic char *p[] = {\n\"1 1 1 1\",\n\"a c #000000\",\n\"a\"};\n",
        "<html><body>404 Not Found</body></html>\n",
        "",
    };
    qtest::LogCapture log;
    PictureRefusals refusals;
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.substr(0, 8));
        EXPECT_EQ(LoadBoundedPicture(Stream(bytes), "cut", refusals), nullptr);
        EXPECT_STRNE(SDL_GetError(), "");
    }
    EXPECT_STREQ(SDL_GetError(), "Unsupported image format");
    EXPECT_EQ(log.Occurrences("Refused picture"), 0u);
    EXPECT_EQ(LoadBoundedPicture(nullptr, "no stream", refusals), nullptr);
}

TEST_F(BoundedPictureTest, TheBoundCountsPixelsAndEachSide) {
    const struct {
        int64_t width, height;
        bool fits;
    } cases[] = {
        {3000, 3000, true}, {3001, 3000, false},   {16383, 549, true},           {16384, 1, false},
        {1, 16384, false},  {65535, 65535, false}, {int64_t{1} << 32, 1, false}, {-16, 16, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(amp::sdl::PictureFits(c.width, c.height), c.fits) << c.width << "x" << c.height;
}

// Every header that declares more than the bound is refused before its
// picture is allocated, whatever the bytes after it; the 1st, 2nd, 4th,
// 8th, ... refusal of one owner is logged, with the picture's name and size
// and the number so far.
TEST_F(BoundedPictureTest, LyingHeadersAreRefusedAndLoggedSparingly) {
    std::string oldBmp = PictureDeclaring(PictureFormat::kBmp, 16, 16);
    oldBmp[14] = 12;  // 16-bit sizes without sign at 18 and 20
    oldBmp.replace(18, 4, "\x40\x1f\xff\xff", 4);
    const struct {
        const char* name;
        std::string bytes;
        const char* size;
    } cases[] = {
        {"png", PictureDeclaring(PictureFormat::kPng, 8000, 8000), "8000x8000"},
        {"jpeg with a decoy frame", JpegWithADecoyFrame(), "16383x16383"},
        {"gif", PictureDeclaring(PictureFormat::kGif, 16000, 16000), "16000x16000"},
        {"jpeg", PictureDeclaring(PictureFormat::kJpeg, 60000, 200), "60000x200"},
        {"progressive jpeg", qtest::ProgressiveJpegDeclaring(8000, 8000), "8000x8000"},
        {"bmp", PictureDeclaring(PictureFormat::kBmp, 8000, -8000), "8000x8000"},
        {"old bmp", oldBmp, "8000x65535"},
        {"tiff", PictureDeclaring(PictureFormat::kTiff, 8000, 8000), "8000x8000"},
        {"webp", PictureDeclaring(PictureFormat::kWebp, 8000, 8000), "8000x8000"},
        {"pnm", PictureDeclaring(PictureFormat::kPnm, 8000, 8000), "8000x8000"},
        {"png, one side too long", PictureDeclaring(PictureFormat::kPng, 1, 20000), "1x20000"},
        {"bmp through SDL's reader", PictureDeclaring(PictureFormat::kBmp, 9000, 9000), "9000x9000"},
    };
    qtest::LogCapture log;
    PictureRefusals refusals;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool bmpReader = std::string(c.name) == "bmp through SDL's reader";
        SDL_RWops* src = Stream(c.bytes);
        EXPECT_EQ(
            bmpReader ? LoadBoundedBmp(src, c.name, refusals) : LoadBoundedPicture(src, c.name, refusals),
            nullptr);
        EXPECT_NE(std::string(SDL_GetError()).find(std::string(c.size) + " pixels is larger"),
                  std::string::npos)
            << SDL_GetError();
    }
    EXPECT_EQ(LoadBoundedPictureFile(FileOf("big.tga", PictureDeclaring(PictureFormat::kTga, 8000, 8000)),
                                     refusals),
              nullptr);
    EXPECT_NE(std::string(SDL_GetError()).find("8000x8000 pixels is larger"), std::string::npos)
        << SDL_GetError();
    const std::string bound =
        " pixels is more than the display can use (at most 9000000 pixels, 16383 a side, 36000000 bytes); ";
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{
                  "Refused picture png: 8000x8000" + bound + "1 refused so far",
                  "Refused picture jpeg with a decoy frame: 16383x16383" + bound + "2 refused so far",
                  "Refused picture jpeg: 60000x200" + bound + "4 refused so far",
                  "Refused picture tiff: 8000x8000" + bound + "8 refused so far",
              }));
}

// Where the caller allows it, a JPEG is decoded at the smallest of libjpeg's
// scales (eighths) that fits and reaches the longer side asked for, or the
// largest that fits, and then in the 32-bit form the zoom to that side works
// in; at its own size, and in SDL_image's 24 bits, when no side is asked for.
TEST_F(BoundedPictureTest, AJpegLargerThanNeededIsDecodedAtAReducedScale) {
    const std::string huge = qtest::FlatGreyJpeg(8000, 8000);
    const std::string wide = qtest::FlatGreyJpeg(4000, 800);
    const std::string tooLong = qtest::FlatGreyJpeg(16384, 8);  // a side over the bound
    const struct {
        const char* name;
        const std::string& bytes;
        PictureScale scale;
        int width, height;  // 0: refused
        int bits;
    } cases[] = {
        {"asked for 200", huge, PictureScale::Reduced(200), 1000, 1000, 32},
        {"asked for 1001", huge, PictureScale::Reduced(1001), 2000, 2000, 32},
        {"asked for more than fits", tooLong, PictureScale::Reduced(20000), 14336, 7, 32},
        {"as large as fits", tooLong, PictureScale::Reduced(0), 14336, 7, 24},
        {"at its own size", huge, PictureScale::Full(), 0, 0, 0},
        {"within the bound, asked for 480", wide, PictureScale::Reduced(480), 500, 100, 32},
        {"within the bound, asked for 501", wide, PictureScale::Reduced(501), 1000, 200, 32},
        {"within the bound, as large as fits", wide, PictureScale::Reduced(0), 4000, 800, 24},
        {"within the bound, at its own size", wide, PictureScale::Full(), 4000, 800, 24},
        {"a side over the bound, asked for 480", tooLong, PictureScale::Reduced(480), 2048, 1, 32},
    };
    qtest::LogCapture log;
    PictureRefusals refusals;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SDL_Surface* picture = LoadBoundedPicture(Stream(c.bytes), c.name, refusals, c.scale);
        if (c.width == 0) {
            EXPECT_EQ(picture, nullptr);
            continue;
        }
        ASSERT_NE(picture, nullptr) << SDL_GetError();
        EXPECT_EQ(picture->w, c.width);
        EXPECT_EQ(picture->h, c.height);
        EXPECT_EQ(picture->format->BitsPerPixel, c.bits);
        SDL_LockSurface(picture);
        const Uint8* middle = static_cast<const Uint8*>(picture->pixels) + (picture->h / 2) * picture->pitch;
        Uint32 pixel = 0;
        std::memcpy(&pixel, middle, picture->format->BytesPerPixel);
        Uint8 r = 0, g = 0, b = 0, a = 0;
        SDL_GetRGBA(pixel, picture->format, &r, &g, &b, &a);
        EXPECT_EQ(std::vector<int>({r, g, b, a}), std::vector<int>({128, 128, 128, 255})) << "grey, as coded";
        SDL_UnlockSurface(picture);
        SDL_FreeSurface(picture);
    }
    EXPECT_EQ(log.Occurrences("Refused picture at its own size: 8000x8000"), 1u) << log.Text();
}

// GIF is decoded by giflib into what SDL_image gave for an ordinary file:
// 8 bits a pixel at the first frame's size, its colour table, its rows
// (interlaced or not) and its transparent colour as the colour key. Files
// that a reader other than giflib's takes otherwise are decoded as giflib
// reads them, or refused, never past the bound.
TEST_F(BoundedPictureTest, GifIsDecodedByGiflibAsSdlImageGaveIt) {
    PictureRefusals refusals;
    const struct {
        const char* name;
        bool interlaced;
        int transparent;
    } ordinary[] = {
        {"plain", false, -1}, {"interlaced", true, -1}, {"transparent", false, 1}, {"both", true, 3}};
    for (const auto& c : ordinary) {
        SCOPED_TRACE(c.name);
        const std::string bytes = qtest::WholeGif(13, 11, c.interlaced, c.transparent);
        SDL_Surface* ours = LoadBoundedPicture(Stream(bytes), c.name, refusals);
        SDL_RWops* theirSource = Stream(bytes);
        SDL_Surface* theirs = IMG_LoadGIF_RW(theirSource);
        SDL_RWclose(theirSource);
        ASSERT_NE(ours, nullptr) << SDL_GetError();
        ASSERT_NE(theirs, nullptr) << SDL_GetError();
        EXPECT_EQ(ours->w, 13);
        EXPECT_EQ(ours->h, 11);
        EXPECT_EQ(ours->format->BitsPerPixel, 8);
        EXPECT_EQ(ours->w, theirs->w);
        EXPECT_EQ(ours->h, theirs->h);
        EXPECT_EQ(ours->format->BitsPerPixel, theirs->format->BitsPerPixel);
        EXPECT_EQ(ours->flags & SDL_SRCCOLORKEY, theirs->flags & SDL_SRCCOLORKEY);
        EXPECT_EQ(ours->format->colorkey, theirs->format->colorkey);
        for (int y = 0; y < ours->h; ++y)
            for (int x = 0; x < ours->w; ++x) {
                const Uint8 index = static_cast<const Uint8*>(ours->pixels)[y * ours->pitch + x];
                ASSERT_EQ(index, (x + 2 * y) % 4) << x << "," << y;
                ASSERT_EQ(index, static_cast<const Uint8*>(theirs->pixels)[y * theirs->pitch + x]);
                const SDL_Color mine = ours->format->palette->colors[index];
                const SDL_Color peer = theirs->format->palette->colors[index];
                ASSERT_EQ(std::vector<int>({mine.r, mine.g, mine.b}),
                          std::vector<int>({peer.r, peer.g, peer.b}));
            }
        SDL_FreeSurface(ours);
        SDL_FreeSurface(theirs);
    }
    const struct {
        const char* name;
        qtest::GifTrap trap;
        int size;  // 0: not decoded
    } traps[] = {
        {"a frame of 0 by 16", qtest::GifTrap::kZeroWide, 0},
        {"an empty graphic control before a decoy", qtest::GifTrap::kEmptyControlDecoy, 16},
        {"an empty graphic control cut short", qtest::GifTrap::kEmptyControlCutShort, 16},
    };
    qtest::LogCapture log;
    for (const auto& c : traps) {
        SCOPED_TRACE(c.name);
        SDL_Surface* picture = LoadBoundedPicture(Stream(qtest::TrapGif(c.trap)), c.name, refusals);
        if (c.size == 0) {
            EXPECT_EQ(picture, nullptr);
            EXPECT_STREQ(SDL_GetError(), "GIF: a frame of 0x16 pixels");
            continue;
        }
        ASSERT_NE(picture, nullptr) << SDL_GetError();
        EXPECT_EQ(picture->w, c.size);
        EXPECT_EQ(picture->h, c.size);
        SDL_FreeSurface(picture);
    }
    EXPECT_EQ(log.Occurrences("Refused picture"), 0u);
}

// TIFF is decoded by libtiff into what SDL_image gave for an ordinary file
// (32-bit RGBA, top row first), in strips or tiles. libtiff decodes a strip
// or tile at a time into a buffer of the size its directory declares: a file
// of a few kB declaring strips or tiles that decode more than the bound is
// refused from its directory, with the bytes it would decode.
TEST_F(BoundedPictureTest, TiffIsDecodedByLibtiffWithinTheBytesItsStripsDecode) {
    PictureRefusals refusals;
    for (bool tiled : {false, true}) {
        SCOPED_TRACE(tiled ? "tiled" : "in strips");
        const std::string bytes = qtest::TwoColourTiff(40, 24, tiled);
        SDL_Surface* ours = LoadBoundedPicture(Stream(bytes), "tiff", refusals);
        SDL_RWops* theirSource = Stream(bytes);
        SDL_Surface* theirs = IMG_LoadTIF_RW(theirSource);
        SDL_RWclose(theirSource);
        ASSERT_NE(ours, nullptr) << SDL_GetError();
        ASSERT_NE(theirs, nullptr) << SDL_GetError();
        EXPECT_EQ(ours->w, 40);
        EXPECT_EQ(ours->h, 24);
        EXPECT_EQ(ours->format->BitsPerPixel, 32);
        EXPECT_EQ(ours->format->BitsPerPixel, theirs->format->BitsPerPixel);
        EXPECT_EQ(ours->format->Amask, theirs->format->Amask);
        for (int y = 0; y < ours->h; ++y)
            for (int x = 0; x < ours->w; ++x) {
                Uint32 mine = 0, peer = 0;
                std::memcpy(&mine, static_cast<const Uint8*>(ours->pixels) + y * ours->pitch + 4 * x, 4);
                std::memcpy(&peer, static_cast<const Uint8*>(theirs->pixels) + y * theirs->pitch + 4 * x, 4);
                Uint8 r = 0, g = 0, b = 0, a = 0;
                SDL_GetRGBA(mine, ours->format, &r, &g, &b, &a);
                ASSERT_EQ(std::vector<int>({r, g, b, a}),
                          y < 12 ? std::vector<int>({200, 0, 0, 255}) : std::vector<int>({0, 0, 200, 255}))
                    << x << "," << y;
                ASSERT_EQ(mine, peer) << x << "," << y;
            }
        SDL_FreeSurface(ours);
        SDL_FreeSurface(theirs);
    }
    const struct {
        const char* name;
        qtest::TiffBomb bomb;
        const char* size;
    } bombs[] = {
        {"one wide strip", qtest::TiffBomb::kWideStrip, "3000x3000 pixels decoding 1170000000 bytes"},
        {"a tile larger than the picture", qtest::TiffBomb::kHugeTile,
         "16x16 pixels decoding 805306368 bytes"},
        {"many strips", qtest::TiffBomb::kManyStrips, "3000x3000 pixels decoding 90000000 bytes"},
    };
    qtest::LogCapture log;
    for (const auto& c : bombs) {
        SCOPED_TRACE(c.name);
        const std::string bytes = qtest::BombTiff(c.bomb);
        EXPECT_LT(bytes.size(), 30000u);
        EXPECT_EQ(LoadBoundedPicture(Stream(bytes), c.name, refusals), nullptr);
        EXPECT_EQ(SDL_GetError(),
                  "Picture of " + std::string(c.size) + " is larger than the display can use");
    }
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{
                  "Refused picture one wide strip: 3000x3000 pixels decoding 1170000000 bytes in its "
                  "strips or tiles is more than the display can use (at most 72000000 bytes); 1 "
                  "refused so far",
                  "Refused picture a tile larger than the picture: 16x16 pixels decoding 805306368 "
                  "bytes in its strips or tiles is more than the display can use (at most 72000000 "
                  "bytes); 2 refused so far",
              }));
}

// libtiff reads and keeps every tag of the directory, unknown ones too, and
// reads a strip's compressed bytes whole; tags may name the same bytes of the
// file many times, as strips may. What it reads is bounded by the file's size
// and the bound: such a directory or such strips, and a strip whose byte
// count runs 80 MB past its data (read whole, past the bound), are refused
// with one line each, within a few MB (the peak resident size shows the
// bytes read), as is a picture too large whose strips' places take MBs; a
// directory naming its bytes once is decoded.
TEST_F(BoundedPictureTest, TiffIsReadWithinItsFileAndTheBound) {
    // The 80 MB are a hole in the file: they take no memory here.
    const std::string junk = FileOf("junk.tif", qtest::TiffWithJunkAfterItsStrip(80000000));
    std::filesystem::resize_file(junk, std::filesystem::file_size(junk) + 80000000);
    const struct {
        const char* name;
        std::string path;
        const char* refusal;  // the start of it; null: decoded
    } cases[] = {
        {"one tag of 4 MiB", FileOf("tag.tif", qtest::TiffOfSharedTags(1)), nullptr},
        {"200 tags naming those 4 MiB", FileOf("tags.tif", qtest::TiffOfSharedTags(200)),
         "reading more than 4262362 bytes of a file of 4196826 bytes is more than the display can use"},
        {"1000 strips naming one MiB", FileOf("strips.tif", qtest::TiffOfSharedStrips()),
         "reading more than 73122234 bytes of a file of 1056698 bytes is more than the display can use"},
        {"a strip running 80 MB past its data", junk, "3000x3000 pixels decoding 800"},
        // libtiff keeps each strip's offset and byte count in 8 bytes each,
        // four times the file's 2.
        {"3,000,000 strips", FileOf("rows.tif", qtest::TiffOfOneRowStrips(3000000)),
         "1x3000000 pixels is more than the display can use"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qtest::LogCapture log;
        PictureRefusals refusals;
        qtest::ResetPeakResidentMemory();
        const long before = qtest::VirtualMemoryKb("VmRSS");
        SDL_Surface* picture = LoadBoundedPictureFile(c.path, refusals);
        const long grown = qtest::VirtualMemoryKb("VmHWM") - before;
        EXPECT_GT(before, 0);
        EXPECT_LT(grown, 16 * 1024);
        if (c.refusal == nullptr) {
            ASSERT_NE(picture, nullptr) << SDL_GetError();
            EXPECT_EQ(picture->w, 1);
            SDL_FreeSurface(picture);
            EXPECT_EQ(log.Occurrences("Refused picture"), 0u);
            continue;
        }
        EXPECT_EQ(picture, nullptr);
        EXPECT_EQ(log.Occurrences("Refused picture " + c.path + ": " + c.refusal), 1u);
        EXPECT_EQ(log.Occurrences("Refused picture"), 1u);
    }
}

// Codecs that size their working memory from the stream (an LZMA
// dictionary, a ZSTD window: gigabytes of address space declared by a strip
// of a few bytes; WEBP strips decode through buffers of their own) are not
// decoded; those whose memory is the strips counted are.
TEST_F(BoundedPictureTest, TiffStripsOfCodecsThatSizeTheirOwnMemoryAreNotDecoded) {
    const struct {
        const char* name;
        uint16_t compression;
        bool decoded;
    } cases[] = {
        {"none", COMPRESSION_NONE, true},     {"LZW", COMPRESSION_LZW, true},
        {"Deflate", COMPRESSION_ADOBE_DEFLATE, true}, {"PackBits", COMPRESSION_PACKBITS, true},
        {"LZMA", COMPRESSION_LZMA, false},    {"ZSTD", COMPRESSION_ZSTD, false},
        {"WEBP", COMPRESSION_WEBP, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = FileOf("codec.tif", qtest::TwoColourTiff(40, 24, false, c.compression));
        PictureRefusals refusals;
        SDL_Surface* picture = LoadBoundedPictureFile(path, refusals);
        if (c.decoded) {
            ASSERT_NE(picture, nullptr) << SDL_GetError();
            EXPECT_EQ(picture->w, 40);
            SDL_FreeSurface(picture);
            continue;
        }
        EXPECT_EQ(picture, nullptr);
        EXPECT_EQ(std::string(SDL_GetError()),
                  "TIFF: compression " + std::to_string(c.compression) + " is not decoded");
    }
}

// Many small strips or tiles may each take a while (JPEG tiles of repeated
// scans, all naming the same bytes): libtiff's work is bounded in time too,
// the deadline checked at each read of the file. Within it such a file is
// decoded; past it refused with one line.
TEST_F(BoundedPictureTest, TiffIsRefusedPastItsDeadline) {
    struct DeadlineRestored {
        ~DeadlineRestored() { amp::sdl::SetTiffDecodeDeadline(amp::sdl::kMaxTiffDecodeTime); }
    } restored;
    const std::string bytes = qtest::JpegTiledTiff(50);
    qtest::LogCapture log;
    PictureRefusals refusals;
    SDL_Surface* picture = LoadBoundedPicture(Stream(bytes), "tiles", refusals);
    ASSERT_NE(picture, nullptr) << SDL_GetError();
    EXPECT_EQ(picture->w, 1024);
    SDL_FreeSurface(picture);
    amp::sdl::SetTiffDecodeDeadline(std::chrono::milliseconds(1));  // the decoding takes far longer
    EXPECT_EQ(LoadBoundedPicture(Stream(bytes), "tiles", refusals), nullptr);
    EXPECT_STREQ(SDL_GetError(), "Picture took more than 1 ms to decode");
    EXPECT_EQ(log.Texts(), std::vector<std::string>{
                               "Refused picture tiles: decoding took more than 1 ms; 1 refused so far"});
}

// The bound counts the bytes of the surface a decoder makes: a BMP keeps the
// depth its header declares, up to 32 bytes a pixel for 255 bits, so one
// within the pixels of the bound may still take eight times its bytes.
TEST_F(BoundedPictureTest, ABmpIsBoundedByTheBytesOfItsSurface) {
    std::string whole24 = qtest::BmpOfDepth(2047, 4396, 24);
    whole24.resize(54 + 6144 * 4396, '\x40');  // rows padded to 4 bytes
    const struct {
        const char* name;
        std::string bytes;
        bool decoded;
    } cases[] = {
        {"24 bits", whole24, true},
        {"255 bits", qtest::BmpOfDepth(2047, 4396, 255), false},
    };
    qtest::LogCapture log;
    PictureRefusals refusals;
    for (const auto& c : cases) {
        for (bool sdlReader : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (sdlReader ? " through SDL's reader" : ""));
            SDL_Surface* picture = sdlReader ? LoadBoundedBmp(Stream(c.bytes), c.name, refusals)
                                             : LoadBoundedPicture(Stream(c.bytes), c.name, refusals);
            if (!c.decoded) {
                EXPECT_EQ(picture, nullptr);
                EXPECT_STREQ(
                    SDL_GetError(),
                    "Picture of 2047x4396 pixels of 32 bytes each is larger than the display can use");
                continue;
            }
            ASSERT_NE(picture, nullptr) << SDL_GetError();
            EXPECT_EQ(picture->w, 2047);
            EXPECT_EQ(picture->h, 4396);
            SDL_FreeSurface(picture);
        }
    }
    EXPECT_EQ(log.Occurrences(
                  "Refused picture 255 bits: 2047x4396 pixels of 32 bytes each is more than the display "
                  "can use (at most 9000000 pixels, 16383 a side, 36000000 bytes)"),
              2u)
        << log.Text();
}

// Each scan of a multi-scan JPEG passes over the whole picture, and a file may
// repeat its scans without end: the decoding ends at the first scan past
// the limit, whatever follows, with one line; an ordinary progressive JPEG
// (ten scans) and one at the limit are decoded.
TEST_F(BoundedPictureTest, AJpegOfMoreScansThanTheLimitIsRefusedAtTheFirstOnePast) {
    static_assert(amp::sdl::kMaxJpegScans == 100, "the cases count to the limit");
    const struct {
        int scans;
        bool decoded;
    } cases[] = {{10, true}, {100, true}, {101, false}, {1000, false}};
    qtest::LogCapture log;
    PictureRefusals refusals;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scans);
        const std::string name = std::to_string(c.scans) + " scans";
        const std::string bytes = qtest::JpegOfScans(c.scans);
        timespec start{}, end{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        SDL_Surface* picture = LoadBoundedPicture(Stream(bytes), name, refusals);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
        std::printf("%d scans: %.1f ms of CPU\n", c.scans,
                    (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6);
        if (!c.decoded) {
            EXPECT_EQ(picture, nullptr);
            EXPECT_STREQ(SDL_GetError(), "JPEG: more than 100 scans");
            continue;
        }
        ASSERT_NE(picture, nullptr) << SDL_GetError();
        EXPECT_EQ(picture->w, 64);
        SDL_FreeSurface(picture);
    }
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                               "Refused picture 101 scans: more than 100 scans; 1 refused so far",
                               "Refused picture 1000 scans: more than 100 scans; 2 refused so far",
                           }));
}

// WEBP is decoded by libwebp into what SDL_image gave: 24-bit RGB, R first
// in memory, the pixels of libwebp's own decoding; a picture larger than
// the first read is read in two, and bytes after the picture are not its.
TEST_F(BoundedPictureTest, WebpIsDecodedByLibwebpAsSdlImageGaveIt) {
    std::string trailed = qtest::NoisyWebp(37, 23, 80);
    trailed += std::string(1000, '\x55');
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"16 by 16", PictureDeclaring(PictureFormat::kWebp, 16, 16)},
        {"odd sides", qtest::NoisyWebp(37, 23, 80)},
        {"larger than the first read", qtest::NoisyWebp(600, 400, 100)},
        {"bytes after it", trailed},
    };
    qtest::LogCapture log;
    PictureRefusals refusals;
    for (const auto& c : cases) {
        SDL_RWops* theirSource = Stream(c.bytes);
        SDL_Surface* theirs = IMG_LoadWEBP_RW(theirSource);
        SDL_RWclose(theirSource);
        ASSERT_NE(theirs, nullptr) << c.name << ": " << SDL_GetError();
        for (bool fromFile : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fromFile ? " from a file" : ""));
            SDL_Surface* ours = fromFile ? LoadBoundedPictureFile(FileOf("picture.webp", c.bytes), refusals)
                                         : LoadBoundedPicture(Stream(c.bytes), c.name, refusals);
            ASSERT_NE(ours, nullptr) << SDL_GetError();
            EXPECT_EQ(ours->format->BitsPerPixel, 24);
            EXPECT_EQ(std::vector<Uint32>({ours->format->Rmask, ours->format->Gmask, ours->format->Bmask,
                                           ours->format->Amask}),
                      std::vector<Uint32>({theirs->format->Rmask, theirs->format->Gmask,
                                           theirs->format->Bmask, theirs->format->Amask}));
            ASSERT_EQ(ours->w, theirs->w);
            ASSERT_EQ(ours->h, theirs->h);
            for (int y = 0; y < ours->h; ++y)
                ASSERT_EQ(
                    std::memcmp(static_cast<const Uint8*>(ours->pixels) + y * ours->pitch,
                                static_cast<const Uint8*>(theirs->pixels) + y * theirs->pitch, ours->w * 3),
                    0)
                    << "row " << y;
            SDL_FreeSurface(ours);
        }
        SDL_FreeSurface(theirs);
    }
    EXPECT_EQ(log.Occurrences("Refused picture"), 0u);
}

// A WEBP cut short or corrupt anywhere is not decoded; one whose picture
// passes the bound is refused from its header, and one whose data passes the
// bound for its size before the picture is whole, at that bound, each with a
// line.
TEST_F(BoundedPictureTest, AWebpCutShortCorruptOrOverTheBoundIsNotDecoded) {
    const std::string whole = qtest::NoisyWebp(37, 23, 80);
    std::string badStartCode = whole;
    badStartCode[23] = 0;
    std::string longerRiff = whole;
    longerRiff[5] = static_cast<char>(longerRiff[5] + 1);
    const struct {
        const char* name;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"the frame header cut", whole.substr(0, 28), "WEBP: the picture is cut short"},
        {"cut in half", whole.substr(0, whole.size() / 2), "WEBP: the picture is cut short"},
        {"one byte short", whole.substr(0, whole.size() - 1), "WEBP: the picture is cut short"},
        {"a RIFF longer than the file", longerRiff, "WEBP: the picture is cut short"},
        {"a broken start code", badStartCode, "WEBP: the data is corrupt"},
        {"0 pixels wide", PictureDeclaring(PictureFormat::kWebp, 0, 16), "WEBP: the data is corrupt"},
        {"over the bound", PictureDeclaring(PictureFormat::kWebp, 3001, 3000),
         "Picture of 3001x3000 pixels is larger than the display can use"},
        {"a first partition past its bound", qtest::WebpOfALongFirstPartition(),
         "Picture of 16x16 pixels coded in more than 66560 bytes is larger than the display can use"},
    };
    qtest::LogCapture log;
    PictureRefusals refusals;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LoadBoundedPicture(Stream(c.bytes), c.name, refusals), nullptr);
        EXPECT_STREQ(SDL_GetError(), c.error);
    }
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{
                  "Refused picture over the bound: 3001x3000 pixels is more than the display can use (at "
                  "most 9000000 pixels, 16383 a side, 36000000 bytes); 1 refused so far",
                  "Refused picture a first partition past its bound: 16x16 pixels coded in more than 66560 "
                  "bytes is more than the display can use (at most 4 bytes a pixel beside 65536); 2 "
                  "refused so far",
              }));
}

#ifdef __SANITIZE_ADDRESS__
// The sanitizer's allocator, which stands in for malloc's (its header is not
// installed with the compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// The bytes the program holds from the allocator.
int64_t HeapInUse() {
#ifdef __SANITIZE_ADDRESS__
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 heap = mallinfo2();
    return static_cast<int64_t>(heap.uordblks + heap.hblkhd);
#endif
}

// A WEBP loaded gives back all it took (SDL_image kept each one's coded data).
TEST_F(BoundedPictureTest, LoadingAWebpAgainAndAgainKeepsNoMemory) {
    const std::string bytes = qtest::NoisyWebp(300, 200, 100);
    PictureRefusals refusals;
    const auto load = [&] {
        SDL_Surface* picture = LoadBoundedPicture(Stream(bytes), "again", refusals);
        ASSERT_NE(picture, nullptr) << SDL_GetError();
        SDL_FreeSurface(picture);
    };
    load();  // what libwebp sets up once
    const int64_t before = HeapInUse();
    for (int i = 0; i < 20; ++i) load();
    EXPECT_LT(HeapInUse() - before, static_cast<int64_t>(bytes.size()))
        << "20 loads of " << bytes.size() << " bytes";
}

}  // namespace
