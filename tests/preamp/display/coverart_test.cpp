// Cover art downloaded from a loopback HTTP server: sizes, the request
// queue, the keyed library and its eviction, failures, and a stop that never
// waits on a stalled or oversized transfer.
#include <SDL.h>
#include <SDL_image.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/logcapture.h"
#include "tests/support/loopbackhttp.h"
#include "preamp/display/imagemanager.h"
#include "tests/preamp/display/skinrig.h"
#include "tests/support/testimages.h"

namespace {

using amp::sdl::ImageManager;
using namespace std::chrono_literals;

const std::string kDecodeFailure = "ImageManager::download_thread(): problem loading rwops";

std::string NoResponse(const std::string& uri) {
    return "ImageManager::download_thread(): Didn't get a response to covert art dl request for uri: " + uri;
}

std::string CurlError(CURLcode code) {
    return "ImageManager::download_thread(): Curl error: " + std::to_string(code) + curl_easy_strerror(code);
}

// The colour at (x, y) of a 24- or 32-bit surface; the caller locks it.
std::tuple<int, int, int> Colour(SDL_Surface* s, int x, int y) {
    const Uint8* p = static_cast<const Uint8*>(s->pixels) + y * s->pitch + x * s->format->BytesPerPixel;
    Uint32 pixel = 0;
    if (s->format->BytesPerPixel == 4)
        pixel = *reinterpret_cast<const Uint32*>(p);
    else
        pixel = static_cast<Uint32>(p[0]) | static_cast<Uint32>(p[1]) << 8 | static_cast<Uint32>(p[2]) << 16;
    Uint8 r, g, b;
    SDL_GetRGB(pixel, s->format, &r, &g, &b);
    return {r, g, b};
}

// The distinct colours of a 24- or 32-bit surface.
std::set<std::tuple<int, int, int>> Colours(SDL_Surface* s) {
    std::set<std::tuple<int, int, int>> colours;
    SDL_LockSurface(s);
    for (int y = 0; y < s->h; ++y)
        for (int x = 0; x < s->w; ++x) colours.insert(Colour(s, x, y));
    SDL_UnlockSurface(s);
    return colours;
}

class CoverArtTest : public qtest::SkinRig {
protected:
    void SetUp() override {
        qtest::SkinRig::SetUp();
        images = std::make_unique<ImageManager>(base, LoadPlainSkin());
    }

    void TearDown() override {
        images.reset();
        qtest::SkinRig::TearDown();
    }

    // Serves a picture file made by `write` under `path`; returns its URI.
    template <typename Write>
    std::string Serve(const std::string& path, Write write) {
        const std::string file = "served.pic";
        write(file);
        server.Set(path, {200, qtest::ReadFile(file), false, false});
        return server.Url() + path;
    }
    std::string ServePng(const std::string& path, int w, int h) {
        return Serve(path, [&](const std::string& f) { qtest::WritePng(f, w, h, 90, 120, 150); });
    }

    // Asks every frame, as the script does, until the picture is there.
    SDL_Surface* WaitForPicture(const std::string& uri, int size) {
        SDL_Surface* s = nullptr;
        qtest::WaitUntil([&] { return (s = images->Acquire(uri, size)) != nullptr; });
        return s;
    }

    // Serves `bytes` under `path` and asks for it every frame until it is
    // shown (the picture) or fails to decode (null).
    SDL_Surface* ShownOrFailed(const std::string& path, const std::string& bytes) {
        server.Set(path, {200, bytes, false, false});
        const std::string uri = server.Url() + path;
        qtest::LogCapture log;
        SDL_Surface* picture = nullptr;
        EXPECT_TRUE(qtest::WaitUntil(
            [&] { return (picture = images->Acquire(uri, 0)) != nullptr || log.Count(kDecodeFailure) > 0; }));
        return picture;
    }

    size_t RequestsFor(const std::string& path) const {
        size_t n = 0;
        for (const std::string& p : server.Requests()) n += p == path;
        return n;
    }

