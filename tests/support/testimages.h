// PNG and JPEG files made by the tests, for code that loads pictures, and
// small files of the decoded formats whose header declares any size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qtest {

// Writes an 8-bit RGB PNG; `rgb` holds width * height pixels, row by row.
void WritePng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb);
// Writes a PNG of one colour.
void WritePng(const std::string& path, int width, int height, uint8_t r, uint8_t g, uint8_t b);
// Writes a JPEG of one colour, baseline or progressive.
void WriteJpeg(const std::string& path, int width, int height, uint8_t r, uint8_t g, uint8_t b,
               bool progressive = false);

enum class PictureFormat { kPng, kJpeg, kGif, kBmp, kTiff, kWebp, kPnm, kTga };

// The bytes of a file of a few hundred bytes whose header declares a picture
// of width by height pixels: a whole 16 by 16 picture (of one colour) with
// its size rewritten. At 16 by 16 it is that picture; larger, its data runs
// short, and a decoder that trusts the header allocates the declared size.
std::string PictureDeclaring(PictureFormat format, int width, int height);

// The bytes of a whole baseline JPEG of one grey, of any size (width and
// height multiples of 8), written without an encoder: every block of it
// codes the same six bits, so that a picture of 8000 by 8000 takes 750 kB
// and a moment to make.
std::string FlatGreyJpeg(int width, int height);
// A 16 by 16 progressive JPEG whose frame header declares width by height.
std::string ProgressiveJpegDeclaring(int width, int height);

}  // namespace qtest
