/*
 * Builds test pictures as byte strings or files. Real encoders (libjpeg, libpng, libtiff, giflib,
 * libwebp) write small valid pictures whose header fields are then rewritten, so a picture
 * declares a size other than the one its data holds. Other helpers assemble GIF, BMP, PNM, TGA and
 * TIFF bytes by hand, the TIFFs through AppendDirectory and SegmentedTiff, to give decoders
 * oversized, repeated, shared or cut-short content. Encoders that write only files go through
 * Written, which uses a temporary file and reads it back. Put writes every multi-byte integer, in
 * either byte order.
 */
#include "tests/support/testimages.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <tuple>

#include "tests/support/testsupport.h"

namespace qtest {

namespace {

FILE* OpenForWriting(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot write test picture " + path);
    return file;
}

// Writes a JPEG of one colour through libjpeg at quality 95: `colour` holds
// one sample for a grey picture, three for an RGB one.
void WriteOneColourJpeg(const std::string& path, int width, int height, const std::vector<JSAMPLE>& colour,
                        bool progressive) {
    FILE* file = OpenForWriting(path);
    jpeg_compress_struct jpeg;
    jpeg_error_mgr errors;
    jpeg.err = jpeg_std_error(&errors);
    jpeg_create_compress(&jpeg);
    jpeg_stdio_dest(&jpeg, file);
    // Components and colour space come from the colour's sample count; they are set before
    // jpeg_set_defaults, which reads in_color_space.
    jpeg.image_width = width;
    jpeg.image_height = height;
    jpeg.input_components = static_cast<int>(colour.size());
    jpeg.in_color_space = colour.size() == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&jpeg);
    jpeg_set_quality(&jpeg, 95, TRUE);
    if (progressive) jpeg_simple_progression(&jpeg);
    jpeg_start_compress(&jpeg, TRUE);
    std::vector<JSAMPLE> row;
    // One row of `width` copies of the colour serves for every scanline, since the picture is
    // flat.
    for (int x = 0; x < width; ++x) row.insert(row.end(), colour.begin(), colour.end());
    while (jpeg.next_scanline < jpeg.image_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&jpeg, rows, 1);
    }
    jpeg_finish_compress(&jpeg);
    jpeg_destroy_compress(&jpeg);
    std::fclose(file);
}

// Writes the low `size` bytes of value at `at`, most significant first or last.
void Put(std::string& bytes, size_t at, uint32_t value, int size, bool bigEndian) {
    // Example: Put(bytes, 0, 0x01020304, 2, true) writes 03 04, and with bigEndian false 04 03.
    // Higher bytes are dropped, and bytes must already reach at + size.
    for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<char>(value >> (8 * (bigEndian ? size - 1 - i : i)));
}

// A 16 by 16 picture written by `write` into a file of its own, as bytes.
template <typename Write>
std::string Written(Write write) {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/picture-XXXXXX";
    // mkstemp makes a unique name and creates the file; the descriptor is closed at once because
    // writers open the path themselves.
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
    // Each gets the width in 2 little-endian bytes and the height right after it; values above
    // 65535 keep only their low 16 bits.
    for (size_t at : {6, 24}) {  // the logical screen and the frame
        Put(bytes, at, static_cast<uint32_t>(width), 2, false);
        Put(bytes, at + 2, static_cast<uint32_t>(height), 2, false);
    }
    return bytes;
}

