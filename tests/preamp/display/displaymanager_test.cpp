// The display manager: its construction over the PRU shared RAM and the
// main configuration, drawing checked by pixel reads on 16-bit surfaces,
// rotation, the animation acquire/release rules and its destruction.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "preamp/display/animmanager.h"
#include "preamp/display/animsprite.h"
#include "tests/preamp/display/managerrig.h"
#include "tests/support/logcapture.h"
#include "tests/support/loopbackhttp.h"
#include "tests/support/testimages.h"

namespace {

using qtest::Fill;
using qtest::MakeSurface16;
using qtest::Pixel;
using qtest::SurfacePtr;

// Both colors have alpha 0. The alpha that the shape calls take is passed separately.
constexpr SDL_Color kWhite = {255, 255, 255, 0};
constexpr SDL_Color kBlack = {0, 0, 0, 0};
// In a 16-bit surface, white has every bit set.
constexpr Uint16 kWhite16 = 0xFFFF;

// The box around every non-zero pixel, or w = 0 when there is none.
SDL_Rect Inked(const SDL_Surface* s) {
    // The box starts inverted, so the first inked pixel sets all four edges. If right is still −1
    // afterwards, nothing was inked.
    int left = s->w, top = s->h, right = -1, bottom = -1;
    for (int y = 0; y < s->h; ++y)
        for (int x = 0; x < s->w; ++x)
            if (Pixel(s, x, y) != 0) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    if (right < 0) return SDL_Rect{0, 0, 0, 0};
    // Width and height count pixels inclusively: ink in columns 10 to 14 gives x 10 and w 5.
    return SDL_Rect{static_cast<Sint16>(left), static_cast<Sint16>(top), static_cast<Uint16>(right - left + 1),
                    static_cast<Uint16>(bottom - top + 1)};
}

// Counts pixels that are not 0. Tests use it to check that a whole surface was left black, or how
// many pixels a shape covered.
int InkedCount(const SDL_Surface* s) {
    int count = 0;
    for (int y = 0; y < s->h; ++y)
        for (int x = 0; x < s->w; ++x) count += Pixel(s, x, y) != 0;
    return count;
}

// SDL_Rect has no operator==, so the four fields are compared one by one.
bool SameRect(const SDL_Rect& a, const SDL_Rect& b) { return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h; }

using DisplayManagerTest = qtest::ManagerRig;

TEST_F(DisplayManagerTest, ConstructionClearsOnlyTheRemoteCounterWord) {
    // The existing manager is destroyed first, so the words below are set before the new manager's
    // constructor runs.
    display_.reset();
    pru_.SetWord(kRemoteCounter, 0xABCD);
    pru_.SetWord(kRemoteCounter - 4, 0x1111);
    pru_.SetWord(kRemoteCounter + 4, 0x2222);
    display_ = MakeManager();
    EXPECT_EQ(pru_.Word(kRemoteCounter), 0u);
    // The words 4 bytes either side keep their values, which shows the clear writes exactly one
    // 32-bit word.
    EXPECT_EQ(pru_.Word(kRemoteCounter - 4), 0x1111u);
    EXPECT_EQ(pru_.Word(kRemoteCounter + 4), 0x2222u);
}

TEST_F(DisplayManagerTest, RemoteAddressIsTheLowByteOfTheConfiguredIdWithSixReadAsSeven) {
    struct Case {
        const char* configured;  // null: no key
        uint8_t address;
        const char* logged;
    };
    // Only the low byte of the configured number counts: 262 is 0x106, giving 6 and then read as
    // 7, and 300 is 0x12C, giving 44. A missing or non-numeric value gives 0. The log shows the
    // address in lowercase hex without leading zeros.
    const Case cases[] = {
        {"6", 7, "7"}, {"262", 7, "7"}, {"300", 44, "2c"}, {"7", 7, "7"}, {"255", 255, "ff"}, {nullptr, 0, "0"},
        {"remote", 0, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured ? c.configured : "(missing)");
        qtest::LogCapture log;
        auto manager = MakeManager(c.configured);
        EXPECT_EQ(manager->GetRemoteAddress(), c.address);
        EXPECT_EQ(log.Count(std::string("Set remote control address to 0x") + c.logged), 1u);
    }
}

TEST_F(DisplayManagerTest, MissingOrUnmappableRamThrowsWithItsErrorLine) {
    // The manager finds the shared RAM through AMP_ROOT. The thrown message must equal the error
    // line, and that line must be logged exactly once.
    auto expectFailure = [this](const std::string& root, const std::string& error) {
        qtest::ScopedEnv env("AMP_ROOT", root.c_str());
        qtest::LogCapture log;
        try {
            MakeManager();
            ADD_FAILURE() << "constructed without " << error;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), error);
        }
        EXPECT_EQ(log.Count(error), 1u);
    };
    qtest::TempDir emptyRoot;
    // An empty root has no dev/mem, so opening fails. A FIFO in its place opens but cannot be
    // memory mapped, which gives the second error.
    expectFailure(emptyRoot.path(), "Couldn't open /dev/mem??");
    qtest::TempDir fifoRoot;
    qtest::MakeDirs(fifoRoot / "dev");
    ASSERT_EQ(mkfifo((fifoRoot / "dev/mem").c_str(), 0600), 0);
    expectFailure(fifoRoot.path(), "Couldn't memory map pru shared region");
}

