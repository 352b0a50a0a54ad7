/*
 * Appends each chunk libcurl delivers to the transfer's body until the cap is reached, recording
 * why a chunk was refused.
 */
#include "preamp/display/coverarttransfer.h"

namespace amp {
namespace sdl {

void CoverArtTransfer::Reset() {
    body.clear();
    refusal = Refusal::kNone;
}

size_t CoverArtWriteCallback(char* data, size_t elementSize, size_t elementCount, void* buffer) noexcept {
    CoverArtTransfer& transfer = *static_cast<CoverArtTransfer*>(buffer);
    const size_t room = CoverArtTransfer::kMaxBodyBytes - transfer.body.size();
    // Checked by division so that elementSize times elementCount cannot overflow: with room 10 and
    // size 4, a count of 3 is refused and a count of 2 (8 bytes) is taken.
    if (elementSize != 0 && elementCount > room / elementSize) {
        transfer.refusal = CoverArtTransfer::Refusal::kTooLarge;
        return 0;
    }
    const size_t n = elementSize * elementCount;
    try {
        transfer.body.append(data, n);
    } catch (...) {
        transfer.refusal = CoverArtTransfer::Refusal::kOutOfMemory;
        return 0;
    }
    return n;
}

}  // namespace sdl
}  // namespace amp