    // Holds the download thread in a transfer until the server lets it go,
    // so that requests made meanwhile form the next batch.
    void HoldTheThread() {
        server.Set("/gate.png", {200, qtest::ReadFile(Folder("memload") + "/plain0.png"), false, true});
        EXPECT_EQ(images->Acquire(server.Url() + "/gate.png", 0), nullptr);
        ASSERT_TRUE(qtest::WaitUntil([&] { return RequestsFor("/gate.png") == 1; }));
    }

    qtest::ScopedEnv noProxy{"no_proxy", "*"};
    qtest::LoopbackHttpServer server;
    std::unique_ptr<ImageManager> images;
};

TEST_F(CoverArtTest, DownloadsPngAndJpegAtTheRequestedSize) {
    auto stripes = [](int w, int h) {
        return [w, h](const std::string& f) {
            std::vector<uint8_t> rgb;
            for (int i = 0; i < w * h; ++i) {
                const uint8_t v = (i % w) % 2 == 0 ? 0 : 255;
                rgb.insert(rgb.end(), {v, v, v});
            }
            qtest::WritePng(f, w, h, rgb);
        };
    };
    auto jpeg = [](int w, int h) { return [w, h](const std::string& f) { qtest::WriteJpeg(f, w, h, 30, 60, 90); }; };
    struct Case {
        const char* name;
        std::function<void(const std::string&)> write;
        int size;
        int w, h;
        int bitsPerPixel;  // 24: the decoded picture unchanged; 32: zoomed
        int smoothed;      // -1: not looked at; 0: only the source's colours; 1: blended ones too
    } cases[] = {
        {"reduced without smoothing", stripes(400, 300), 200, 200, 150, 32, 0},
        {"enlarged with smoothing", stripes(100, 100), 200, 200, 200, 32, 1},
        {"portrait jpeg", jpeg(300, 400), 200, 150, 200, 32, -1},
        {"longer side equals the size", stripes(120, 80), 120, 120, 80, 24, 0},
        {"size 0: as downloaded", jpeg(64, 48), 0, 64, 48, 24, -1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string uri = Serve("/cover" + std::to_string(n++), c.write);
        EXPECT_EQ(images->Acquire(uri, c.size), nullptr);
        SDL_Surface* s = WaitForPicture(uri, c.size);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->w, c.w);
        EXPECT_EQ(s->h, c.h);
        EXPECT_EQ(s->format->BitsPerPixel, c.bitsPerPixel);
        if (c.smoothed >= 0) {
            const auto colours = Colours(s);
            const bool blended = colours.size() > 2;
            EXPECT_EQ(blended, c.smoothed == 1) << colours.size() << " colours";
        }
        EXPECT_EQ(images->Acquire(uri, c.size), s);
    }
}

// A negative size zooms by its magnitude and mirrors the picture, without
// smoothing, as any factor below 1.0.
TEST_F(CoverArtTest, ANegativeSizeMirrorsThePicture) {
    const std::tuple<int, int, int> red{200, 0, 0}, blue{0, 0, 200};
    const std::string uri = Serve("/halves.png", [&](const std::string& f) {
        std::vector<uint8_t> rgb;
        for (int i = 0; i < 8; ++i)
            rgb.insert(rgb.end(), {uint8_t(i % 4 < 2 ? 200 : 0), 0, uint8_t(i % 4 < 2 ? 0 : 200)});
        qtest::WritePng(f, 4, 2, rgb);  // left half red, right half blue
    });
    for (int size : {-8, -4}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(images->Acquire(uri, size), nullptr);
        SDL_Surface* s = WaitForPicture(uri, size);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->w, -size);
        EXPECT_EQ(s->h, -size / 2);
        EXPECT_EQ(s->format->BitsPerPixel, 32);
        EXPECT_EQ(Colours(s), (std::set<std::tuple<int, int, int>>{red, blue}));
        SDL_LockSurface(s);
        EXPECT_EQ(Colour(s, 0, 0), blue);
        EXPECT_EQ(Colour(s, s->w - 1, s->h - 1), red);
        SDL_UnlockSurface(s);
        EXPECT_EQ(images->Acquire(uri, size), s);
    }
}