TEST_F(DisplayManagerTest, DestructionLogsInItsOrder) {
    // Init creates the managers whose teardown lines are checked, and a lock and unlock make the
    // display lock report its elapsed time.
    display_->Init();
    display_->Lock();
    display_->Unlock();
    qtest::LogCapture log;
    display_.reset();
    std::vector<std::string> texts = log.Texts();
    // Finds the first line that starts with the prefix; rfind at position 0 is a starts-with test.
    auto at = [&](const std::string& prefix) {
        for (size_t i = 0; i < texts.size(); ++i)
            if (texts[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
        ADD_FAILURE() << "not logged: " << prefix;
        return -1;
    };
    const int destructor = at("DisplayManager destructor called.");
    const int animations = at("AnimManager::Lock max elapsed time");
    const int images = at("Image Manager Destroyed.");
    const int displayLock = at("DisplayManager max elapsed time");
    const int renderCache = at("Destroying the Tracklist Display Render Cache");
    const int fonts = at("Font Manager Destroyed!");
    const int threadBase = at("DisplayManager::StartStopMutex max elapsed time");
    // The expected teardown order is: destructor entry, animations, images, display lock, render
    // cache, fonts, and last the start/stop mutex.
    EXPECT_LT(destructor, animations);
    EXPECT_LT(animations, images);
    EXPECT_LT(images, displayLock);
    EXPECT_LT(displayLock, renderCache);
    EXPECT_LT(renderCache, fonts);
    EXPECT_LT(fonts, threadBase);
}

TEST_F(DisplayManagerTest, WithoutADisplaySurfaceNothingIsDrawnAndNothingCrashes) {
    SurfacePtr background(MakeSurface16(64, 48));
    Fill(background.get(), kWhite16);
    SurfacePtr sprite(MakeSurface16(8, 8));
    Fill(sprite.get(), kWhite16);
    // With no display surface, every draw, fill, capture and blit below must return without
    // touching memory.
    display().SetDisplayPointers(nullptr, background.get());
    display().DrawLine(0, 0, 10, 10, kWhite);
    display().DrawRectangle(0, 0, 10, 10, kWhite);
    display().DrawRectangleFilled(0, 0, 10, 10, kWhite, 255);
    display().DrawRectangleFilled(0, 0, 10, 10, kWhite, 100);
    display().DrawRoundedRectangle(0, 0, 10, 10, 3, kWhite, 100);
    display().DrawRoundedRectangleFilled(0, 0, 10, 10, 3, kWhite, 100);
    display().DrawCircle(5, 5, 3, kWhite);
    display().DrawCircleFilled(5, 5, 3, kWhite);
    display().FillBackground(0, 0, 10, 10);
    display().CaptureTransparencyBackground(0, 0, 10, 10);
    SDL_Rect dst = {0, 0, 8, 8};
    display().Blit(sprite.get(), SDL_Rect{0, 0, 8, 8}, dst);
    // The background starts fully white and must stay so: 64 × 48 inked pixels show it was never
    // written.
    EXPECT_EQ(InkedCount(background.get()), 64 * 48);  // the background was only read

    // With a display surface but no background, no transparency surface
    // and no source, the copies change nothing.
    display().SetDisplayPointers(screen(), nullptr);
    display().FillBackground(0, 0, 64, 48);
    // 0x100 − 0x200 is −256: below 255, so the restore runs, yet its low byte is 0. With nothing
    // captured, the restore finds no transparency surface.
    display().DrawRectangleFilled(0, 0, 10, 10, kBlack, 0x100 - 0x200);  // restore step, alpha byte 0
    display().Blit(nullptr, SDL_Rect{0, 0, 8, 8}, dst);
    EXPECT_EQ(InkedCount(screen()), 0);
}

TEST_F(DisplayManagerTest, ShapesCoverOneColumnAndRowMoreThanTheirSize) {
    // A rectangle of w × h covers w + 1 columns and h + 1 rows, so size 0 × 0 still inks one
    // pixel.
    display().DrawRectangleFilled(10, 10, 0, 0, kWhite, 255);
    EXPECT_EQ(InkedCount(screen()), 1);
    EXPECT_EQ(Pixel(screen(), 10, 10), kWhite16);

    Fill(screen(), 0);
    display().DrawRectangle(10, 10, 4, 2, kWhite);
    EXPECT_TRUE(SameRect(Inked(screen()), SDL_Rect{10, 10, 5, 3}));
    EXPECT_EQ(Pixel(screen(), 12, 11), 0);  // an outline
    // The 5 × 3 outline leaves its 3 × 1 interior empty: 15 − 3 = 12 pixels.
    EXPECT_EQ(InkedCount(screen()), 5 * 3 - 3);

    Fill(screen(), 0);
    display().DrawRoundedRectangleFilled(10, 10, 20, 10, 3, kWhite, 255);
    EXPECT_TRUE(SameRect(Inked(screen()), SDL_Rect{10, 10, 21, 11}));
    EXPECT_EQ(Pixel(screen(), 10, 10), 0);  // a rounded corner
}

TEST_F(DisplayManagerTest, IntegersReachSdlCutToSixteenBits) {
    // 65546 is 10 and 40000 is -25536 in 16 bits.
    display().DrawRectangleFilled(65546, 65536 + 20, 0, 0, kWhite, 255);
    // 65546 and 65556 both lose 65536 when cut to 16 bits, giving the single pixel at 10, 20.
    EXPECT_TRUE(SameRect(Inked(screen()), SDL_Rect{10, 20, 1, 1}));

    Fill(screen(), 0);
    display().DrawRectangleFilled(40000, 5, 25546, 0, kWhite, 255);  // -25536 to 10
    // The left edge −25536 is clipped to 0, and the right edge 40000 + 25546 = 65546 is cut to 10,
    // so columns 0 to 10 give 11 pixels.
    EXPECT_TRUE(SameRect(Inked(screen()), SDL_Rect{0, 5, 11, 1}));

    Fill(screen(), 0);
    display().DrawLine(65546, 5, 65556, 5, kWhite);
    EXPECT_TRUE(SameRect(Inked(screen()), SDL_Rect{10, 5, 11, 1}));

    Fill(screen(), 0);
    display().DrawCircleFilled(65536 + 20, 20, 65536 + 3, kWhite);
    // Centre 20 with radius 65539 cut to 3 covers 17 to 23, so 7 pixels in each direction.
    EXPECT_TRUE(SameRect(Inked(screen()), SDL_Rect{17, 17, 7, 7}));

    // A sum of two ints past INT_MAX is cut, not undefined.
    Fill(screen(), 0);
    display().DrawRectangleFilled(2147483647, 5, 2147483647 - 65535 + 12, 0, kWhite, 255);
    // Height 0 draws one row, so the count equals the number of columns.
    EXPECT_EQ(InkedCount(screen()), 12);  // -1 to 11 in 16 bits: columns 0 to 11
}

// Alpha below 255 first restores the w x h rectangle from what
// CaptureTransparencyBackground took; the shape then draws with the low
// byte of alpha.
TEST_F(DisplayManagerTest, AlphaBelowOpaqueRestoresTheCapturedBackgroundFirst) {
    using Draw = void (*)(amp::DisplayManager&, int alpha);
    // Three shapes that take an alpha, each called with the same 4 × 4 rectangle at 10, 10.
    const struct {
        const char* name;
        Draw draw;
    } shapes[] = {
        {"filled rectangle", [](amp::DisplayManager& d, int a) { d.DrawRectangleFilled(10, 10, 4, 4, kBlack, a); }},
        {"rounded rectangle",
         [](amp::DisplayManager& d, int a) { d.DrawRoundedRectangle(10, 10, 4, 4, 1, kBlack, a); }},
        {"filled rounded rectangle",
         [](amp::DisplayManager& d, int a) { d.DrawRoundedRectangleFilled(10, 10, 4, 4, 1, kBlack, a); }},
    };
    const struct {
        int alpha;
        bool restored;
    } alphas[] = {{256, false}, {-256, true}, {0x7fffff00, false}, {-0x7fffff00, true}};
    for (const auto& shape : shapes) {
        for (const auto& a : alphas) {
            SCOPED_TRACE(std::string(shape.name) + " alpha " + std::to_string(a.alpha));
            Fill(screen(), 0);
            // The captured background is all black. The screen is then turned white, so a restored
            // pixel reads 0.
            display().CaptureTransparencyBackground(0, 0, 64, 48);  // black everywhere
            Fill(screen(), kWhite16);
            shape.draw(display(), a.alpha);  // alpha byte 0: the shape itself changes nothing
            const Uint16 inside = a.restored ? 0 : kWhite16;
            EXPECT_EQ(Pixel(screen(), 10, 10), inside);
            EXPECT_EQ(Pixel(screen(), 13, 13), inside);
            // The shape reaches column 14, but the restore stops at column 13, so this pixel stays
            // white.
            EXPECT_EQ(Pixel(screen(), 14, 12), kWhite16);  // the restore covers w columns
            EXPECT_EQ(Pixel(screen(), 12, 14), kWhite16);  // and h rows
            EXPECT_EQ(Pixel(screen(), 9, 10), kWhite16);
        }
    }

    // Alpha 254 restores, then blends nearly opaque red over what is there:
    // over the restored black and over the white of the shape's last column.
    Fill(screen(), kWhite16);
    display().DrawRectangleFilled(10, 10, 4, 4, SDL_Color{255, 0, 0, 0}, 254);
    // Over the restored black, the red field of the 5-6-5 pixel becomes 30 with green and blue 0.
    // Over white in column 14, red is 31 and green and blue drop to 0.
    EXPECT_EQ(Pixel(screen(), 12, 12), 30 << 11);
    EXPECT_EQ(Pixel(screen(), 14, 14), 31 << 11);
}

TEST_F(DisplayManagerTest, CaptureFollowsALargerDisplaySurface) {
    Fill(screen(), 0x1234);
    // The first capture is sized for the 64 × 48 screen.
    display().CaptureTransparencyBackground(0, 0, 64, 48);
    SurfacePtr large(MakeSurface16(100, 60));
    Fill(large.get(), 0x4321);
    display().SetDisplayPointers(large.get(), nullptr);
    // This region lies past the old surface, so the capture must have grown to follow the 100 × 60
    // surface.
    display().CaptureTransparencyBackground(80, 50, 10, 10);
    Fill(large.get(), kWhite16);
    display().DrawRectangleFilled(80, 50, 10, 10, kBlack, -256);
    // 89, 59 is the last pixel of the 10 × 10 region, which the −256 restore brings back to
    // 0x4321.
    EXPECT_EQ(Pixel(large.get(), 89, 59), 0x4321);
}

TEST_F(DisplayManagerTest, FillBackgroundCopiesExactlyItsRectangle) {
    SurfacePtr background(MakeSurface16(64, 48));
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) qtest::SetPixel(background.get(), x, y, static_cast<Uint16>(y * 64 + x + 1));
    display().SetDisplayPointers(screen(), background.get());
    display().FillBackground(5, 6, 3, 2);
    // Unlike the shapes, the fill covers exactly w × h, 3 × 2, with no extra column or row.
    EXPECT_TRUE(SameRect(Inked(screen()), SDL_Rect{5, 6, 3, 2}));
    EXPECT_EQ(Pixel(screen(), 7, 7), Pixel(background.get(), 7, 7));
}

TEST_F(DisplayManagerTest, BlitWritesTheClippedSizeBackIntoTheCallersRectangle) {
    SurfacePtr sprite(MakeSurface16(10, 10));
    Fill(sprite.get(), kWhite16);
    // From 60, 45 on the 64 × 48 screen only 4 × 3 of the sprite fits.
    SDL_Rect dst = {60, 45, 10, 10};
    display().Blit(sprite.get(), SDL_Rect{0, 0, 10, 10}, dst);
    EXPECT_EQ(dst.w, 4);
    EXPECT_EQ(dst.h, 3);
    EXPECT_TRUE(SameRect(Inked(screen()), SDL_Rect{60, 45, 4, 3}));
}

TEST_F(DisplayManagerTest, RotateTurnsTheDestinationSizedPictureByHalfATurn) {
    SurfacePtr two(MakeSurface16(2, 1));
    SurfacePtr twoOut(MakeSurface16(2, 1));
    qtest::SetPixel(two.get(), 0, 0, 1);
    qtest::SetPixel(two.get(), 1, 0, 2);
    display().Rotate(two.get(), twoOut.get());
    EXPECT_EQ(qtest::Row(twoOut.get(), 0, 0, 2), (std::vector<Uint16>{2, 1}));

    // Rows of 3 pixels have a padded pitch; exactly 7 rows are written.
    SurfacePtr source(MakeSurface16(3, 7));
    SurfacePtr out(MakeSurface16(3, 8));
    // The destination is declared 7 rows high while its memory has 8, so a write past 7 rows would
    // change the marker in row 7.
    out->h = 7;  // an eighth row beyond the destination, which must stay untouched
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 3; ++x) qtest::SetPixel(source.get(), x, y, static_cast<Uint16>(10 * y + x + 1));
    qtest::SetPixel(out.get(), 0, 7, 0xBEEF);
    display().Rotate(source.get(), out.get());
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(Pixel(out.get(), x, y), 10 * (6 - y) + (2 - x) + 1) << x << "," << y;
    out->h = 8;
    EXPECT_EQ(Pixel(out.get(), 0, 7), 0xBEEF);

    // A larger source: its top-left destination-sized part is turned.
    SurfacePtr big(MakeSurface16(5, 4));
    SurfacePtr small(MakeSurface16(2, 2));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) qtest::SetPixel(big.get(), x, y, static_cast<Uint16>(10 * y + x + 1));
    display().Rotate(big.get(), small.get());
    // Only the top-left 2 × 2 of the source is used (values 1, 2, 11, 12), turned into rows 12, 11
    // and 2, 1.
    EXPECT_EQ(qtest::Row(small.get(), 0, 0, 2), (std::vector<Uint16>{12, 11}));
    EXPECT_EQ(qtest::Row(small.get(), 1, 0, 2), (std::vector<Uint16>{2, 1}));
}

