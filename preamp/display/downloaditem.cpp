/*
 * Builds the library key of a cover-art request, derives zoom factors from a picture's size, and
 * orders requests by URI and size.
 */
#include "preamp/display/downloaditem.h"

#include <tuple>

namespace amp {
namespace sdl {

std::string DownloadKey(const std::string& uri, int32_t size) { return uri + std::to_string(size); }

DownloadItem::DownloadItem(const std::string& uri, int32_t size)
    : uri(uri), size(size), ratioX(0.0), ratioY(0.0), surfaceRef(), byteId(0) {}

void DownloadItem::calculate_ratios(int w, int h) {
    // For example, size 120 on a 400 by 300 picture gives 0.3 for both factors; a non-positive
    // side leaves the factors unchanged.
    const int longer = w > h ? w : h;
    if (size == 0 || longer <= 0) return;
    ratioX = ratioY = static_cast<double>(size) / longer;
}

bool operator==(const DownloadItem& a, const DownloadItem& b) { return a.uri == b.uri && a.size == b.size; }

bool operator<(const DownloadItem& a, const DownloadItem& b) {
    return std::tie(a.uri, a.size) < std::tie(b.uri, b.size);
}

}  // namespace sdl
}  // namespace amp