// BMP: 24 bits a pixel, bottom-up, the 16 by 16 picture's rows of black.
std::string Bmp(int width, int height) {
    // The pixel array is sized for 16 by 16 at 3 bytes whatever size is declared: 54 + 768 = 822
    // bytes, the file size written at offset 2.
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

// TIFF: 8-bit RGB in one strip; its width and height tags rewritten.
std::string Tiff(int width, int height) {
    std::string bytes = Written([](const std::string& path) {
        TIFF* tiff = TIFFOpen(path.c_str(), "w");
        if (tiff == nullptr) throw std::runtime_error("cannot write test TIFF " + path);
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 16);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 16);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16);
        std::vector<uint8_t> row(16 * 3, 100);
        for (uint32_t y = 0; y < 16; ++y) TIFFWriteScanline(tiff, row.data(), y, 0);
        TIFFClose(tiff);
    });
    // Little-endian: the first directory's entries of 12 bytes, tag, type, count, value.
    const uint32_t ifd = static_cast<uint8_t>(bytes[4]) | static_cast<uint8_t>(bytes[5]) << 8;
    // The directory offset is read from bytes 4 and 5 only, then its 2-byte entry count.
    const int entries = static_cast<uint8_t>(bytes[ifd]) | static_cast<uint8_t>(bytes[ifd + 1]) << 8;
    for (int i = 0; i < entries; ++i) {
        const size_t entry = ifd + 2 + 12 * i;
        const int tag = static_cast<uint8_t>(bytes[entry]) | static_cast<uint8_t>(bytes[entry + 1]) << 8;
        const int type = static_cast<uint8_t>(bytes[entry + 2]);
        // The value is written in the width of the entry's own type, so a SHORT or a LONG entry is
        // rewritten either way.
        const int size = type == 3 ? 2 : 4;  // SHORT or LONG
        if (tag == TIFFTAG_IMAGEWIDTH) Put(bytes, entry + 8, static_cast<uint32_t>(width), size, false);
        if (tag == TIFFTAG_IMAGELENGTH) Put(bytes, entry + 8, static_cast<uint32_t>(height), size, false);
    }
    return bytes;
}

// WEBP: lossy, the only kind SDL_image takes for one; its frame header puts
// the width and height (14 bits each) after a tag and a start code.
std::string Webp(int width, int height) {
    std::vector<uint8_t> rgb(16 * 16 * 3, 60);
    uint8_t* encoded = nullptr;
    // 16 by 16 at quality 90, with rows 48 bytes apart.
    const size_t n = WebPEncodeRGB(rgb.data(), 16, 16, 16 * 3, 90, &encoded);
    if (n == 0) throw std::runtime_error("cannot encode the test WEBP");
    std::string bytes(reinterpret_cast<char*>(encoded), n);
    WebPFree(encoded);
    // Checked first, so the size is rewritten only when the VP8 chunk and its frame header sit at
    // these offsets. Each Put writes 16 bits, so a side from 16384 up spills into the two bits
    // above the 14-bit field.
    if (bytes.compare(12, 4, "VP8 ") != 0 || bytes.compare(23, 3, "\x9d\x01\x2a") != 0)
        throw std::runtime_error("the test WEBP is not a plain lossy one");
    Put(bytes, 26, static_cast<uint32_t>(width), 2, false);
    Put(bytes, 28, static_cast<uint32_t>(height), 2, false);
    return bytes;
}

// PNM: a binary PPM.
std::string Pnm(int width, int height) {
    // The header declares width and height, but the pixels are always 16 * 16 * 3 = 768 bytes of
    // one value.
    return "P6\n# a comment\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n" +
           std::string(16 * 16 * 3, '\x40');
}

// TGA: uncompressed, 24 bits a pixel.
std::string Tga(int width, int height) {
    // Every byte starts as the pixel value; the first 12 header bytes are then cleared before the
    // fields are set.
    std::string bytes(18 + 16 * 16 * 3, '\x20');
    for (int i = 0; i < 12; ++i) bytes[i] = 0;
    bytes[2] = 2;  // true colour
    Put(bytes, 12, static_cast<uint32_t>(width), 2, false);
    Put(bytes, 14, static_cast<uint32_t>(height), 2, false);
    bytes[16] = 24;
    bytes[17] = 0;
    return bytes;
}

// A JPEG written by libjpeg, 16 by 16, with its frame header's size rewritten.
std::string JpegDeclaring(bool progressive, int width, int height) {
    // libjpeg writes 16 by 16; baseline and progressive use different frame markers, so the one
    // searched for follows `progressive`.
    std::string bytes = Written([&](const std::string& f) { WriteJpeg(f, 16, 16, 10, 20, 30, progressive); });
    const size_t frame =
        bytes.find(progressive ? "\xff\xc2" : "\xff\xc0");  // length, precision, height, width
    if (frame == std::string::npos) throw std::runtime_error("no frame header in the test JPEG");
    // From the marker: 2 marker bytes, 2 of length and 1 of precision put the height at +5 and the
    // width at +7, both big-endian.
    Put(bytes, frame + 5, static_cast<uint32_t>(height), 2, true);
    Put(bytes, frame + 7, static_cast<uint32_t>(width), 2, true);
    return bytes;
}