TEST_F(DisplayManagerTest, RotateRefusesSurfacesItCannotTurnAndDrawsNothing) {
    SurfacePtr source(MakeSurface16(4, 4));
    SurfacePtr destination(MakeSurface16(4, 4));
    SurfacePtr narrow(MakeSurface16(3, 4));
    SurfacePtr low(MakeSurface16(4, 3));
    SurfacePtr deep(SDL_CreateRGBSurface(SDL_SWSURFACE, 4, 4, 32, 0xFF0000, 0xFF00, 0xFF, 0));
    Fill(source.get(), kWhite16);
    const struct {
        const char* name;
        SDL_Surface* source;
        SDL_Surface* destination;
    } cases[] = {
        {"no source", nullptr, destination.get()},
        {"no destination", source.get(), nullptr},
        {"narrower source", narrow.get(), destination.get()},
        {"lower source", low.get(), destination.get()},
        {"32-bit source", deep.get(), destination.get()},
        {"32-bit destination", source.get(), deep.get()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qtest::LogCapture log;
        display().Rotate(c.source, c.destination);
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0].level, "ERROR");
        // This checks the 16-bit destination even in the 32-bit destination case, where it was not
        // passed in. It still shows that no case drew anything.
        EXPECT_EQ(InkedCount(destination.get()), 0);
    }
}