TEST_F(CoverArtTest, ARequestIsQueuedOnceWhileOnItsWay) {
    qtest::LogCapture log;
    server.Set("/slow.png", {200, qtest::ReadFile(Folder("memload") + "/plain1.png"), false, true});
    const std::string uri = server.Url() + "/slow.png";
    for (int frame = 0; frame < 5; ++frame) EXPECT_EQ(images->Acquire(uri, 120), nullptr);
    ASSERT_TRUE(qtest::WaitUntil([&] { return RequestsFor("/slow.png") == 1; }));
    for (int frame = 0; frame < 5; ++frame) EXPECT_EQ(images->Acquire(uri, 120), nullptr);
    server.ReleaseHeld();
    ASSERT_NE(WaitForPicture(uri, 120), nullptr);
    EXPECT_EQ(RequestsFor("/slow.png"), 1u);
    EXPECT_EQ(log.Count("Cover art thread size: 1"), 1u);
}

TEST_F(CoverArtTest, AFailedDownloadLogsAndIsAskedForAgainByTheNextRequest) {
    // A port that nobody listens on.
    std::string refused;
    {
        qtest::LoopbackHttpServer closed;
        refused = closed.Url() + "/cover.png";
    }
    const std::string picture = ServePng("/cover.png", 40, 40);
    const std::string strip = ServePng("/strip.png", 16000, 1);
    const std::string fileUri = "file://" + (work_ / (Folder("memload") + "/plain2.png"));
    struct Case {
        const char* name;
        std::string uri;
        int size;
        std::vector<std::string> lines;
    } cases[] = {
        {"404 page", server.Url() + "/missing.png", 120, {kDecodeFailure}},
        {"refused connection", refused, 120, {NoResponse(refused), CurlError(CURLE_COULDNT_CONNECT)}},
        {"not HTTP", fileUri, 0, {NoResponse(fileUri), CurlError(CURLE_UNSUPPORTED_PROTOCOL)}},
        {"size too large to hold", picture, 100000, {kDecodeFailure}},
        // 40000 by 3 pixels would fit in memory, but no row of SDL's can be that long.
        {"zoomed wider than a row can be", strip, 40000, {kDecodeFailure}},
    };
    int fences = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qtest::LogCapture log;
        // Asked every frame; a failed request is dropped only after its lines.
        for (size_t attempt = 1; attempt <= 2; ++attempt) {
            ASSERT_TRUE(qtest::WaitUntil([&] {
                if (log.Count(c.lines.back()) >= attempt) return true;
                EXPECT_EQ(images->Acquire(c.uri, c.size), nullptr);
                return false;
            })) << log.Text();
        }
        // The frame asked just before the second failure was seen may have
        // asked once more: a picture queued after it ends that third attempt.
        const std::string fence = ServePng("/fence" + std::to_string(fences++) + ".png", 8, 8);
        EXPECT_EQ(images->Acquire(fence, 0), nullptr);
        ASSERT_NE(WaitForPicture(fence, 0), nullptr);
        std::vector<std::string> errors;
        for (const auto& line : log.Lines())
            if (line.level == "ERROR") errors.push_back(line.text);
        std::vector<std::string> expected;
        for (int attempt = 0; attempt < 2 || expected.size() < errors.size(); ++attempt)
            expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_LE(expected.size(), 3 * c.lines.size());
        EXPECT_EQ(errors, expected);
    }
}

