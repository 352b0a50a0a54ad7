// PNG and JPEG files made by the tests, for code that loads pictures.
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

}  // namespace qtest