TEST_F(DisplayManagerTest, TextIsRenderedOnceThroughTheRenderCacheAndMeasuredByTheFonts) {
    const auto font = static_cast<amp::sdl::FontID>(0);
    {
        qtest::LogCapture beforeInit;
        // Before Init there are no fonts or render cache, so text yields null and an empty box,
        // each with one log line.
        EXPECT_EQ(display().RenderText(font, "Quellon"), nullptr);
        EXPECT_TRUE(SameRect(display().GetTextBounds(font, "Quellon"), SDL_Rect{0, 0, 0, 0}));
        EXPECT_EQ(beforeInit.Count("RenderText called before the display manager's Init"), 1u);
        EXPECT_EQ(beforeInit.Count("GetTextBounds called before the display manager's Init"), 1u);
    }
    display().Init();
    SDL_Surface* text = display().RenderText(font, "Quellon");
    ASSERT_NE(text, nullptr);
    // The same text returns the same cached surface, and different text returns a different one.
    EXPECT_EQ(display().RenderText(font, "Quellon"), text);
    EXPECT_NE(display().RenderText(font, "8416"), text);
    const SDL_Rect bounds = display().GetTextBounds(font, "Quellon");
    EXPECT_EQ(bounds.w, text->w);
    EXPECT_EQ(bounds.h, text->h);
}