// A TIFF's directory entry: tag, type, count and value (or where the values are).
using TiffEntry = std::tuple<uint16_t, uint16_t, uint32_t, uint32_t>;
constexpr uint16_t kTiffShort = 3, kTiffLong = 4;

std::string Deflated(const std::string& bytes) {
    // compressBound gives room for any input; the string is then cut to the size that compress
    // reports.
    uLongf size = compressBound(bytes.size());
    std::string deflated(size, '\0');
    if (compress(reinterpret_cast<Bytef*>(&deflated[0]), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                 bytes.size()) != Z_OK)
        throw std::runtime_error("cannot deflate the test TIFF's data");
    deflated.resize(size);
    return deflated;
}

// The entries of a grey picture of 8-bit pixels, but where its strips are.
std::vector<TiffEntry> GreyEntries(uint32_t width, uint32_t height, uint16_t compression) {
    return {{TIFFTAG_IMAGEWIDTH, kTiffLong, 1, width},
            {TIFFTAG_IMAGELENGTH, kTiffLong, 1, height},
            {TIFFTAG_BITSPERSAMPLE, kTiffShort, 1, 8},
            {TIFFTAG_COMPRESSION, kTiffShort, 1, compression},
            {TIFFTAG_PHOTOMETRIC, kTiffShort, 1, PHOTOMETRIC_MINISBLACK},
            {TIFFTAG_SAMPLESPERPIXEL, kTiffShort, 1, 1}};
}

// Appends the directory of `entries`, in tag order, to a little-endian TIFF
// and points its header at it.
void AppendDirectory(std::string& bytes, std::vector<TiffEntry> entries) {
    // Tuples sort by tag first, giving the ascending tag order TIFF requires.
    std::sort(entries.begin(), entries.end());
    const uint32_t directory = static_cast<uint32_t>(bytes.size());
    Put(bytes, 4, directory, 4, false);
    // 2 bytes of count, 12 per entry and 4 zero bytes, which leave the next-directory offset at 0.
    // With 8 entries that is 102 bytes.
    bytes.append(2 + 12 * entries.size() + 4, '\0');
    Put(bytes, directory, static_cast<uint32_t>(entries.size()), 2, false);
    size_t at = directory + 2;
    for (const auto& [tag, type, count, value] : entries) {
        Put(bytes, at, tag, 2, false);
        Put(bytes, at + 2, type, 2, false);
        Put(bytes, at + 4, count, 4, false);
        // A single SHORT takes the low 2 bytes of the value field; a LONG or any array fills all
        // 4, where an array's entry holds an offset.
        Put(bytes, at + 8, value, type == kTiffShort && count == 1 ? 2 : 4, false);
        at += 12;
    }
}

// A little-endian TIFF: the header, `data`, the arrays of offsets and counts
// of `segments` strips or tiles that all name `data` (`count` bytes of it, or
// all of it when 0), then the directory of `entries` and of those arrays.
std::string SegmentedTiff(const std::string& data, uint32_t segments, uint32_t count, bool tiled,
                          std::vector<TiffEntry> entries) {
    std::string bytes("II*\0\0\0\0\0", 8);
    const uint32_t at = static_cast<uint32_t>(bytes.size());
    bytes += data;
    auto array = [&](uint32_t value) {
        // With more than one segment, an array of `segments` equal values is appended after the
        // data, and its offset goes into the entry. Every offset is `at`, so all strips or tiles
        // read the same bytes.
        if (segments == 1) return value;  // a single value sits in its entry
        const uint32_t start = static_cast<uint32_t>(bytes.size());
        bytes.append(4 * segments, '\0');
        for (uint32_t i = 0; i < segments; ++i) Put(bytes, start + 4 * i, value, 4, false);
        return start;
    };
    const uint32_t offsets = array(at);
    // A count of 0 makes each segment declare the whole data.
    const uint32_t counts = array(count != 0 ? count : static_cast<uint32_t>(data.size()));
    entries.push_back({tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, kTiffLong, segments, offsets});
    entries.push_back(
        {tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, kTiffLong, segments, counts});
    AppendDirectory(bytes, entries);
    return bytes;
}

}  // namespace

