// The request record and the receiving end of a transfer, without a server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "preamp/display/coverarttransfer.h"
#include "preamp/display/downloaditem.h"

namespace {

// Set while a test wants every allocation of the process to fail.
bool failAllocations = false;

}  // namespace

// Replacing global operator new lets a test make every allocation throw std::bad_alloc on demand.
// Size 0 asks malloc for one byte, because new must return a distinct non-null pointer.
void* operator new(std::size_t size) {
    if (failAllocations) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The matching deletes use std::free, since the memory comes from std::malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using amp::sdl::CoverArtTransfer;
using amp::sdl::CoverArtWriteCallback;
using amp::sdl::DownloadItem;

TEST(DownloadItem, KeysEqualityAndOrder) {
    EXPECT_EQ(amp::sdl::DownloadKey("cover", 120), "cover120");
    EXPECT_EQ(amp::sdl::DownloadKey("cover", 0), "cover0");
    // The key is plain concatenation, so "x1" with 20 and "x" with 120 both give "x120".
    EXPECT_EQ(amp::sdl::DownloadKey("x1", 20), amp::sdl::DownloadKey("x", 120));

    DownloadItem a("x", 120), b("x", 120), c("x", 20), d("y", 1);
    b.ratioX = 2.0;
    b.byteId = 9;
    EXPECT_TRUE(a == b);  // only URI and size count
    EXPECT_FALSE(a == c);
    // Order goes by URI, then size. With the same URI "x", 20 comes before 120. "x" comes before
    // "y" even though its size, 120, is larger than 1.
    EXPECT_TRUE(c < a);
    EXPECT_TRUE(a < d);
    EXPECT_FALSE(a < b);
    EXPECT_EQ(a.ratioX, 0.0);
    EXPECT_EQ(a.ratioY, 0.0);
    EXPECT_FALSE(a.surfaceRef);
}

TEST(DownloadItem, RatiosMakeTheLongerSideTheSize) {
    struct Case {
        int size, w, h;
        double ratio;
    } cases[] = {
        {200, 400, 300, 0.5}, {200, 300, 400, 0.5}, {200, 100, 100, 2.0},
        {120, 120, 80, 1.0},  {0, 640, 480, 0.0},   {100, 0, 0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " for " + std::to_string(c.w) + "x" + std::to_string(c.h));
        DownloadItem item("u", c.size);
        // The ratio is size over the longer side. For example, 200 over 400 gives 0.5 for both
        // 400x300 and 300x400, and 100x100 at 200 gives 2.0. A zero size or a 0x0 image gives 0.
        item.calculate_ratios(c.w, c.h);
        EXPECT_DOUBLE_EQ(item.ratioX, c.ratio);
        EXPECT_DOUBLE_EQ(item.ratioY, c.ratio);
    }
}

TEST(CoverArtWriteCallback, TakesBytesUpToTheCapOnly) {
    CoverArtTransfer transfer;
    std::string chunk(1024 * 1024, 'a');
    // Sixteen 1 MiB chunks are all taken, and the body then equals kMaxBodyBytes, so the cap is
    // exactly 16 MiB.
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(CoverArtWriteCallback(chunk.data(), 1, chunk.size(), &transfer), chunk.size());
    EXPECT_EQ(transfer.body.size(), CoverArtTransfer::kMaxBodyBytes);
    EXPECT_EQ(transfer.refusal, CoverArtTransfer::Refusal::kNone);
    char one = 'b';
    // Past the cap the callback takes nothing and returns 0, and the refusal records why.
    EXPECT_EQ(CoverArtWriteCallback(&one, 1, 1, &transfer), 0u);
    EXPECT_EQ(transfer.refusal, CoverArtTransfer::Refusal::kTooLarge);
    EXPECT_EQ(transfer.body.size(), CoverArtTransfer::kMaxBodyBytes);
    // Element counts whose product would wrap around are refused too.
    transfer.Reset();
    // SIZE_MAX times 2 would wrap to a small product. The callback refuses it as too large and
    // stores nothing.
    EXPECT_EQ(CoverArtWriteCallback(&one, static_cast<size_t>(-1), 2, &transfer), 0u);
    EXPECT_EQ(transfer.refusal, CoverArtTransfer::Refusal::kTooLarge);
    EXPECT_TRUE(transfer.body.empty());
}

TEST(CoverArtWriteCallback, AnAllocationFailureEndsTheTransferInsteadOfThrowing) {
    CoverArtTransfer transfer;
    std::string chunk(4096, 'a');
    // While the flag is set, the body cannot grow. The callback must report this by returning 0
    // with kOutOfMemory rather than let bad_alloc escape. The flag is cleared before any assertion
    // allocates.
    failAllocations = true;
    const size_t taken = CoverArtWriteCallback(chunk.data(), 1, chunk.size(), &transfer);
    failAllocations = false;
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(transfer.refusal, CoverArtTransfer::Refusal::kOutOfMemory);
    // Reset clears the refusal, so the same transfer accepts data again.
    transfer.Reset();
    EXPECT_EQ(CoverArtWriteCallback(chunk.data(), 1, chunk.size(), &transfer), chunk.size());
    EXPECT_EQ(transfer.refusal, CoverArtTransfer::Refusal::kNone);
}

}  // namespace
