#include "preamp/display/jpegpicture.h"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE first
#include <jpeglib.h>
// clang-format on
#include <csetjmp>

namespace amp {
namespace sdl {

namespace {

constexpr size_t kBufferBytes = 4096;
// libjpeg's own buffers beside the coefficients: a few rows of the widest
// picture (16383 pixels) and its tables.
constexpr long kWorkingBytes = 8 * 1024 * 1024;

// The stream as libjpeg's source; its end reads as an end of picture, as
// libjpeg's own readers give it.
struct Source {
    jpeg_source_mgr pub;
    SDL_RWops* src;
    JOCTET buffer[kBufferBytes];
};

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

boolean FillInputBuffer(j_decompress_ptr cinfo) {
    Source* source = reinterpret_cast<Source*>(cinfo->src);
    int n = SDL_RWread(source->src, source->buffer, 1, kBufferBytes);
    if (n <= 0) {
        source->buffer[0] = 0xFF;
        source->buffer[1] = JPEG_EOI;
        n = 2;
    }
    source->pub.next_input_byte = source->buffer;
    source->pub.bytes_in_buffer = static_cast<size_t>(n);
    return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long count) {
    Source* source = reinterpret_cast<Source*>(cinfo->src);
    if (count <= 0) return;
    while (count > static_cast<long>(source->pub.bytes_in_buffer)) {
        count -= static_cast<long>(source->pub.bytes_in_buffer);
        FillInputBuffer(cinfo);
    }
    source->pub.next_input_byte += count;
    source->pub.bytes_in_buffer -= static_cast<size_t>(count);
}

// libjpeg's errors end the decoding through the jump; its warnings (a
// picture cut short, bytes between segments) are not reported, as SDL_image
// reports none.
struct Errors {
    jpeg_error_mgr pub;
    jmp_buf escape;
    bool tooManyScans;
};

void ErrorExit(j_common_ptr cinfo) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    SDL_SetError("JPEG: %s", text);
    std::longjmp(reinterpret_cast<Errors*>(cinfo->err)->escape, 1);
}

void OutputMessage(j_common_ptr) {}

// A file may repeat its scans without end, each a pass over the whole
// picture's coefficients: the decoding ends at the first scan past the limit.
void CountScans(j_common_ptr cinfo) {
    const auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (decompress->input_scan_number <= kMaxJpegScans) return;
    SDL_SetError("JPEG: more than %d scans", kMaxJpegScans);
    auto* errors = reinterpret_cast<Errors*>(cinfo->err);
    errors->tooManyScans = true;
    std::longjmp(errors->escape, 1);
}

struct Masks {
    Uint32 red, green, blue, fourth;
};

// The masks of the bytes libjpeg writes: R, G, B in memory, then A (or, for
// a four-component picture, the fourth component under SDL_image's masks).
Masks MasksOf(bool rgba, bool cmyk) {
#if SDL_BYTEORDER == SDL_LIL_ENDIAN
    return {0x0000FF, 0x00FF00, 0xFF0000, rgba || cmyk ? 0xFF000000 : 0};
#else
    if (rgba) return {0xFF000000, 0x00FF0000, 0x0000FF00, 0x000000FF};
    return {0xFF0000, 0x00FF00, 0x0000FF, cmyk ? 0xFF000000 : 0};
#endif
}

int64_t Scaled(int64_t side, int eighths) { return (side * eighths + 7) / 8; }

// Coefficients a multi-scan picture keeps for its whole size: 64 of two
// bytes for each block of each component, the blocks filling whole MCUs.
int64_t CoefficientBytes(const jpeg_decompress_struct& cinfo) {
    int64_t bytes = 0;
    const int64_t mcuWidth = int64_t{8} * cinfo.max_h_samp_factor;
    const int64_t mcuHeight = int64_t{8} * cinfo.max_v_samp_factor;
    const int64_t mcusAcross = (int64_t{cinfo.image_width} + mcuWidth - 1) / mcuWidth;
    const int64_t mcusDown = (int64_t{cinfo.image_height} + mcuHeight - 1) / mcuHeight;
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& component = cinfo.comp_info[c];
        bytes += mcusAcross * component.h_samp_factor * mcusDown * component.v_samp_factor * 64 * 2;
    }
    return bytes;
}

// Everything libjpeg's jump may leave is plain data here: no object with a
// destructor lives across setjmp.
void Decode(SDL_RWops* src, PictureScale scale, DecodedPicture& picture, jpeg_decompress_struct& cinfo,
            Errors& errors, Source& source, jpeg_progress_mgr& progress) {
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = ErrorExit;
    errors.pub.output_message = OutputMessage;
    if (setjmp(errors.escape)) {
        jpeg_destroy_decompress(&cinfo);
        if (picture.surface != nullptr) SDL_FreeSurface(picture.surface);
        picture.surface = nullptr;
        if (picture.result != DecodedPicture::Result::kTooLarge)
            picture.result = errors.tooManyScans ? DecodedPicture::Result::kTooManyScans
                                                 : DecodedPicture::Result::kNotDecoded;
        return;
    }
    jpeg_create_decompress(&cinfo);
    source.src = src;
    source.pub.init_source = InitSource;
    source.pub.fill_input_buffer = FillInputBuffer;
    source.pub.skip_input_data = SkipInputData;
    source.pub.resync_to_restart = jpeg_resync_to_restart;
    source.pub.term_source = TermSource;
    source.pub.bytes_in_buffer = 0;
    source.pub.next_input_byte = nullptr;
    cinfo.src = &source.pub;
    progress.progress_monitor = CountScans;
    cinfo.progress = &progress;
    jpeg_read_header(&cinfo, TRUE);
    picture.width = cinfo.image_width;
    picture.height = cinfo.image_height;
    const int eighths = JpegEighths(picture.width, picture.height, scale);
    if (eighths == 0 ||
        (jpeg_has_multiple_scans(&cinfo) && CoefficientBytes(cinfo) > kMaxJpegCoefficientBytes)) {
        picture.result = DecodedPicture::Result::kTooLarge;
        jpeg_destroy_decompress(&cinfo);
        return;
    }
    // The same bound once more where libjpeg allocates whole-picture buffers:
    // beyond it libjpeg fails rather than allocate.
    cinfo.mem->max_memory_to_use = static_cast<long>(kMaxJpegCoefficientBytes) + kWorkingBytes;
    cinfo.scale_num = static_cast<unsigned>(eighths);
    cinfo.scale_denom = 8;
    cinfo.quantize_colors = FALSE;
    const bool cmyk = cinfo.num_components == 4;
    // A picture to be zoomed comes in the zoom's own form, which it would
    // otherwise copy the whole picture into; the alpha libjpeg writes is opaque.
    const bool rgba = !cmyk && scale.longerSide != 0;
    cinfo.out_color_space = cmyk ? JCS_CMYK : rgba ? JCS_EXT_RGBA : JCS_RGB;
    jpeg_calc_output_dimensions(&cinfo);
    if (!PictureFits(cinfo.output_width, cinfo.output_height)) {  // libjpeg rounds as JpegEighths does
        picture.result = DecodedPicture::Result::kTooLarge;
        jpeg_destroy_decompress(&cinfo);
        return;
    }
    const Masks masks = MasksOf(rgba, cmyk);
    picture.surface = SDL_CreateRGBSurface(SDL_SWSURFACE, static_cast<int>(cinfo.output_width),
                                           static_cast<int>(cinfo.output_height), cmyk || rgba ? 32 : 24,
                                           masks.red, masks.green, masks.blue, masks.fourth);
    if (picture.surface == nullptr) {
        jpeg_destroy_decompress(&cinfo);
        picture.result = DecodedPicture::Result::kNotDecoded;
        return;
    }
    jpeg_start_decompress(&cinfo);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = static_cast<Uint8*>(picture.surface->pixels) +
                       static_cast<size_t>(cinfo.output_scanline) * picture.surface->pitch;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    picture.result = DecodedPicture::Result::kDecoded;
}

}  // namespace

int JpegEighths(int64_t width, int64_t height, PictureScale scale) {
    if (!scale.reduce) return PictureFits(width, height) ? 8 : 0;
    const int64_t longer = width > height ? width : height;
    int chosen = 0;
    for (int eighths = 1; eighths <= 8; ++eighths) {
        if (!PictureFits(Scaled(width, eighths), Scaled(height, eighths))) break;
        chosen = eighths;
        if (scale.longerSide > 0 && Scaled(longer, eighths) >= scale.longerSide) break;
    }
    return chosen;
}

DecodedPicture DecodeJpeg(SDL_RWops* src, PictureScale scale) {
    DecodedPicture picture;
    jpeg_decompress_struct cinfo{};
    Errors errors{};
    Source source{};
    jpeg_progress_mgr progress{};
    Decode(src, scale, picture, cinfo, errors, source, progress);
    return picture;
}

}  // namespace sdl
}  // namespace amp