TEST_F(CoverArtTest, AFailureReplacesTheBatchByWhatIsStillQueued) {
    HoldTheThread();
    qtest::LogCapture log;
    const std::string second = ServePng("/second.png", 8, 8);
    const std::string third = ServePng("/third.png", 8, 8);
    EXPECT_EQ(images->Acquire(server.Url() + "/missing.png", 0), nullptr);
    EXPECT_EQ(images->Acquire(second, 0), nullptr);
    EXPECT_EQ(images->Acquire(third, 0), nullptr);
    // Neither a transfer nor a log line for these.
    EXPECT_EQ(images->Acquire("", 0), nullptr);
    EXPECT_EQ(images->Acquire("0", 120), nullptr);
    server.ReleaseHeld();
    ASSERT_NE(WaitForPicture(second, 0), nullptr);
    ASSERT_NE(WaitForPicture(third, 0), nullptr);
    EXPECT_EQ(server.Requests(),
              (std::vector<std::string>{"/gate.png", "/missing.png", "/third.png", "/second.png"}));
    EXPECT_EQ(log.Count("Cover art thread size: 5"), 1u) << log.Text();
    std::vector<std::string> errors;
    for (const auto& line : log.Lines())
        if (line.level == "ERROR") errors.push_back(line.text);
    EXPECT_EQ(errors, std::vector<std::string>{kDecodeFailure});
}

