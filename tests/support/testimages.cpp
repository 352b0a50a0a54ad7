#include "tests/support/testimages.h"

#include <jpeglib.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/testsupport.h"

namespace qtest {

namespace {

FILE* OpenForWriting(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot write test picture " + path);
    return file;
}

// Writes the low `size` bytes of value at `at`, most significant first or last.
void Put(std::string& bytes, size_t at, uint32_t value, int size, bool bigEndian) {
    for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<char>(value >> (8 * (bigEndian ? size - 1 - i : i)));
}

// A 16 by 16 picture written by `write` into a file of its own, as bytes.
template <typename Write>
std::string Written(Write write) {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/picture-XXXXXX";
    const int fd = ::mkstemp(&path[0]);
    if (fd < 0) throw std::runtime_error("cannot make a test picture's file");
    ::close(fd);
    write(path);
    std::string bytes = ReadFile(path);
    ::unlink(path.c_str());
    return bytes;
}

// GIF: a global table of two colours, one frame of colour 0 (the data of a
// single pixel: the decoder leaves the rest as it is).
std::string Gif(int width, int height) {
    std::string bytes("GIF89a\0\0\0\0\x80\0\0\xff\xff\xff\0\0\0,\0\0\0\0\0\0\0\0\0\x02\x02\x44\x01\0;", 35);
    for (size_t at : {6, 24}) {  // the logical screen and the frame
        Put(bytes, at, static_cast<uint32_t>(width), 2, false);
        Put(bytes, at + 2, static_cast<uint32_t>(height), 2, false);
    }
    return bytes;
}

// BMP: 24 bits a pixel, bottom-up, the 16 by 16 picture's rows of black.
std::string Bmp(int width, int height) {
    std::string bytes(54 + 16 * 16 * 3, '\0');
    bytes[0] = 'B';
    bytes[1] = 'M';
    Put(bytes, 2, static_cast<uint32_t>(bytes.size()), 4, false);
    Put(bytes, 10, 54, 4, false);  // where the pixels start
    Put(bytes, 14, 40, 4, false);  // the info header's size
    Put(bytes, 18, static_cast<uint32_t>(width), 4, false);
    Put(bytes, 22, static_cast<uint32_t>(height), 4, false);
    Put(bytes, 26, 1, 2, false);   // planes
    Put(bytes, 28, 24, 2, false);  // bits a pixel
    return bytes;
}

}  // namespace

std::string PictureDeclaring(PictureFormat format, int width, int height) {
    switch (format) {
        case PictureFormat::kPng: {
            std::string bytes = Written([](const std::string& f) { WritePng(f, 16, 16, 10, 20, 30); });
            // IHDR follows the signature: length, type, width, height, ...; its CRC covers type and data.
            Put(bytes, 16, static_cast<uint32_t>(width), 4, true);
            Put(bytes, 20, static_cast<uint32_t>(height), 4, true);
            Put(bytes, 29, crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + 12), 17), 4, true);
            return bytes;
        }
        case PictureFormat::kJpeg: {
            std::string bytes = Written([](const std::string& f) { WriteJpeg(f, 16, 16, 10, 20, 30); });
            const size_t frame = bytes.find("\xff\xc0");  // baseline frame: length, precision, height, width
            if (frame == std::string::npos) throw std::runtime_error("no frame header in the test JPEG");
            Put(bytes, frame + 5, static_cast<uint32_t>(height), 2, true);
            Put(bytes, frame + 7, static_cast<uint32_t>(width), 2, true);
            return bytes;
        }
        case PictureFormat::kGif:
            return Gif(width, height);
        case PictureFormat::kBmp:
            return Bmp(width, height);
    }
    return {};
}

void WritePng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb) {
    if (rgb.size() != static_cast<size_t>(width) * height * 3)
        throw std::invalid_argument("WritePng: pixel data does not match the size");
    FILE* file = OpenForWriting(path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(&rgb[static_cast<size_t>(y) * width * 3]));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

void WritePng(const std::string& path, int width, int height, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> rgb;
    rgb.reserve(static_cast<size_t>(width) * height * 3);
    for (int i = 0; i < width * height; ++i) rgb.insert(rgb.end(), {r, g, b});
    WritePng(path, width, height, rgb);
}

void WriteJpeg(const std::string& path, int width, int height, uint8_t r, uint8_t g, uint8_t b) {
    FILE* file = OpenForWriting(path);
    jpeg_compress_struct jpeg;
    jpeg_error_mgr errors;
    jpeg.err = jpeg_std_error(&errors);
    jpeg_create_compress(&jpeg);
    jpeg_stdio_dest(&jpeg, file);
    jpeg.image_width = width;
    jpeg.image_height = height;
    jpeg.input_components = 3;
    jpeg.in_color_space = JCS_RGB;
    jpeg_set_defaults(&jpeg);
    jpeg_set_quality(&jpeg, 95, TRUE);
    jpeg_start_compress(&jpeg, TRUE);
    std::vector<JSAMPLE> row;
    for (int x = 0; x < width; ++x) row.insert(row.end(), {r, g, b});
    while (jpeg.next_scanline < jpeg.image_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&jpeg, rows, 1);
    }
    jpeg_finish_compress(&jpeg);
    jpeg_destroy_compress(&jpeg);
    std::fclose(file);
}

}  // namespace qtest
