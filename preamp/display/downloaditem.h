// One cover-art request and, once served, one downloaded picture.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "preamp/display/surfaceref.h"

namespace amp {
namespace sdl {

// The library key of a request: the URI directly followed by the size in
// decimal. Different requests can run together into one key ("x1" at 20 and
// "x" at 120 are both "x120"); the library then serves the first stored.
std::string DownloadKey(const std::string& uri, int32_t size);

struct DownloadItem {
    DownloadItem(const std::string& uri, int32_t size);

    // Sets both zoom factors so that the longer side of a w by h picture
    // becomes `size` pixels; with size 0 (as downloaded) they stay 0.0.
    void calculate_ratios(int w, int h);

    std::string uri;  // the requested URI; the key once stored in the library
    int32_t size;     // requested length of the longer side; 0: as downloaded
    double ratioX;
    double ratioY;
    std::shared_ptr<SurfaceRef> surfaceRef;  // empty until decoded
    uint8_t byteId;                          // given when stored
};

// Requests are equal when URI and size are; ordered by URI, then size.
bool operator==(const DownloadItem& a, const DownloadItem& b);
bool operator<(const DownloadItem& a, const DownloadItem& b);

}  // namespace sdl
}  // namespace amp