std::string FlatGreyJpeg(int width, int height) {
    // Only multiples of 8, because the scan data built below is made of whole 8 by 8 blocks.
    if (width % 8 != 0 || height % 8 != 0)
        throw std::invalid_argument("FlatGreyJpeg: sides of whole blocks only");
    // An 8 by 8 grey written by libjpeg with its standard tables gives the
    // headers; each block of mid grey codes DC difference 0 ("00") and an
    // end of block ("1010"), so four blocks make three bytes.
    std::string bytes =
        Written([](const std::string& path) { WriteOneColourJpeg(path, 8, 8, {128}, false); });
    const size_t frame = bytes.find("\xff\xc0");
    const size_t scan = bytes.find("\xff\xda");
    // The encoded 8 by 8 picture must end in the three bytes the block coding below is built on;
    // any other tables would not decode that data.
    if (frame == std::string::npos || scan == std::string::npos ||
        bytes.compare(bytes.size() - 3, 3, "\x2b\xff\xd9") != 0)
        throw std::runtime_error("the grey block is not coded as expected");
    Put(bytes, frame + 5, static_cast<uint32_t>(height), 2, true);
    Put(bytes, frame + 7, static_cast<uint32_t>(width), 2, true);
    // The scan header's big-endian length counts itself and the header, so the coded data starts
    // at scan + 2 + length; everything before it is kept.
    const size_t data =
        scan + 2 + ((static_cast<uint8_t>(bytes[scan + 2]) << 8) | static_cast<uint8_t>(bytes[scan + 3]));
    std::string jpeg = bytes.substr(0, data);
    // For 24 by 16: 3 by 2 = 6 blocks, one group of four (3 bytes), then the tail for 2 more
    // blocks and the end marker.
    const size_t blocks = static_cast<size_t>(width / 8) * static_cast<size_t>(height / 8);
    // 6 bits a block, plus room for a tail and the end marker.
    jpeg.reserve(jpeg.size() + blocks * 6 / 8 + 3);
    for (size_t i = 0; i + 4 <= blocks; i += 4) jpeg += "\x28\xa2\x8a";
    const char* tails[] = {"", "\x2b", "\x28\xaf",
                           "\x28\xa2\xbf"};  // 1, 2 or 3 blocks more, padded with ones
    return jpeg + tails[blocks % 4] + "\xff\xd9";
}

std::string ProgressiveJpegDeclaring(int width, int height) { return JpegDeclaring(true, width, height); }