TEST_F(CoverArtTest, The257thPictureEvictsTheFirstAndTheLuaThreadFreesIt) {
    auto uri = [&](int n) { return server.Url() + "/ring/" + std::to_string(n) + ".png"; };
    const std::string bytes = qtest::ReadFile(Folder("memload") + "/plain3.png");
    for (int n = 0; n <= 256; ++n) server.Set("/ring/" + std::to_string(n) + ".png", {200, bytes, false, false});

    SDL_Surface* first = WaitForPicture(uri(0), 0);
    ASSERT_NE(first, nullptr);
    ++first->refcount;  // freeing it then only counts down, and the count shows it
    for (int n = 1; n <= 256; ++n) images->Acquire(uri(n), 0);
    ASSERT_TRUE(qtest::WaitUntil([&] { return server.Requests().size() == 257; }, 60s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(first->refcount, 2) << "freed on the download thread";
    ASSERT_NE(WaitForPicture(uri(256), 0), nullptr);
    EXPECT_NE(images->Acquire(uri(255), 0), nullptr);
    EXPECT_EQ(first->refcount, 1) << "not freed by the Lua thread's requests";
    SDL_FreeSurface(first);

    // The evicted picture is downloaded again, evicting the second one stored.
    EXPECT_NE(images->Acquire(uri(1), 0), nullptr);
    ASSERT_NE(WaitForPicture(uri(0), 0), nullptr);
    EXPECT_EQ(RequestsFor("/ring/0.png"), 2u);
    EXPECT_NE(images->Acquire(uri(2), 0), nullptr);
    EXPECT_EQ(images->Acquire(uri(1), 0), nullptr);
}

TEST_F(CoverArtTest, RequestsRunningTogetherIntoOneKeyShareTheFirstPicture) {
    HoldTheThread();
    const std::string a = ServePng("/p1", 40, 40);
    const std::string b = ServePng("/p", 40, 40);
    const std::string after = ServePng("/after.png", 2, 2);
    images->Acquire(a, 20);    // key .../p120
    images->Acquire(b, 120);   // key .../p120 too
    images->Acquire(after, 0);
    server.ReleaseHeld();
    ASSERT_NE(WaitForPicture(after, 0), nullptr);
    EXPECT_EQ(RequestsFor("/p1"), 1u);
    EXPECT_EQ(RequestsFor("/p"), 1u);
    // The second picture was not stored, and freed (the leak check sees it).
    SDL_Surface* shared = images->Acquire(b, 120);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->w, 20);
    EXPECT_EQ(images->Acquire(a, 20), shared);
}

TEST_F(CoverArtTest, AStalledOrOversizedTransferIsGivenUp) {
    server.Set("/stalled.png", {200, "", false, true});
    server.Set("/huge.png", {200, std::string(17 * 1024 * 1024, 'x'), false, false});
    const std::string stalled = server.Url() + "/stalled.png";
    const std::string huge = server.Url() + "/huge.png";
    // The deadline lies beyond the wait, so only the stall limit can end
    // the stalled transfer in time.
    const long deadline = 2 * std::chrono::duration_cast<std::chrono::seconds>(qtest::kFaultPatience).count();
    struct Case {
        const char* name;
        std::string uri;
        long stallSeconds;
        std::vector<std::string> lines;
    } cases[] = {
        {"stalled", stalled, 1, {NoResponse(stalled), CurlError(CURLE_OPERATION_TIMEDOUT)}},
        {"oversized",
         huge,
         ImageManager::kStallSeconds,
         {NoResponse(huge), CurlError(CURLE_WRITE_ERROR),
          "ImageManager::download_thread(): Cover art larger than 16777216 bytes, uri: " + huge}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        images = std::make_unique<ImageManager>(base, LoadPlainSkin(), deadline, c.stallSeconds);
        qtest::LogCapture log;
        EXPECT_EQ(images->Acquire(c.uri, 0), nullptr);
        ASSERT_TRUE(log.WaitFor(c.lines.back(), qtest::kFaultPatience)) << log.Text();
        std::vector<std::string> errors;
        for (const auto& line : log.Lines())
            if (line.level == "ERROR") errors.push_back(line.text);
        EXPECT_EQ(errors, c.lines);
        // The thread is free again.
        const std::string next = ServePng("/next.png", 4, 4);
        EXPECT_NE(WaitForPicture(next, 0), nullptr);
    }
}

// A server that sends a byte now and then never stalls the transfer long
// enough for the stall limit: the deadline ends it, and the next picture in
// the queue is served.
TEST_F(CoverArtTest, ATricklingTransferEndsAtTheDeadline) {
    images = std::make_unique<ImageManager>(base, LoadPlainSkin(), 2);
    qtest::LoopbackHttpServer::Reply trickle;
    trickle.body = std::string(1024 * 1024, 'x');
    trickle.trickle = true;
    server.Set("/trickle.png", trickle);
    const std::string slow = server.Url() + "/trickle.png";
    const std::string next = ServePng("/next.png", 4, 4);
    qtest::LogCapture log;
    EXPECT_EQ(images->Acquire(slow, 0), nullptr);
    EXPECT_EQ(images->Acquire(next, 0), nullptr);
    ASSERT_TRUE(log.WaitFor(CurlError(CURLE_OPERATION_TIMEDOUT), qtest::kFaultPatience)) << log.Text();
    EXPECT_TRUE(log.Contains(NoResponse(slow)));
    EXPECT_NE(WaitForPicture(next, 0), nullptr);
}

// A body of a few hundred bytes whose header declares 8000 by 8000 pixels is
// refused from its header at every request, each attempt within the bound
// (the peak address space shows any allocation, touched or not); the
// refusal lines thin out, and the thread serves the next picture.
TEST_F(CoverArtTest, APictureLargerThanTheDisplayCanUseIsRefusedAtEveryRequest) {
    server.Set("/huge.png", {200, qtest::PictureDeclaring(qtest::PictureFormat::kPng, 8000, 8000), false, false});
    const std::string huge = server.Url() + "/huge.png";
    // The thread's first picture gives it its memory arena, whose reservation
    // raises the peak for good; the 8000 by 8000 picture would raise it by
    // more than 180 MB above that.
    ASSERT_NE(WaitForPicture(ServePng("/first.png", 4, 4), 0), nullptr);
    qtest::LogCapture log;
    const long before = qtest::VirtualMemoryKb("VmPeak");
    ASSERT_TRUE(qtest::WaitUntil(
        [&] {
            if (log.Count(kDecodeFailure) >= 5) return true;
            EXPECT_EQ(images->Acquire(huge, 120), nullptr);
            return false;
        }))
        << log.Text();
    EXPECT_LT(qtest::VirtualMemoryKb("VmPeak") - before, 64 * 1024);
    EXPECT_GT(before, 0);
    EXPECT_EQ(log.Occurrences("Refused picture " + huge + ": 8000x8000 pixels is more than the display can use"), 3u)
        << log.Text();
    EXPECT_NE(WaitForPicture(ServePng("/next.png", 4, 4), 0), nullptr);
}

// A JPEG cover over the bound is decoded at one of libjpeg's reduced scales:
// the smallest that still reaches the size asked for (8000 at 1/8 is 1000
// for 200), or for size 0 the largest that fits (3/8: 3000). The resident
// peak grows by the reduced picture, the body and the decoder's rows
// (measured: 9 MB at size 200, 28 MB at size 0), never by the 192 MB of the
// whole picture.
TEST_F(CoverArtTest, AJpegCoverOverTheBoundIsShownFromAReducedScale) {
    server.Set("/large.jpg", {200, qtest::FlatGreyJpeg(8000, 8000), false, false});
    const std::string large = server.Url() + "/large.jpg";
    ASSERT_NE(WaitForPicture(ServePng("/first.png", 4, 4), 0), nullptr);  // the thread's arena, as above
    qtest::LogCapture log;
    qtest::ResetPeakResidentMemory();
    const long before = qtest::VirtualMemoryKb("VmRSS");
    SDL_Surface* small = WaitForPicture(large, 200);
    ASSERT_NE(small, nullptr) << log.Text();
    EXPECT_EQ(small->w, 200);
    EXPECT_EQ(small->h, 200);
    const long afterSmall = qtest::VirtualMemoryKb("VmHWM");
    SDL_Surface* whole = WaitForPicture(large, 0);
    ASSERT_NE(whole, nullptr) << log.Text();
    EXPECT_EQ(whole->w, 3000);
    EXPECT_EQ(whole->h, 3000);
    const long afterWhole = qtest::VirtualMemoryKb("VmHWM");
    std::printf("resident peak growth: %ld kB at size 200, %ld kB at size 0\n", afterSmall - before,
                afterWhole - before);
    EXPECT_GT(before, 0);
    EXPECT_LT(afterSmall - before, 16 * 1024);
    EXPECT_LT(afterWhole - before, 48 * 1024);  // the 27 MB picture kept, and what decoding it took
    EXPECT_EQ(log.Occurrences("Refused picture"), 0u) << log.Text();
}

// A cover for a small picture is decoded at libjpeg's smallest scale that
// still reaches the size asked for, straight into the form the zoom works
// in: a 3000 by 3000 JPEG shown at 200 pixels is decoded at 375 by 375, and
// the resident peak grows by little more than that and the body (it grew by
// 62 MB when the whole picture was decoded and then copied for the zoom).
TEST_F(CoverArtTest, ACoverForASmallPictureIsDecodedAtTheScaleThatReachesIt) {
    server.Set("/cover.jpg", {200, qtest::FlatGreyJpeg(3000, 3000), false, false});
    ASSERT_NE(WaitForPicture(ServePng("/first.png", 4, 4), 0), nullptr);  // the thread's arena, as above
    qtest::ResetPeakResidentMemory();
    const long before = qtest::VirtualMemoryKb("VmRSS");
    SDL_Surface* cover = WaitForPicture(server.Url() + "/cover.jpg", 200);
    const long grown = qtest::VirtualMemoryKb("VmHWM") - before;
    ASSERT_NE(cover, nullptr);
    EXPECT_EQ(cover->w, 200);
    EXPECT_EQ(cover->h, 200);
    std::printf("resident peak growth: %ld kB\n", grown);
    EXPECT_GT(before, 0);
    EXPECT_LT(grown, 8 * 1024);
    EXPECT_EQ(Colours(cover), (std::set<std::tuple<int, int, int>>{{128, 128, 128}}));
}

// GIFs that a reader other than giflib's takes otherwise (a frame of 0 by 16,
// a graphic control whose first block is empty before a decoy frame, and such
// a file cut short) are refused or shown within the bound, never past it (the
// peak address space shows any allocation), and the next cover arrives.
TEST_F(CoverArtTest, GifsThatOtherReadersTakeOtherwiseAreRefusedOrShownWithinTheBound) {
    ASSERT_NE(WaitForPicture(ServePng("/first.png", 4, 4), 0), nullptr);  // the thread's arena, as above
    const struct {
        const char* path;
        qtest::GifTrap trap;
        int size;  // 0: refused
    } cases[] = {
        {"/zero.gif", qtest::GifTrap::kZeroWide, 0},
        {"/decoy.gif", qtest::GifTrap::kEmptyControlDecoy, 16},
        {"/cut.gif", qtest::GifTrap::kEmptyControlCutShort, 16},
    };
    const long before = qtest::VirtualMemoryKb("VmPeak");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        SDL_Surface* picture = ShownOrFailed(c.path, qtest::TrapGif(c.trap));
        EXPECT_EQ(picture != nullptr ? picture->w : 0, c.size);
        EXPECT_EQ(picture != nullptr ? picture->h : 0, c.size);
        EXPECT_NE(WaitForPicture(ServePng("/next" + std::to_string(n++) + ".png", 4, 4), 0), nullptr);
    }
    EXPECT_GT(before, 0);
    EXPECT_LT(qtest::VirtualMemoryKb("VmPeak") - before, 64 * 1024);
}

// TIFF covers whose directories declare strips or tiles that libtiff would
// decode into buffers of hundreds of MB, or hold hundreds of tags naming the
// same MBs of the file, are refused from the directory,
// within the bound (the peak address space shows any allocation, touched or
// not), and the next cover arrives; an ordinary TIFF, in strips or tiles, is
// shown.
TEST_F(CoverArtTest, TiffCoversAreRefusedOrShownWithinTheBound) {
    ASSERT_NE(WaitForPicture(ServePng("/first.png", 4, 4), 0), nullptr);  // the thread's arena, as above
    const struct {
        const char* path;
        std::string bytes;
        int width;  // 0: refused
    } cases[] = {
        {"/strip.tif", qtest::BombTiff(qtest::TiffBomb::kWideStrip), 0},
        {"/tile.tif", qtest::BombTiff(qtest::TiffBomb::kHugeTile), 0},
        {"/strips.tif", qtest::BombTiff(qtest::TiffBomb::kManyStrips), 0},
        {"/tags.tif", qtest::TiffOfSharedTags(200), 0},
        {"/plain.tif", qtest::TwoColourTiff(40, 24, false), 40},
        {"/tiled.tif", qtest::TwoColourTiff(40, 24, true), 40},
    };
    const long before = qtest::VirtualMemoryKb("VmPeak");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        SDL_Surface* picture = ShownOrFailed(c.path, c.bytes);
        EXPECT_EQ(picture != nullptr ? picture->w : 0, c.width);
        if (picture != nullptr) {
            EXPECT_EQ(Colours(picture), (std::set<std::tuple<int, int, int>>{{200, 0, 0}, {0, 0, 200}}));
        }
        EXPECT_NE(WaitForPicture(ServePng("/next" + std::to_string(n++) + ".png", 4, 4), 0), nullptr);
    }
    EXPECT_GT(before, 0);
    EXPECT_LT(qtest::VirtualMemoryKb("VmPeak") - before, 64 * 1024);
}