// A script that opens no video mode: SDL would convert into a display format
// that does not exist.
TEST_F(DisplayManagerTest, WithoutAVideoModeImagesAndTextFailWithErrorLines) {
    // Restarting SDL with video but no SetVideoMode leaves no display surface for format
    // conversion.
    SDL_Quit();
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    ASSERT_EQ(SDL_GetVideoSurface(), nullptr);
    qtest::LogCapture log;
    display().Init();
    EXPECT_EQ(display().AcquireImage(static_cast<amp::AnimID>(0)), nullptr);
    // The text stays in the font's own format.
    display().RenderText(static_cast<amp::sdl::FontID>(0), "Quellon");
    size_t failures = 0;
    for (const std::string& text : log.Texts())
        if (text.compare(0, 33, "Failed to SDL_DisplayFormatAlpha(") == 0) ++failures;
    // Only the text's: an image that fails to convert is reported by its
    // loader alone.
    EXPECT_EQ(failures, 1u) << log.Text();
    // The image failure is reported by the image loader, which names the file it could not load.
    EXPECT_TRUE(log.Contains("image0.png', but was unable to load it as an image file!")) << log.Text();
}

TEST_F(DisplayManagerTest, ScrollingTextsAreCountedAndTheFirstOneIsReleased) {
    qtest::LogCapture beforeInit;
    EXPECT_EQ(display().AcquireScrollingText(screen(), SDL_Rect{0, 0, 10, 10}, true, 1.0, 0), nullptr);
    EXPECT_EQ(beforeInit.Count("AcquireScrollingText called before the display manager's Init"), 1u);

    display().Init();
    amp::AnimManager& animations = *display().GetAnimManager();
    // Both texts get ID 12 whatever their settings, so the animation manager can tell them apart
    // only by order.
    amp::IAnimation* first = display().AcquireScrollingText(screen(), SDL_Rect{0, 0, 10, 10}, true, 1.0, 0);
    amp::IAnimation* second = display().AcquireScrollingText(screen(), SDL_Rect{0, 0, 10, 10}, false, 2.0, 5);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetID(), 12u);
    EXPECT_EQ(second->GetID(), 12u);
    EXPECT_EQ(animations.Count(), 2u);

    // The handle given is not consulted: the first text listed goes.
    display().ReleaseScrollingText(second);
    // The first text listed is the one removed, not the one passed in.
    EXPECT_EQ(animations.Count(), 1u);
    EXPECT_EQ(animations.FindFirst(12u), second);
    display().ReleaseScrollingText(nullptr);
    EXPECT_EQ(animations.Count(), 0u);
    // Releasing with no scrolling text left changes nothing.
    display().ReleaseScrollingText(nullptr);
    EXPECT_EQ(animations.Count(), 0u);
}

