// PNG and JPEG files made by the tests, for code that loads pictures, and
// small files of the four decoded formats whose header declares any size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qtest {

// Writes an 8-bit RGB PNG; `rgb` holds width * height pixels, row by row.
void WritePng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb);
// Writes a PNG of one colour.
void WritePng(const std::string& path, int width, int height, uint8_t r, uint8_t g, uint8_t b);
// Writes a JPEG of one colour.
void WriteJpeg(const std::string& path, int width, int height, uint8_t r, uint8_t g, uint8_t b);

enum class PictureFormat { kPng, kJpeg, kGif, kBmp };

// The bytes of a file of a few hundred bytes whose header declares a picture
// of width by height pixels: a whole 16 by 16 picture (of one colour) with
// its size rewritten. At 16 by 16 it is that picture; larger, its data runs
// short, and a decoder that trusts the header allocates the declared size.
std::string PictureDeclaring(PictureFormat format, int width, int height);

}  // namespace qtest
