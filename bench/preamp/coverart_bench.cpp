// A 3000 by 3000 JPEG cover shown at 200 pixels: the firmware's decoding and
// zoom (what the cover-art thread does with a downloaded body) beside a
// hand-written floor, libjpeg at 1/8 straight into RGBA and the same zoom.
#include <SDL.h>
#include <SDL_rotozoom.h>
#include <benchmark/benchmark.h>

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE first
#include <jpeglib.h>
// clang-format on
#include <cstdlib>
#include <string>
#include <vector>

#include "preamp/display/boundedpicture.h"
#include "preamp/display/downloaditem.h"

namespace {

constexpr int kSide = 3000;
constexpr int kShown = 200;

// A cover with detail in every block (a photograph costs its decoder more
// than a flat colour), baseline at quality 90.
const std::string& Cover() {
    static const std::string bytes = [] {
        jpeg_compress_struct jpeg;
        jpeg_error_mgr errors;
        jpeg.err = jpeg_std_error(&errors);
        jpeg_create_compress(&jpeg);
        unsigned char* out = nullptr;
        unsigned long size = 0;
        jpeg_mem_dest(&jpeg, &out, &size);
        jpeg.image_width = kSide;
        jpeg.image_height = kSide;
        jpeg.input_components = 3;
        jpeg.in_color_space = JCS_RGB;
        jpeg_set_defaults(&jpeg);
        jpeg_set_quality(&jpeg, 90, TRUE);
        jpeg_start_compress(&jpeg, TRUE);
        std::vector<JSAMPLE> row(kSide * 3);
        unsigned seed = 1;
        while (jpeg.next_scanline < jpeg.image_height) {
            const unsigned y = jpeg.next_scanline;
            for (unsigned x = 0; x < kSide; ++x) {
                seed = seed * 1103515245 + 12345;
                row[x * 3] = static_cast<JSAMPLE>((x + y) / 24 + (seed >> 28));
                row[x * 3 + 1] = static_cast<JSAMPLE>(x / 12 + (seed >> 27));
                row[x * 3 + 2] = static_cast<JSAMPLE>(y / 12 + (seed >> 26));
            }
            JSAMPROW rows[1] = {row.data()};
            jpeg_write_scanlines(&jpeg, rows, 1);
        }
        jpeg_finish_compress(&jpeg);
        jpeg_destroy_compress(&jpeg);
        std::string cover(reinterpret_cast<char*>(out), size);
        std::free(out);
        return cover;
    }();
    return bytes;
}

// As the cover-art thread decodes and scales a body asked for at 200 pixels.
void BM_CoverAt200_Firmware(benchmark::State& state) {
    const std::string& body = Cover();
    amp::sdl::PictureRefusals refusals;
    for (auto _ : state) {
        SDL_Surface* picture =
            amp::sdl::LoadBoundedPicture(SDL_RWFromConstMem(body.data(), static_cast<int>(body.size())),
                                         "cover", refusals, amp::sdl::PictureScale::Reduced(kShown));
        amp::sdl::DownloadItem item("cover", kShown);
        item.calculate_ratios(picture->w, picture->h);
        SDL_Surface* zoomed = zoomSurface(picture, item.ratioX, item.ratioY, SMOOTHING_OFF);
        SDL_FreeSurface(picture);
        benchmark::DoNotOptimize(zoomed->pixels);
        SDL_FreeSurface(zoomed);
    }
}
BENCHMARK(BM_CoverAt200_Firmware)->Unit(benchmark::kMillisecond);

// The least that showing it takes: libjpeg at 1/8 into RGBA, then the zoom.
void BM_CoverAt200_HandWrittenFloor(benchmark::State& state) {
    const std::string& body = Cover();
    for (auto _ : state) {
        jpeg_decompress_struct jpeg;
        jpeg_error_mgr errors;
        jpeg.err = jpeg_std_error(&errors);
        jpeg_create_decompress(&jpeg);
        jpeg_mem_src(&jpeg, reinterpret_cast<const unsigned char*>(body.data()), body.size());
        jpeg_read_header(&jpeg, TRUE);
        jpeg.scale_num = 1;
        jpeg.scale_denom = 8;
        jpeg.out_color_space = JCS_EXT_RGBA;
        jpeg_start_decompress(&jpeg);
        const int w = static_cast<int>(jpeg.output_width);
        const int h = static_cast<int>(jpeg.output_height);
        std::vector<JSAMPLE> pixels(static_cast<size_t>(w) * h * 4);
        while (jpeg.output_scanline < jpeg.output_height) {
            JSAMPROW row = pixels.data() + static_cast<size_t>(jpeg.output_scanline) * w * 4;
            jpeg_read_scanlines(&jpeg, &row, 1);
        }
        jpeg_finish_decompress(&jpeg);
        jpeg_destroy_decompress(&jpeg);
        SDL_Surface* picture =
            SDL_CreateRGBSurfaceFrom(pixels.data(), w, h, 32, w * 4, 0xFF, 0xFF00, 0xFF0000, 0xFF000000);
        const double ratio = static_cast<double>(kShown) / w;
        SDL_Surface* zoomed = zoomSurface(picture, ratio, ratio, SMOOTHING_OFF);
        SDL_FreeSurface(picture);
        benchmark::DoNotOptimize(zoomed->pixels);
        SDL_FreeSurface(zoomed);
    }
}
BENCHMARK(BM_CoverAt200_HandWrittenFloor)->Unit(benchmark::kMillisecond);

}  // namespace