// WEBP covers show the pixels SDL_image gave them; one cut short, and one
// whose data runs past its bound, are not shown, and the next cover arrives.
TEST_F(CoverArtTest, WebpCoversShowWhatSdlImageGaveOrAreRefused) {
    const std::string whole = qtest::NoisyWebp(37, 23, 80);
    const struct {
        const char* path;
        std::string bytes;
        bool shown;
    } cases[] = {
        {"/plain.webp", whole, true},
        {"/cut.webp", whole.substr(0, whole.size() / 2), false},
        {"/long.webp", qtest::WebpOfALongFirstPartition(), false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        SDL_Surface* picture = ShownOrFailed(c.path, c.bytes);
        ASSERT_EQ(picture != nullptr, c.shown);
        if (picture != nullptr) {
            SDL_RWops* source = SDL_RWFromConstMem(c.bytes.data(), static_cast<int>(c.bytes.size()));
            SDL_Surface* theirs = IMG_LoadWEBP_RW(source);
            SDL_RWclose(source);
            ASSERT_NE(theirs, nullptr) << SDL_GetError();
            ASSERT_EQ(picture->w, theirs->w);
            ASSERT_EQ(picture->h, theirs->h);
            ASSERT_EQ(picture->format->BitsPerPixel, theirs->format->BitsPerPixel);
            SDL_LockSurface(picture);
            for (int y = 0; y < picture->h; ++y)
                for (int x = 0; x < picture->w; ++x) ASSERT_EQ(Colour(picture, x, y), Colour(theirs, x, y));
            SDL_UnlockSurface(picture);
            SDL_FreeSurface(theirs);
        }
        EXPECT_NE(WaitForPicture(ServePng("/next" + std::to_string(n++) + ".png", 4, 4), 0), nullptr);
    }
}

// Covers asked for as downloaded keep their size; the pictures stored take at
// most the byte budget together, the oldest going first.
TEST_F(CoverArtTest, StoredCoversStayWithinTheirByteBudgetOldestOutFirst) {
    static_assert(ImageManager::kMaxLibraryBytes / (3000 * 3000 * 3) == 2, "two covers of 3000 by 3000 fit");
    const std::string bytes = qtest::FlatGreyJpeg(3000, 3000);
    auto uri = [&](int n) { return server.Url() + "/budget/" + std::to_string(n) + ".jpg"; };
    for (int n = 0; n < 6; ++n)
        server.Set("/budget/" + std::to_string(n) + ".jpg", {200, bytes, false, false});
    SDL_Surface* first = WaitForPicture(uri(0), 0);
    ASSERT_NE(first, nullptr);
    ++first->refcount;  // freeing it then only counts down, and the count shows it
    for (int n = 1; n < 6; ++n) ASSERT_NE(WaitForPicture(uri(n), 0), nullptr) << n;
    EXPECT_EQ(first->refcount, 1) << "evicted and freed by the Lua thread's requests";
    SDL_FreeSurface(first);
    EXPECT_NE(images->Acquire(uri(5), 0), nullptr);
    EXPECT_NE(images->Acquire(uri(4), 0), nullptr);
    for (int n = 0; n < 4; ++n) EXPECT_EQ(images->Acquire(uri(n), 0), nullptr) << n;
    EXPECT_EQ(RequestsFor("/budget/4.jpg"), 1u);
}

TEST_F(CoverArtTest, DestructionEndsATransferInFlight) {
    // Neither limit can end the stalled transfer within the wait: only the
    // destruction can.
    const long limit = 2 * std::chrono::duration_cast<std::chrono::seconds>(qtest::kFaultPatience).count();
    for (bool inFlight : {false, true}) {
        SCOPED_TRACE(inFlight ? "transfer in flight" : "thread waiting");
        images = std::make_unique<ImageManager>(base, LoadPlainSkin(), limit, limit);
        if (inFlight) {
            server.Set("/stalled.png", {200, "", false, true});
            images->Acquire(server.Url() + "/stalled.png", 0);
            ASSERT_TRUE(qtest::WaitUntil([&] { return RequestsFor("/stalled.png") == 1; }));
        }
        qtest::LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        images.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, qtest::kFaultPatience);
        EXPECT_EQ(log.Count("Image Manager Destroyed."), 1u);
    }
}

TEST_F(CoverArtTest, APictureStoredWhileStoppingIsFreed) {
    // A large picture keeps the thread decoding and scaling after its
    // transfer; destruction at various moments lands in that window now and
    // then, and the leak check sees a picture that nobody freed.
    const std::string big = ServePng("/big.png", 1200, 1200);
    for (int delayMs : {0, 5, 10, 20, 40, 80}) {
        SCOPED_TRACE(delayMs);
        if (!images) images = std::make_unique<ImageManager>(base, LoadPlainSkin());
        const size_t before = RequestsFor("/big.png");
        images->Acquire(big, 100);
        ASSERT_TRUE(qtest::WaitUntil([&] { return RequestsFor("/big.png") == before + 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        images.reset();
    }
}

}  // namespace
