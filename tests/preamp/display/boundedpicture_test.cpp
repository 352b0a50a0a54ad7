// Pictures decoded only when their header says they fit: the header of each
// decoded format read where real files put it, the bound's edges, and
// refusal lines that a picture asked for every frame cannot flood.
#include "preamp/display/boundedpicture.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/logcapture.h"
#include "tests/support/testimages.h"

namespace {

using amp::sdl::LoadBoundedBmp;
using amp::sdl::LoadBoundedPicture;
using amp::sdl::PictureHeader;
using amp::sdl::PictureRefusals;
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

TEST(BoundedPictureTest, ReadsTheSizeWhereRealFilesPutItAndDecodesWhatFits) {
    std::string jpegBehindSegments = PictureDeclaring(PictureFormat::kJpeg, 16, 16);
    jpegBehindSegments.insert(2, JpegComment(60000) + JpegComment(60000) + "\xff\xff");  // and fill bytes
    std::string gifBehindExtension = PictureDeclaring(PictureFormat::kGif, 16, 16);
    gifBehindExtension.insert(19, std::string("\x21\xf9\x04\x00\x00\x00\x00\x00", 8));  // graphic control
    std::string topDownBmp = PictureDeclaring(PictureFormat::kBmp, 16, -16);
    struct Case {
        const char* name;
        std::string bytes;
        PictureHeader::Format format;
    } cases[] = {
        {"png", PictureDeclaring(PictureFormat::kPng, 16, 16), PictureHeader::Format::kPng},
        {"jpeg", PictureDeclaring(PictureFormat::kJpeg, 16, 16), PictureHeader::Format::kJpeg},
        {"gif", PictureDeclaring(PictureFormat::kGif, 16, 16), PictureHeader::Format::kGif},
        {"bmp", PictureDeclaring(PictureFormat::kBmp, 16, 16), PictureHeader::Format::kBmp},
        {"jpeg behind large segments", jpegBehindSegments, PictureHeader::Format::kJpeg},
        {"gif behind an extension", gifBehindExtension, PictureHeader::Format::kGif},
        {"top-down bmp", topDownBmp, PictureHeader::Format::kBmp},
    };
    qtest::LogCapture log;
    PictureRefusals refusals;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SDL_RWops* src = Stream(c.bytes);
        PictureHeader header;
        ASSERT_TRUE(amp::sdl::ReadPictureHeader(src, header));
        EXPECT_EQ(header.format, c.format);
        EXPECT_EQ(header.width, 16);
        EXPECT_EQ(header.height, 16);
        EXPECT_EQ(SDL_RWtell(src), 0) << "the decoder reads from the start";
        SDL_Surface* picture = LoadBoundedPicture(src, c.name, refusals);
        ASSERT_NE(picture, nullptr) << SDL_GetError();
        EXPECT_EQ(picture->w, 16);
        EXPECT_EQ(picture->h, 16);
        SDL_FreeSurface(picture);
    }
    EXPECT_EQ(log.Occurrences("Refused picture"), 0u);
}

// A header cut short, or of another format, is not decoded and not logged:
// the caller reports it as any picture that does not decode.
TEST(BoundedPictureTest, WhatIsNotAWholeHeaderOfTheFourFormatsIsNotDecoded) {
    const std::string cases[] = {
        PictureDeclaring(PictureFormat::kPng, 16, 16).substr(0, 20),
        PictureDeclaring(PictureFormat::kJpeg, 16, 16).substr(0, 100),
        PictureDeclaring(PictureFormat::kGif, 16, 16).substr(0, 20),
        PictureDeclaring(PictureFormat::kBmp, 16, 16).substr(0, 20),
        "P6\n16 16\n255\n" + std::string(16 * 16 * 3, '\0'),  // a PNM, which SDL_image would decode
        "<html><body>404 Not Found</body></html>\n",
        "",
    };
    qtest::LogCapture log;
    PictureRefusals refusals;
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.substr(0, 8));
        PictureHeader header;
        SDL_RWops* src = Stream(bytes);
        EXPECT_FALSE(amp::sdl::ReadPictureHeader(src, header));
        EXPECT_EQ(LoadBoundedPicture(src, "cut", refusals), nullptr);
        EXPECT_STREQ(SDL_GetError(), "Unsupported image format");
    }
    EXPECT_EQ(log.Occurrences("Refused picture"), 0u);
    EXPECT_EQ(LoadBoundedPicture(nullptr, "no stream", refusals), nullptr);
}

TEST(BoundedPictureTest, TheBoundCountsPixelsAndEachSide) {
    const struct {
        int64_t width, height;
        bool fits;
    } cases[] = {
        {3000, 3000, true}, {3001, 3000, false}, {16383, 549, true}, {16384, 1, false}, {1, 16384, false},
        {65535, 65535, false}, {int64_t{1} << 32, 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(amp::sdl::PictureFits(c.width, c.height), c.fits) << c.width << "x" << c.height;
}

// Every refusal is refused; the 1st, 2nd, 4th, 8th, ... of one owner are
// logged, with the picture's name and size and the number so far.
TEST(BoundedPictureTest, RefusalsFromTheHeaderAreLoggedSparingly) {
    std::string oldBmp = PictureDeclaring(PictureFormat::kBmp, 16, 16);
    oldBmp[14] = 12;  // 16-bit sizes at 18 and 20: 8000 by 8000
    oldBmp.replace(18, 4, "\x40\x1f\x40\x1f", 4);
    const struct {
        const char* name;
        std::string bytes;
        const char* size;
    } cases[] = {
        {"png", PictureDeclaring(PictureFormat::kPng, 8000, 8000), "8000x8000"},
        {"jpeg", PictureDeclaring(PictureFormat::kJpeg, 65535, 200), "65535x200"},
        {"gif", PictureDeclaring(PictureFormat::kGif, 16000, 16000), "16000x16000"},
        {"bmp", PictureDeclaring(PictureFormat::kBmp, 8000, -8000), "8000x8000"},
        {"old bmp", oldBmp, "8000x8000"},
        {"png, one side too long", PictureDeclaring(PictureFormat::kPng, 1, 20000), "1x20000"},
        {"bmp through SDL's reader", PictureDeclaring(PictureFormat::kBmp, 9000, 9000), "9000x9000"},
    };
    qtest::LogCapture log;
    PictureRefusals refusals;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool bmpReader = std::string(c.name) == "bmp through SDL's reader";
        SDL_RWops* src = Stream(c.bytes);
        EXPECT_EQ(bmpReader ? LoadBoundedBmp(src, c.name, refusals) : LoadBoundedPicture(src, c.name, refusals),
                  nullptr);
        EXPECT_NE(std::string(SDL_GetError()).find(std::string(c.size) + " pixels is larger"), std::string::npos)
            << SDL_GetError();
    }
    const std::string bound = " pixels is more than the display can use (at most 9000000 pixels, 16383 a side); ";
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                               "Refused picture png: 8000x8000" + bound + "1 refused so far",
                               "Refused picture jpeg: 65535x200" + bound + "2 refused so far",
                               "Refused picture bmp: 8000x8000" + bound + "4 refused so far",
                           }));
}

}  // namespace
