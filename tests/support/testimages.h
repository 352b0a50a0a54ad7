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

// A whole GIF of 4 colours (index (x + 2y) % 4), written by giflib, its
// first frame interlaced or not, with a graphic control naming colour
// `transparent` (none when negative).
std::string WholeGif(int width, int height, bool interlaced, int transparent);

// GIFs whose first frame a reader that takes a graphic control's empty first
// block for more data, or that skips a frame without pixels, sees otherwise
// than giflib: a 0 by 16 frame; a graphic control with an empty first block
// before a 16 by 16 frame whose bytes, read as that control's blocks, lead
// to a frame of 16383 by 65535; and such a 16 by 16 frame whose bytes run to
// the file's end (38 bytes in all).
enum class GifTrap { kZeroWide, kEmptyControlDecoy, kEmptyControlCutShort };
std::string TrapGif(GifTrap trap);

// A BMP whose header declares width by height pixels of `bits` each; its
// pixels are those of the 16 by 16 24-bit picture.
std::string BmpOfDepth(int width, int height, int bits);

// A whole lossy WEBP of width by height pixels of noise (the same for the
// same size), written by libwebp at `quality` (0 to 100).
std::string NoisyWebp(int width, int height, int quality);
// A 16 by 16 lossy WEBP whose frame header declares a first partition of
// 512 KiB, which libwebp reads whole before it decodes a pixel: its
// partition and its chunk padded with zeros to that size.
std::string WebpOfALongFirstPartition();

// TIFFs of a few kB whose directory declares strips or tiles that libtiff
// would decode into buffers far larger than the picture: one strip of a
// 3000 by 3000 picture of 65 samples of 16 bits a pixel (1.17 GB); one
// tile of 16384 by 16384 RGB for a picture of 16 by 16 (805 MB); and 3000
// strips of one row each of 5 such samples (90 MB decoded in all, 30 kB a
// strip). Each strip or tile holds a few Deflate bytes.
enum class TiffBomb { kWideStrip, kHugeTile, kManyStrips };
std::string BombTiff(TiffBomb bomb);

// TIFFs whose directory or strips name the same bytes of the file many
// times: a 1 by 1 grey picture followed by 4 MiB that each of `tags` unknown
// tags names whole; and a 1000 by 1000 grey picture in 1000 strips of one
// row, each naming the same MiB (its row deflated, then filler).
std::string TiffOfSharedTags(int tags);
std::string TiffOfSharedStrips();

// A grey TIFF of 1 by `height` pixels in strips of one row, all naming the
// same byte, their offsets and byte counts 2 bytes each.
std::string TiffOfOneRowStrips(uint32_t height);

// A 3000 by 3000 grey TIFF in one Deflate strip whose byte count runs
// `junk` bytes past the file's end, for the test to lengthen the file.
std::string TiffWithJunkAfterItsStrip(uint32_t junk);

// A 1024 by 1024 TIFF in 256 tiles of 64 by 64, each naming the same
// JpegOfScans(scans).
std::string JpegTiledTiff(int scans);

// A whole RGB TIFF written by libtiff, in strips of 4 rows or tiles of 16
// by 16: its top half red, its bottom half blue; Deflate unless libtiff's
// `compression` is given.
std::string TwoColourTiff(int width, int height, bool tiled, uint16_t compression = 8);

// A progressive JPEG of 64 by 64 written by libjpeg, its first scan repeated
// until it holds `scans` scans (the decoder only warns of the repeats).
std::string JpegOfScans(int scans);

}  // namespace qtest