std::string WholeGif(int width, int height, bool interlaced, int transparent) {
    std::string bytes;
    int error = 0;
    // The write callback appends every chunk giflib produces to `bytes` through UserData, so no
    // file is needed.
    GifFileType* gif = EGifOpen(
        &bytes,
        [](GifFileType* g, const GifByteType* data, int n) {
            static_cast<std::string*>(g->UserData)
                ->append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
            return n;
        },
        &error);
    if (gif == nullptr) throw std::runtime_error("cannot write the test GIF");
    const GifColorType colours[4] = {{200, 10, 10}, {10, 200, 10}, {10, 10, 200}, {250, 250, 250}};
    ColorMapObject* table = GifMakeMapObject(4, colours);
    EGifSetGifVersion(gif, true);
    // Each later step runs only while every earlier one succeeded, but the file is still closed
    // and the map freed before a failure throws.
    bool written = EGifPutScreenDesc(gif, width, height, 2, 0, table) == GIF_OK;
    if (transparent >= 0) {
        GraphicsControlBlock control{};
        control.TransparentColor = transparent;
        GifByteType block[4];
        // Written only for transparent >= 0, before the image descriptor it applies to.
        const size_t n = EGifGCBToExtension(&control, block);
        written =
            written && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), block) == GIF_OK;
    }
    written = written && EGifPutImageDesc(gif, 0, 0, width, height, interlaced, nullptr) == GIF_OK;
    // giflib takes the rows in the order they are stored.
    std::vector<int> order;
    // Interlaced rows are stored in four passes: every 8th from 0, every 8th from 4, every 4th
    // from 2, every 2nd from 1. For height 10 that is 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
    if (interlaced) {
        for (int y = 0; y < height; y += 8) order.push_back(y);
        for (int y = 4; y < height; y += 8) order.push_back(y);
        for (int y = 2; y < height; y += 4) order.push_back(y);
        for (int y = 1; y < height; y += 2) order.push_back(y);
    } else {
        for (int y = 0; y < height; ++y) order.push_back(y);
    }
    std::vector<GifPixelType> row(static_cast<size_t>(width));
    for (int y : order) {
        // Index (x + 2y) mod 4 makes a diagonal pattern in which a misplaced row shows: row 1
        // starts 2, 3, 0, 1.
        for (int x = 0; x < width; ++x) row[x] = static_cast<GifPixelType>((x + 2 * y) % 4);
        written = written && EGifPutLine(gif, row.data(), width) == GIF_OK;
    }
    // EGifCloseFile runs even after a failure, so the handle is freed; its result joins the
    // others.
    written = EGifCloseFile(gif, &error) == GIF_OK && written;
    GifFreeMapObject(table);
    if (!written) throw std::runtime_error("cannot write the test GIF");
    return bytes;
}

std::string TrapGif(GifTrap trap) {
    // A screen and frame of width 0 and height 16.
    if (trap == GifTrap::kZeroWide) return Gif(0, 16);
    // The screen of 16 by 16 and its two colours, then the control's label
    // and its empty first block.
    std::string bytes = Gif(16, 16).substr(0, 19) + std::string("\x21\xf9\x00", 3);
    // The frame: for giflib a 16 by 16 frame of LZW code size 2 whose one
    // block of data (a pixel of colour 0, then padding) ends in the block
    // ending the frame. Read as the control's blocks instead, its ',' is a
    // length of 44, which ends with that block of data; the next length is 0.
    std::string frame("\x2c\0\0\0\0\x10\0\x10\0\0\x02", 11);
    if (trap == GifTrap::kEmptyControlCutShort) return bytes + frame + std::string("\x02\x44\x01\0\x3b", 5);
    frame += std::string("\x21\x44\x01", 3) + std::string(31, '\0') + std::string(1, '\0');
    const std::string large("\x2c\0\0\0\0\xff\x3f\xff\xff\0\x02\x02\x44\x01\0\x3b", 16);
    return bytes + frame + large;
}

std::string BmpOfDepth(int width, int height, int bits) {
    std::string bytes = Bmp(width, height);
    // Only the bits-per-pixel field changes; the pixel array stays sized for 24 bits at 16 by 16,
    // so other depths do not match it.
    Put(bytes, 28, static_cast<uint32_t>(bits), 2, false);
    return bytes;
}

std::string NoisyWebp(int width, int height, int quality) {
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    // A linear congruential generator seeded from the size, so equal arguments give equal bytes;
    // the top 8 bits of each state become a sample.
    uint32_t state = static_cast<uint32_t>(width) * 7919u + static_cast<uint32_t>(height);
    for (uint8_t& sample : rgb) {
        state = state * 1664525u + 1013904223u;
        sample = static_cast<uint8_t>(state >> 24);
    }
    uint8_t* encoded = nullptr;
    const size_t n =
        WebPEncodeRGB(rgb.data(), width, height, width * 3, static_cast<float>(quality), &encoded);
    if (n == 0) throw std::runtime_error("cannot encode the test WEBP");
    std::string bytes(reinterpret_cast<char*>(encoded), n);
    WebPFree(encoded);
    return bytes;
}