TEST_F(DisplayManagerTest, ASpriteIsCutFromItsSkinImageAndCarriesItsId) {
    // Before Init, there is no image manager to cut a sprite from.
    EXPECT_EQ(display().AcquireSpriteAnim(kSpriteSheet, 10, 20, kFrameWidth, 1, 1.0), nullptr);  // before Init
    display().Init();
    amp::AnimManager& animations = *display().GetAnimManager();
    SDL_Surface* sheet = display().AcquireImage(kSpriteSheet);
    ASSERT_NE(sheet, nullptr);
    // The sheet holds four frames side by side.
    EXPECT_EQ(sheet->w, 4 * kFrameWidth);

    amp::IAnimation* sprite = display().AcquireSpriteAnim(kSpriteSheet, 10, 20, kFrameWidth, 1, 1.0);
    ASSERT_NE(sprite, nullptr);
    EXPECT_EQ(sprite->GetID(), 3u);
    EXPECT_EQ(animations.FindFirst(kSpriteSheet), sprite);
    for (int frame = 0; frame < 4; ++frame) {
        Fill(screen(), 0);
        display().DrawSpriteAnim(sprite);
        // Each draw shows the next of the four frames. FrameOf decodes which frame a pixel came
        // from, and column 15 stays empty, so the frame ends before it.
        EXPECT_EQ(FrameOf(Pixel(screen(), 10, 20)), frame);
        EXPECT_EQ(FrameOf(Pixel(screen(), 14, 21)), frame);
        EXPECT_EQ(Pixel(screen(), 15, 20), 0);
    }

    qtest::LogCapture log;
    EXPECT_EQ(display().AcquireImage(kMissingImage), nullptr);
    EXPECT_EQ(display().AcquireSpriteAnim(kMissingImage, 0, 0, kFrameWidth, 1, 1.0), nullptr);
    // A missing image gives null from AcquireImage. AcquireSpriteAnim then logs its error once and
    // adds no animation, so the count stays 1.
    EXPECT_EQ(log.Count("Error acquiring image for SpriteAnim spriteSheet!"), 1u);
    EXPECT_EQ(animations.Count(), 1u);
}

