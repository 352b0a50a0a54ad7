// The receiving end of one cover-art transfer: libcurl's write callback
// fills a byte buffer that belongs to the download thread alone.
//
// The body is capped, so that a server cannot push the process past the
// memory watcher's limit, and no exception leaves the callback: libcurl's C
// frames sit between it and the download thread. Either refusal makes
// libcurl end the transfer with a write error.
#pragma once

#include <cstddef>
#include <string>

namespace amp {
namespace sdl {

struct CoverArtTransfer {
    static constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;

    enum class Refusal { kNone, kTooLarge, kOutOfMemory };

    // Empties the buffer for the next transfer.
    void Reset();

    std::string body;
    Refusal refusal = Refusal::kNone;
};

// libcurl write callback; `transfer` is the CoverArtTransfer. Returns the
// number of bytes taken: all of them, or 0 to end the transfer.
size_t CoverArtWriteCallback(char* data, size_t elementSize, size_t elementCount, void* transfer) noexcept;

}  // namespace sdl
}  // namespace amp