// The frame tag (at 20, after the RIFF and chunk headers) holds the first
// partition's size in its upper 19 bits; the chunk's size (at 16) and the
// RIFF's (at 4) must hold it.
std::string WebpOfALongFirstPartition() {
    std::string bytes = PictureDeclaring(PictureFormat::kWebp, 16, 16);
    // 2^19 - 1 = 524287, the largest size the 19-bit field holds.
    const uint32_t partition = (1u << 19) - 1;
    const uint32_t tag = static_cast<uint8_t>(bytes[20]) | static_cast<uint32_t>(bytes[21]) << 8 |
                         static_cast<uint32_t>(bytes[22]) << 16;
    // Keeps the tag's low 5 bits and puts the size above them.
    Put(bytes, 20, (tag & 0x1F) | partition << 5, 3, false);
    // The chunk is 1024 bytes longer than the partition and padded with zeros up to 20 + 525311
    // bytes; the RIFF size at 4 counts everything after the first 8 bytes.
    const uint32_t chunk = partition + 1024;
    bytes.resize(20 + chunk, '\0');
    Put(bytes, 16, chunk, 4, false);
    Put(bytes, 4, static_cast<uint32_t>(bytes.size() - 8), 4, false);
    return bytes;
}

std::string JpegOfScans(int scans) {
    const std::string bytes = Written([](const std::string& path) {
        WriteOneColourJpeg(path, 64, 64, {90, 30, 60}, true);
    });
    // The first scan runs from its marker to the next marker that is not a
    // stuffed byte or a restart.
    const size_t first = bytes.find("\xff\xda");
    // The search starts past the scan marker itself.
    size_t end = first + 2;
    while (end + 1 < bytes.size()) {
        const uint8_t next = static_cast<uint8_t>(bytes[end + 1]);
        if (static_cast<uint8_t>(bytes[end]) == 0xFF && next != 0 && (next < 0xD0 || next > 0xD7)) break;
        ++end;
    }
    if (first == std::string::npos || end + 1 >= bytes.size())
        throw std::runtime_error("no scan in the test JPEG");
    int written = 0;
    for (size_t at = first; (at = bytes.find("\xff\xda", at)) != std::string::npos; at += 2) ++written;
    // Asking for fewer scans than the progressive encoder wrote throws. Asking for more inserts
    // copies of the first scan, header and data, right after it until the count is reached.
    if (scans < written) throw std::invalid_argument("JpegOfScans: fewer scans than libjpeg writes");
    std::string repeats;
    for (int n = written; n < scans; ++n) repeats += bytes.substr(first, end - first);
    return bytes.substr(0, end) + repeats + bytes.substr(end);
}

std::string BombTiff(TiffBomb bomb) {
    // The declared sizes dwarf the data of 16 deflated zero bytes. A 16 by 16 RGB picture has one
    // 16384 by 16384 tile, kWideStrip has one strip of 3000 by 3000 with 65 16-bit samples, and
    // kManyStrips has 3000 one-row strips of 5 samples. Any other kind gives one 3000-row strip of
    // 3 samples.
    const bool tiled = bomb == TiffBomb::kHugeTile;
    const uint32_t width = tiled ? 16 : 3000;
    const uint32_t height = width;
    const uint32_t samples = bomb == TiffBomb::kWideStrip ? 65 : bomb == TiffBomb::kManyStrips ? 5 : 3;
    const uint32_t segments = bomb == TiffBomb::kManyStrips ? height : 1;
    std::vector<TiffEntry> entries = {
        {TIFFTAG_IMAGEWIDTH, kTiffLong, 1, width},
        {TIFFTAG_IMAGELENGTH, kTiffLong, 1, height},
        {TIFFTAG_BITSPERSAMPLE, kTiffShort, 1, tiled ? 8 : 16},
        {TIFFTAG_COMPRESSION, kTiffShort, 1, COMPRESSION_ADOBE_DEFLATE},
        {TIFFTAG_PHOTOMETRIC, kTiffShort, 1, tiled ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK},
        {TIFFTAG_SAMPLESPERPIXEL, kTiffShort, 1, samples},
        {TIFFTAG_PLANARCONFIG, kTiffShort, 1, PLANARCONFIG_CONTIG},
    };
    if (tiled)
        entries.insert(entries.end(),
                       {{TIFFTAG_TILEWIDTH, kTiffLong, 1, 16384}, {TIFFTAG_TILELENGTH, kTiffLong, 1, 16384}});
    else
        entries.push_back({TIFFTAG_ROWSPERSTRIP, kTiffLong, 1, height / segments});
    // Every segment names the same 16 deflated bytes, whatever size it declares.
    return SegmentedTiff(Deflated(std::string(16, '\0')), segments, 0, tiled, entries);
}