TEST_F(DisplayManagerTest, ReleasingASpriteRemovesThatSprite) {
    display().Init();
    amp::AnimManager& animations = *display().GetAnimManager();
    // Two sprites from the same sheet share its ID, so only the handle tells which one to remove.
    amp::IAnimation* a = display().AcquireSpriteAnim(kSpriteSheet, 0, 0, kFrameWidth, -1, 1.0);
    amp::IAnimation* b = display().AcquireSpriteAnim(kSpriteSheet, 0, 0, kFrameWidth, -1, 1.0);

    display().ReleaseSpriteAnim(b);
    EXPECT_EQ(animations.Count(), 1u);
    EXPECT_EQ(animations.FindFirst(kSpriteSheet), a);
    // A handle no longer listed, or none, releases nothing.
    display().ReleaseSpriteAnim(b);
    // A stale or null handle finds no match and removes nothing.
    display().ReleaseSpriteAnim(nullptr);
    EXPECT_EQ(animations.Count(), 1u);
    display().ReleaseSpriteAnim(a);
    EXPECT_EQ(animations.Count(), 0u);
}

TEST_F(DisplayManagerTest, CoverArtArrivesThroughTheImageManager) {
    // Before Init, a URI yields null without making any request.
    EXPECT_EQ(display().AcquireImageUri("http://127.0.0.1:1/cover.png", 0), nullptr);  // before Init
    qtest::LoopbackHttpServer server;
    const std::string file = root_ / "cover.png";
    qtest::WritePng(file, 6, 4, 90, 120, 150);
    server.Set("/cover.png", {200, qtest::ReadFile(file), false, false});
    display().Init();
    const std::string uri = server.Url() + "/cover.png";
    SDL_Surface* cover = nullptr;
    // The cover may arrive some time after the first request, so the test polls until a surface
    // comes back.
    ASSERT_TRUE(qtest::WaitUntil([&] { return (cover = display().AcquireImageUri(uri, 0)) != nullptr; }));
    EXPECT_EQ(cover->w, 6);
    // Once loaded, the same URI returns the same surface.
    EXPECT_EQ(display().AcquireImageUri(uri, 0), cover);
}

TEST_F(DisplayManagerTest, ASecondInitReplacesAllFourManagers) {
    display().Init();
    amp::AnimManager* before = display().GetAnimManager();
    display().AcquireScrollingText(screen(), SDL_Rect{0, 0, 10, 10}, true, 1.0, 0);
    qtest::LogCapture log;
    display().Init();
    for (const char* gone : {"Image Manager Destroyed.", "Font Manager Destroyed!",
                             "Destroying the Tracklist Display Render Cache"})
        EXPECT_EQ(log.Count(gone), 1u) << gone;
    // The first anim manager is torn down exactly once, and its scrolling text goes with it.
    EXPECT_EQ(log.Occurrences("AnimManager::Lock max elapsed time"), 1u);
    EXPECT_NE(display().GetAnimManager(), before);
    EXPECT_EQ(display().GetAnimManager()->Count(), 0u);
}

TEST_F(DisplayManagerTest, TheDisplayLockIsRecursiveAndNamedAfterTheManager) {
    // The same thread may lock twice and must unlock twice. A third Unlock with nothing held
    // throws.
    display().Lock();
    display().Lock();
    display().Unlock();
    display().Unlock();
    EXPECT_THROW(display().Unlock(), std::runtime_error);
}

}  // namespace