std::string TiffOfSharedTags(int tags) {
    std::vector<TiffEntry> entries = GreyEntries(1, 1, COMPRESSION_NONE);
    entries.push_back({TIFFTAG_ROWSPERSTRIP, kTiffLong, 1, 1});
    entries.push_back({TIFFTAG_STRIPBYTECOUNTS, kTiffLong, 1, 1});
    // Each extra tag is an UNDEFINED run of 4 << 20 = 4194304 bytes. All of these tags and the one
    // strip point at the same run, so the file holds it once.
    const uint32_t kUndefined = 7, kRun = 4 << 20;
    for (int i = 0; i < tags; ++i) entries.push_back({static_cast<uint16_t>(10000 + i), kUndefined, kRun, 0});
    entries.push_back({TIFFTAG_STRIPOFFSETS, kTiffLong, 1, 0});
    // The run follows the directory.
    const uint32_t run = static_cast<uint32_t>(8 + 2 + 12 * entries.size() + 4);
    for (auto& entry : entries)
        if (std::get<0>(entry) >= 10000 || std::get<0>(entry) == TIFFTAG_STRIPOFFSETS)
            std::get<3>(entry) = run;
    std::string bytes("II*\0\0\0\0\0", 8);
    AppendDirectory(bytes, entries);
    return bytes + std::string(kRun, '\x80');
}

std::string TiffOfSharedStrips() {
    // The deflated 1000 zero bytes are padded to 1 MiB with filler, and each of the 1000 one-row
    // strips declares that whole MiB at the same offset.
    std::string data = Deflated(std::string(1000, '\0'));
    data.resize(1 << 20, '\x55');
    std::vector<TiffEntry> entries = GreyEntries(1000, 1000, COMPRESSION_ADOBE_DEFLATE);
    entries.push_back({TIFFTAG_ROWSPERSTRIP, kTiffLong, 1, 1});
    return SegmentedTiff(data, 1000, 0, false, entries);
}

std::string TiffOfOneRowStrips(uint32_t height) {
    // The byte at offset 8, right after the header, is the one pixel every strip reads.
    std::string bytes("II*\0\0\0\0\0\x80", 9);
    const uint32_t offsets = static_cast<uint32_t>(bytes.size());
    // Two arrays of 2-byte SHORTs follow: the offsets, all 8, then the counts, all 1, for 4 bytes
    // a row.
    bytes.resize(offsets + 4 * size_t{height}, '\0');
    for (uint32_t i = 0; i < height; ++i) {
        Put(bytes, offsets + 2 * i, 8, 2, false);
        Put(bytes, offsets + 2 * height + 2 * i, 1, 2, false);
    }
    std::vector<TiffEntry> entries = GreyEntries(1, height, COMPRESSION_NONE);
    entries.insert(entries.end(), {{TIFFTAG_ROWSPERSTRIP, kTiffLong, 1, 1},
                                   {TIFFTAG_STRIPOFFSETS, kTiffShort, height, offsets},
                                   {TIFFTAG_STRIPBYTECOUNTS, kTiffShort, height, offsets + 2 * height}});
    AppendDirectory(bytes, entries);
    return bytes;
}

std::string TiffWithJunkAfterItsStrip(uint32_t junk) {
    // The strip's count claims `junk` bytes past the deflated data. These are first the 9-entry,
    // 114-byte directory that follows, then bytes beyond the file's end once junk exceeds 114.
    const std::string data = Deflated(std::string(3000 * 3000, '\0'));
    std::vector<TiffEntry> entries = GreyEntries(3000, 3000, COMPRESSION_ADOBE_DEFLATE);
    entries.push_back({TIFFTAG_ROWSPERSTRIP, kTiffLong, 1, 3000});
    return SegmentedTiff(data, 1, static_cast<uint32_t>(data.size()) + junk, false, entries);
}

std::string JpegTiledTiff(int scans) {
    // 1024 by 1024 in 64 by 64 tiles gives 16 by 16 = 256 tiles, each naming the same 64 by 64
    // JPEG with `scans` scans.
    const uint32_t side = 16 * 64;
    const std::vector<TiffEntry> entries = {
        {TIFFTAG_IMAGEWIDTH, kTiffLong, 1, side},
        {TIFFTAG_IMAGELENGTH, kTiffLong, 1, side},
        {TIFFTAG_BITSPERSAMPLE, kTiffShort, 1, 8},
        {TIFFTAG_COMPRESSION, kTiffShort, 1, COMPRESSION_JPEG},
        {TIFFTAG_PHOTOMETRIC, kTiffShort, 1, PHOTOMETRIC_YCBCR},
        {TIFFTAG_SAMPLESPERPIXEL, kTiffShort, 1, 3},
        {TIFFTAG_TILEWIDTH, kTiffLong, 1, 64},
        {TIFFTAG_TILELENGTH, kTiffLong, 1, 64},
    };
    return SegmentedTiff(JpegOfScans(scans), 16 * 16, 0, true, entries);
}

std::string TwoColourTiff(int width, int height, bool tiled, uint16_t compression) {
    return Written([&](const std::string& path) {
        TIFF* tiff = TIFFOpen(path.c_str(), "w");
        if (tiff == nullptr) throw std::runtime_error("cannot write test TIFF " + path);
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        // Checked because TIFFSetField returns 1 only when libtiff accepts the compression scheme.
        if (TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression) != 1)
            throw std::runtime_error("libtiff writes no compression " + std::to_string(compression));
        auto colour = [&](int y) {
            // height / 2 rounds down: for height 5, rows 0 and 1 get the first colour and rows 2
            // to 4 the second.
            return y < height / 2 ? std::vector<uint8_t>{200, 0, 0} : std::vector<uint8_t>{0, 0, 200};
        };
        bool written = true;
        if (tiled) {
            TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
            TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
            std::vector<uint8_t> tile(16 * 16 * 3);
            // Each tile is filled from its own rows, so a tile that spans the middle row holds
            // both colours.
            for (int y0 = 0; y0 < height; y0 += 16)
                for (int x0 = 0; x0 < width; x0 += 16) {
                    for (int y = 0; y < 16; ++y)
                        for (int x = 0; x < 16; ++x) {
                            const auto c = colour(y0 + y);
                            std::copy(c.begin(), c.end(), tile.begin() + (y * 16 + x) * 3);
                        }
                    written = written && TIFFWriteTile(tiff, tile.data(), x0, y0, 0, 0) >= 0;
                }
        } else {
            // Strips of 4 rows; TIFFWriteScanline returns 1 on success.
            TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 4);
            std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
            for (int y = 0; y < height; ++y) {
                const auto c = colour(y);
                for (int x = 0; x < width; ++x) std::copy(c.begin(), c.end(), row.begin() + x * 3);
                written = written && TIFFWriteScanline(tiff, row.data(), y, 0) == 1;
            }
        }
        TIFFClose(tiff);
        if (!written) throw std::runtime_error("cannot write test TIFF " + path);
    });
}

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
        case PictureFormat::kJpeg:
            return JpegDeclaring(false, width, height);
        case PictureFormat::kGif:
            return Gif(width, height);
        case PictureFormat::kBmp:
            return Bmp(width, height);
        case PictureFormat::kTiff:
            return Tiff(width, height);
        case PictureFormat::kWebp:
            return Webp(width, height);
        case PictureFormat::kPnm:
            return Pnm(width, height);
        case PictureFormat::kTga:
            return Tga(width, height);
    }
    // Reached only for a value outside the enumerators, which yields an empty string.
    return {};
}

void WritePng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb) {
    // rgb must hold exactly width * height * 3 bytes, rows from top to bottom.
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

void WriteJpeg(const std::string& path, int width, int height, uint8_t r, uint8_t g, uint8_t b,
               bool progressive) {
    WriteOneColourJpeg(path, width, height, {r, g, b}, progressive);
}

}  // namespace qtest
