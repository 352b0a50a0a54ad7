// The Display table: what its functions draw (read back as pixels), what
// they hand back, how they check their arguments, and their reports of a
// null colour or animation.
#include "preamp/lua/displaylibrary.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/display/animmanager.h"
#include "preamp/display/displaymanager.h"
#include "preamp/ysdl/ysdl.h"
#include "tests/preamp/display/managerrig.h"
#include "tests/preamp/lua/hostthrows.h"
#include "tests/preamp/lua/luarig.h"
#include "tests/support/logcapture.h"
#include "tests/support/loopbackhttp.h"
#include "tests/support/testsupport.h"

namespace {

using qtest::LogLine;
using namespace std::chrono_literals;

// The script's surfaces: a 64 x 48 display and background, 16 bits (RGB 565).
const char* const kSurfaces = R"(
    function Surface(w, h) return SDL.CreateRGBSurface(0, w, h, 16, 0xF800, 0x07E0, 0x001F, 0) end
    screen = Surface(64, 48)
    background = Surface(64, 48)
    Display.SetDisplayPointers(screen, background)
    red = SDL.newColor(255, 0, 0)
    green = SDL.newColor(0, 255, 0)
)";

// RGB 565 values as read back from the 16-bit surfaces; kBlueish is a dark blue distinct from both
// red and green, used as the cleared screen.
constexpr Uint16 kRed = 0xF800;
constexpr Uint16 kGreen = 0x07E0;
constexpr Uint16 kBlueish = 0x0010;

class DisplayLibraryTest : public qtest::LuaRig {
protected:
    // Every test starts with the script's 64 x 48 screen and background already handed to the
    // display, and keeps raw pointers to both surfaces.
    void SetUp() override {
        LuaRig::SetUp();
        runner = Load(kSurfaces);
        screen = Surface("screen");
        background = Surface("background");
    }

    // Reads the YsdlSurface block behind a Lua global; lua_touserdata gives null for a value that
    // is not userdata, and the pop keeps the Lua stack balanced.
    SDL_Surface* Surface(const char* global) {
        lua_State* L = runner->get_state();
        lua_getglobal(L, global);
        auto* block = static_cast<YsdlSurface*>(lua_touserdata(L, -1));
        lua_pop(L, 1);
        return block != nullptr ? block->surface : nullptr;
    }

    // Runs Lua code; "" or the error it raised.
    std::string Run(const std::string& code) { return ErrorOf(*runner, code); }
    // The error `code` raised, without the position of the chunk that raised it.
    std::string RunError(const std::string& code) {
        const std::string error = Run(code);
        // An error such as '[string "..."]:1: bad argument #3' becomes 'bad argument #3': the five
        // characters of "]:1: " are dropped with everything before them, and an error without that
        // mark is returned whole.
        const size_t position = error.find("]:1: ");
        return position == std::string::npos ? error : error.substr(position + 5);
    }

    // The screen cleared to a dark blue and the background striped in green.
    void Reset() {
        qtest::Fill(screen, kBlueish);
        qtest::Fill(background, 0);
        // Only even rows are striped, so a copy from the background differs both from the blue
        // screen and from a plain fill.
        for (int y = 0; y < background->h; y += 2)
            for (int x = 0; x < background->w; ++x) qtest::SetPixel(background, x, y, kGreen);
    }

    // Flattened row by row into 64 x 48 values, so two screens compare with one equality.
    std::vector<Uint16> Pixels() const {
        std::vector<Uint16> pixels;
        for (int y = 0; y < screen->h; ++y) {
            std::vector<Uint16> row = qtest::Row(screen, y, 0, screen->w);
            pixels.insert(pixels.end(), row.begin(), row.end());
        }
        return pixels;
    }

    // The screen after `lua` and after `native` (each on a reset screen) are alike.
    void ExpectDrawsLike(const std::string& lua, const std::function<void(amp::DisplayManager&)>& native) {
        SCOPED_TRACE(lua);
        // Both runs start from the same reset screen, so only the call's drawing can differ.
        Reset();
        ASSERT_EQ(Run(lua), "");
        std::vector<Uint16> drawn = Pixels();
        Reset();
        native(display());
        EXPECT_EQ(drawn, Pixels());
        // The last reset guards against two calls that both draw nothing and so compare equal.
        Reset();
        EXPECT_NE(drawn, Pixels()) << "the call drew nothing";
    }

    // The fixture's Lua state with kSurfaces loaded; screen and background point at the surfaces
    // its globals hold.
    std::unique_ptr<LuaRunner> runner;
    SDL_Surface* screen = nullptr;
    SDL_Surface* background = nullptr;
    // Matches the script's SDL.newColor(255, 0, 0), for the native calls.
    const SDL_Color red{255, 0, 0, 0};
};

TEST_F(DisplayLibraryTest, ShapesAndCopiesDrawAsTheDisplayManagerDoes) {
    ExpectDrawsLike("Display.DrawLine(1, 2, 30, 20, red)", [&](auto& d) { d.DrawLine(1, 2, 30, 20, red); });
    ExpectDrawsLike("Display.DrawRectangle(3, 4, 20, 10, red)",
                    [&](auto& d) { d.DrawRectangle(3, 4, 20, 10, red); });
    ExpectDrawsLike("Display.DrawRoundedRectangle(3, 4, 20, 10, 3, red)",
                    [&](auto& d) { d.DrawRoundedRectangle(3, 4, 20, 10, 3, red, 255); });
    // An explicit alpha of 0 from Lua matches the native 255.
    ExpectDrawsLike("Display.DrawRoundedRectangleFilled(3, 4, 20, 10, 3, red, 0)",
                    [&](auto& d) { d.DrawRoundedRectangleFilled(3, 4, 20, 10, 3, red, 255); });
    ExpectDrawsLike("Display.DrawCircle(30, 20, 9, red)", [&](auto& d) { d.DrawCircle(30, 20, 9, red); });
    ExpectDrawsLike("Display.DrawCircleFilled(30, 20, 9, red)",
                    [&](auto& d) { d.DrawCircleFilled(30, 20, 9, red); });
    ExpectDrawsLike("Display.FillBackground(5, 5, 10, 10)", [&](auto& d) { d.FillBackground(5, 5, 10, 10); });
}

TEST_F(DisplayLibraryTest, AlphaIsOpaqueWhenAbsentOrZeroAndPassedOtherwise) {
    // The transparency surface holds the screen's first state.
    Reset();
    ASSERT_EQ(Run("Display.CaptureTransparencyBackground(0, 0, 64, 48)"), "");
    // No alpha and an alpha of 0 both draw fully opaque; 128 and 100 reach the manager unchanged.
    ExpectDrawsLike("Display.DrawRectangleFilled(2, 3, 10, 8, red)",
                    [&](auto& d) { d.DrawRectangleFilled(2, 3, 10, 8, red, 255); });
    ExpectDrawsLike("Display.DrawRectangleFilled(2, 3, 10, 8, red, 0)",
                    [&](auto& d) { d.DrawRectangleFilled(2, 3, 10, 8, red, 255); });
    ExpectDrawsLike("Display.DrawRectangleFilled(2, 3, 10, 8, red, 128)",
                    [&](auto& d) { d.DrawRectangleFilled(2, 3, 10, 8, red, 128); });
    ExpectDrawsLike("Display.DrawRoundedRectangle(2, 3, 10, 8, 2, red, 100)",
                    [&](auto& d) { d.DrawRoundedRectangle(2, 3, 10, 8, 2, red, 100); });
    // Half-transparent red over the dark blue is neither.
    Reset();
    ASSERT_EQ(Run("Display.DrawRectangleFilled(2, 3, 10, 8, red, 128)"), "");
    // (5, 5) is inside the filled rectangle, so it shows the blend.
    const Uint16 blended = qtest::Pixel(screen, 5, 5);
    EXPECT_NE(blended, kRed);
    EXPECT_NE(blended, kBlueish);
    // nil as alpha is a bad argument, unlike leaving alpha out.
    EXPECT_NE(Run("Display.DrawRectangleFilled(2, 3, 10, 8, red, nil)").find("bad argument #6"),
              std::string::npos);
}

TEST_F(DisplayLibraryTest, CoordinatesAreCutTo16Bits) {
    // The number's own low 16 bits, whatever its size and on every target:
    // 65538 and 2^32 + 2 are 2, 2^64 - 2048 is -2048 (beyond 64-bit
    // integers), -2^32 - 65533 is 3; a fraction is cut off first.
    ExpectDrawsLike("Display.DrawRectangleFilled(65538, 65539, 4, 4, red)",
                    [&](auto& d) { d.DrawRectangleFilled(2, 3, 4, 4, red, 255); });
    ExpectDrawsLike("Display.DrawRectangleFilled(4294967298, 3, 4, 4, red)",
                    [&](auto& d) { d.DrawRectangleFilled(2, 3, 4, 4, red, 255); });
    ExpectDrawsLike("Display.DrawRectangleFilled(1, 18446744073709549568, 4, 2050, red)",
                    [&](auto& d) { d.DrawRectangleFilled(1, -2048, 4, 2050, red, 255); });
    ExpectDrawsLike("Display.DrawRectangleFilled(-4295032829, 2.9, 4.5, 4, red)",
                    [&](auto& d) { d.DrawRectangleFilled(3, 2, 4, 4, red, 255); });
    // -65535 and 65556 keep their low 16 bits, 1 and 20 (65556 - 65536).
    ExpectDrawsLike("Display.DrawLine(-65535, 1, 65556, 1, red)",
                    [&](auto& d) { d.DrawLine(1, 1, 20, 1, red); });
}

TEST_F(DisplayLibraryTest, RotateTurnsTheSourceBy180Degrees) {
    // The source has a red top-left pixel and a green run along its bottom row from x 1 to 3.
    ASSERT_EQ(Run(R"(
        source = Surface(4, 3)
        source:FillRect(SDL.newRect(0, 0, 1, 1), 0xF800)
        source:FillRect(SDL.newRect(1, 2, 3, 1), 0x07E0)
        turned = Surface(4, 3)
        Display.Rotate(source, turned))"),
              "");
    SDL_Surface* source = Surface("source");
    SDL_Surface* turned = Surface("turned");
    // A 180-degree turn maps (x, y) to (3 - x, 2 - y) on the 4 x 3 surface: red from (0, 0) lands
    // at (3, 2), and the green at (3, 2) of the source lands at (0, 0).
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(qtest::Pixel(turned, x, y), qtest::Pixel(source, 3 - x, 2 - y));
    EXPECT_EQ(qtest::Pixel(turned, 3, 2), kRed);
    EXPECT_EQ(qtest::Pixel(turned, 0, 0), kGreen);
}

TEST_F(DisplayLibraryTest, TextIsTheRenderCachesAndBoundsAreFourIntegers) {
    ASSERT_EQ(Run(R"(
        text = Display.RenderText(0, "Quellon")
        local w, h = text:getSize()
        bx, by, bw, bh, extra = Display.GetTextBounds(0, "Quellon")
        sizeMatches = (w == bw and h == bh)
        number = Display.RenderText(0, 8416)
        local nw, nh = number:getSize()
        local sw, sh = Display.RenderText(0, "8416"):getSize()
        numberMatches = (nw == sw and nh == sh))"),
              "");
    // A number given as text renders at the size of its decimal string, and GetTextBounds hands
    // back exactly four values, leaving the fifth nil.
    EXPECT_EQ(Global(*runner, "sizeMatches"), "true");
    EXPECT_EQ(Global(*runner, "numberMatches"), "true");
    EXPECT_EQ(Global(*runner, "extra"), "nil");
    // The Lua bounds must equal the manager's own for font 0: origin 0, 0 and the same width and
    // height.
    SDL_Rect bounds = display().GetTextBounds(static_cast<amp::sdl::FontID>(0), "Quellon");
    EXPECT_EQ(Global(*runner, "bx"), "0");
    EXPECT_EQ(Global(*runner, "by"), "0");
    EXPECT_EQ(Global(*runner, "bw"), std::to_string(bounds.w));
    EXPECT_EQ(Global(*runner, "bh"), std::to_string(bounds.h));
    EXPECT_GT(bounds.w, 0);
    // The surface stays the render cache's: the script's handle does not own it.
    lua_State* L = runner->get_state();
    lua_getglobal(L, "text");
    auto* block = static_cast<YsdlSurface*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    // The handle's block points at the very surface the render cache hands out, with owned 0.
    EXPECT_EQ(block->surface, display().RenderText(static_cast<amp::sdl::FontID>(0), "Quellon"));
    EXPECT_EQ(block->owned, 0);
    // Collecting the script's handles must not free the cached surface: rendering the same text
    // again still works.
    ASSERT_EQ(Run("text = nil; number = nil; collectgarbage()"), "");
    ASSERT_EQ(Run("Display.RenderText(0, 'Quellon'):getSize()"), "");
    // Unknown fonts give nothing.
    ASSERT_EQ(Run("assert(Display.RenderText(99, 'x') == nil)"), "");
    ASSERT_EQ(Run("local x, y, w, h = Display.GetTextBounds(99, 'x'); assert(w == 0 and h == 0)"), "");
}

TEST_F(DisplayLibraryTest, ImagesAndCoverArt) {
    ASSERT_EQ(Run(R"(
        image = Display.AcquireImage(0)
        iw, ih = image:getSize()
        missing = Display.AcquireImage(9)
        cover = Display.AcquireImageUri("http://127.0.0.1:9/cover.jpg")
        sized = Display.AcquireImageUri("http://127.0.0.1:9/cover.jpg", 64))"),
              "");
    // Image 0 is a 2 x 2 picture; image 9 is missing and gives nil.
    EXPECT_EQ(Global(*runner, "iw") + "x" + Global(*runner, "ih"), "2x2");
    EXPECT_EQ(Global(*runner, "missing"), "nil");
    // Neither URI call returns a picture here, with or without a size.
    EXPECT_EQ(Global(*runner, "cover"), "nil");
    EXPECT_EQ(Global(*runner, "sized"), "nil");
    // nil passed for the size raises, while leaving the size out does not.
    EXPECT_NE(Run("Display.AcquireImageUri('http://127.0.0.1:9/cover.jpg', nil)").find("bad argument #2"),
              std::string::npos);
}

TEST_F(DisplayLibraryTest, NullColourIsReportedWithAStackTraceAndEndsTheCall) {
    // nil, false, an empty table and a string all count as a null colour.
    const char* functions[][2] = {
        {"DrawLine", "1, 2, 3, 4, nil"},
        {"DrawRectangle", "1, 2, 3, 4, nil"},
        {"DrawRectangleFilled", "1, 2, 3, 4, nil, 128"},
        {"DrawRoundedRectangle", "1, 2, 3, 4, 2, nil"},
        {"DrawRoundedRectangleFilled", "1, 2, 3, 4, 2, false"},
        {"DrawCircle", "1, 2, 3, {}"},
        {"DrawCircleFilled", "1, 2, 3, 'red'"},
    };
    for (const auto& f : functions) {
        const std::string name = f[0];
        SCOPED_TRACE(name);
        ASSERT_EQ(Run("function Draw() Display." + name + "(" + f[1] + ") end"), "");
        Reset();
        const std::vector<Uint16> before = Pixels();
        qtest::LogCapture capture;
        const long thrown = qtest::HostExceptionsThrown();
        // call returns false because the null colour ends Draw with an error.
        EXPECT_FALSE(runner->call("Draw"));
        EXPECT_EQ(qtest::HostExceptionsThrown(), thrown) << "raised the interpreter's way";
        EXPECT_EQ(Pixels(), before) << "nothing drawn";
        std::vector<LogLine> lines = capture.Lines();
        // Three lines: the ERROR naming the function, the INFO stack trace whose text goes on over
        // several lines, and the report that Draw failed.
        ASSERT_EQ(lines.size(), 3u) << capture.Text();
        EXPECT_EQ(lines[0].level, "ERROR");
        EXPECT_EQ(lines[0].text, "Called " + name + " with NULL color!");
        EXPECT_EQ(lines[0].function, name);
        EXPECT_EQ(lines[0].file, "lua-interface.cpp");
        EXPECT_EQ(lines[1].level, "INFO");
        EXPECT_EQ(lines[1].text, "Lua Stacktrace: 1");
        EXPECT_TRUE(capture.Contains("Lua Stacktrace: 1\nstack traceback:\n")) << capture.Text();
        EXPECT_EQ(lines[2].text,
                  "Problem calling lua function 'Draw': C++ exception in lua environment: " + scriptPath);
    }
}

TEST_F(DisplayLibraryTest, NullAnimationIsReportedAndTheCallGoesOn) {
    // Each of these gets a value that is no animation handle: nil, false or an empty table.
    const char* functions[][2] = {
        {"IsSpriteDead", "dead = Display.IsSpriteDead(nil)"},
        {"DrawSpriteAnim", "Display.DrawSpriteAnim(nil)"},
        {"ReleaseSpriteAnim", "Display.ReleaseSpriteAnim(false)"},
        {"DrawScrollingText", "Display.DrawScrollingText({})"},
    };
    for (const auto& f : functions) {
        SCOPED_TRACE(f[0]);
        ASSERT_EQ(Run(std::string("function Animate() ") + f[1] + " end"), "");
        qtest::LogCapture capture;
        // The call succeeds: a null animation is only logged, and Animate runs to its end.
        EXPECT_TRUE(runner->call("Animate"));
        std::vector<LogLine> lines = capture.Lines();
        ASSERT_EQ(lines.size(), 2u) << capture.Text();
        EXPECT_EQ(lines[0].text, std::string("Called ") + f[0] + " with NULL animation pointer!");
        EXPECT_EQ(lines[0].function, f[0]);
        // Each report is followed by a "NOT STRING" line.
        EXPECT_EQ(lines[1].text, "NOT STRING");
    }
    // IsSpriteDead(nil) answers true.
    EXPECT_EQ(Global(*runner, "dead"), "true");
    // A number where the handle belongs raises, as a null colour does.
    qtest::LogCapture capture;
    // A number, unlike nil, false or a table, raises and logs a stack trace.
    EXPECT_NE(Run("Display.DrawSpriteAnim(5)"), "");
    EXPECT_TRUE(capture.Contains("Lua Stacktrace: 5\nstack traceback:")) << capture.Text();
}

TEST_F(DisplayLibraryTest, ColoursRectanglesAndSurfacesAreTypeChecked) {
    // A sprite handle, used below as a wrong colour.
    ASSERT_EQ(Run("handle = Display.AcquireSpriteAnim(3, 0, 0, 5, 1, 0)"), "");
    struct Case {
        const char* code;
        const char* error;
    };
    // Each case pairs the code with the error left once RunError drops the chunk's position.
    const Case cases[] = {
        {"Display.DrawLine(1, 2, 3, 4, handle)", "bad argument #5 to 'DrawLine' (colour expected)"},
        {"Display.DrawLine(1, 2, 3, 4, screen)", "bad argument #5 to 'DrawLine' (colour expected)"},
        {"Display.DrawCircle(1, 2, 3, newproxy(false))", "bad argument #4 to 'DrawCircle' (colour expected)"},
        {"Display.AcquireScrollingText(screen, nil, true, 1, 0)",
         "bad argument #2 to 'AcquireScrollingText' (rectangle expected)"},
        {"Display.AcquireScrollingText(screen, red, true, 1, 0)",
         "bad argument #2 to 'AcquireScrollingText' (rectangle expected)"},
        {"Display.AcquireScrollingText(red, SDL.newRect(0, 0, 5, 5), true, 1, 0)",
         "bad argument #1 to 'AcquireScrollingText' (ysdl_surface expected, got userdata)"},
        {"local s = Surface(2, 2); s:FreeSurface(); Display.Rotate(s, screen)",
         "bad argument #1 to 'Rotate' (surface has been freed)"},
        {"Display.SetDisplayPointers(screen)",
         "bad argument #2 to 'SetDisplayPointers' (ysdl_surface expected, got no value)"},
        {"Display.DrawLine(1, 2, 'x', 4, red)",
         "bad argument #3 to 'DrawLine' (number expected, got string)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(RunError(c.code), c.error);
    }
    // A rectangle block is large enough to be read as a colour.
    ExpectDrawsLike("Display.DrawCircleFilled(20, 20, 5, SDL.newRect(255, 0, 0, 0))",
                    [&](auto& d) { d.DrawCircleFilled(20, 20, 5, red); });
}

TEST_F(DisplayLibraryTest, SpriteHandlesLiveUntilTheirRelease) {
    Reset();
    // Sprite 3 is drawn at (1, 1); the missing sprite 9 still gives a userdata handle, which
    // counts as dead.
    ASSERT_EQ(Run(R"(
        sprite = Display.AcquireSpriteAnim(3, 1, 1, 5, 1, 1.0)
        Display.DrawSpriteAnim(sprite)
        alive = not Display.IsSpriteDead(sprite)
        Display.ReleaseSpriteAnim(sprite)
        missing = Display.AcquireSpriteAnim(9, 0, 0, 5, 1, 0)
        missingKind = type(missing)
        missingDead = Display.IsSpriteDead(missing))"),
              "");
    // By ManagerRig::FrameOf, the pixel at (1, 1) belongs to frame 0.
    EXPECT_EQ(qtest::ManagerRig::FrameOf(qtest::Pixel(screen, 1, 1)), 0);
    EXPECT_EQ(Global(*runner, "alive"), "true");
    EXPECT_EQ(Global(*runner, "missingKind"), "userdata");
    EXPECT_EQ(Global(*runner, "missingDead"), "true");
    // After the release no animation is left in the anim manager.
    EXPECT_EQ(display().GetAnimManager()->Count(), 0u);
    // The released handle names nothing any more: it is reported, never used.
    qtest::LogCapture capture;
    // The stale handle behaves as nil: it reads dead and draws nothing but a report.
    ASSERT_EQ(Run("staleDead = Display.IsSpriteDead(sprite); Display.DrawSpriteAnim(sprite)"), "");
    EXPECT_EQ(Global(*runner, "staleDead"), "true");
    EXPECT_EQ(capture.Count("Called IsSpriteDead with NULL animation pointer!"), 1u);
    EXPECT_EQ(capture.Count("Called DrawSpriteAnim with NULL animation pointer!"), 1u);
}

TEST_F(DisplayLibraryTest, ScrollingTextIsReleasedWhateverHandleIsGiven) {
    Reset();
    ASSERT_EQ(Run(R"(
        local text = Display.RenderText(0, "Scrolling along")
        scroll = Display.AcquireScrollingText(text, SDL.newRect(0, 0, 40, 20), true, 1.0, 0)
        Display.DrawScrollingText(scroll))"),
              "");
    // Acquiring the scrolling text adds one animation.
    EXPECT_EQ(display().GetAnimManager()->Count(), 1u);
    Reset();
    const std::vector<Uint16> before = Pixels();
    // A second draw on a reset screen shows the text again.
    ASSERT_EQ(Run("Display.DrawScrollingText(scroll)"), "");
    EXPECT_NE(Pixels(), before) << "the text drew nothing";
    // nil as the handle still releases the scrolling text acquired here, leaving the manager
    // empty.
    ASSERT_EQ(Run("Display.ReleaseScrollingText(nil)"), "");
    EXPECT_EQ(display().GetAnimManager()->Count(), 0u);
    qtest::LogCapture capture;
    // Drawing the released handle is then reported as a null animation.
    ASSERT_EQ(Run("Display.DrawScrollingText(scroll)"), "");
    EXPECT_EQ(capture.Count("Called DrawScrollingText with NULL animation pointer!"), 1u);
}

// What the display keeps (the display and background surfaces, a scrolling
// text) holds one of SDL's references: the script's free or its collector
// leaves it alive until the display lets it go. The test's own reference
// shows the count.
TEST_F(DisplayLibraryTest, KeptSurfacesOutliveTheScriptsFreeAndCollection) {
    // With the test's extra reference, each surface is expected at 2 once the script's own
    // reference is gone: the display's and the test's.
    ++screen->refcount;
    ++background->refcount;
    ASSERT_EQ(Run("SDL.FreeSurface(screen); background = nil; collectgarbage(); collectgarbage()"), "");
    EXPECT_EQ(screen->refcount, 2) << "the display manager let its display surface go";
    EXPECT_EQ(background->refcount, 2) << "the display manager let its background go";
    Reset();
    ASSERT_EQ(Run("Display.FillBackground(0, 0, 4, 4); Display.DrawLine(10, 10, 20, 10, red)"), "");
    // The background copy shows its green first row and the line draws red, so the display still
    // draws with both kept surfaces.
    EXPECT_EQ(qtest::Pixel(screen, 0, 0), kGreen);
    EXPECT_EQ(qtest::Pixel(screen, 15, 10), kRed);

    ASSERT_EQ(Run(R"(
        text = Surface(300, 20)
        text:FillRect(nil, 0xF800)
        scroll = Display.AcquireScrollingText(text, SDL.newRect(0, 30, 50, 10), true, 5.0, 0)
        other = Surface(64, 48)
        Display.SetDisplayPointers(other, other))"),
              "");
    // Setting other surfaces drops the display's references, leaving only the test's, which it
    // frees next.
    EXPECT_EQ(screen->refcount, 1);
    EXPECT_EQ(background->refcount, 1);
    SDL_FreeSurface(screen);
    SDL_FreeSurface(background);
    // From here the new surface is both screen and background for the fixture's helpers.
    screen = background = Surface("other");
    SDL_Surface* text = Surface("text");
    ++text->refcount;
    ASSERT_EQ(Run("SDL.FreeSurface(text); text = nil; collectgarbage()"), "");
    // The script's free and the collection of its value together drop only the one reference the
    // script held; the scrolling text keeps its own.
    EXPECT_EQ(text->refcount, 2) << "the scrolling text let its surface go";
    Reset();
    ASSERT_EQ(Run("for i = 1, 30 do Display.DrawScrollingText(scroll) end"), "");
    // The whole text surface is red, so the scroll box's corner at (0, 30) is red whatever the
    // scroll position.
    EXPECT_EQ(qtest::Pixel(screen, 0, 30), kRed);
    ASSERT_EQ(Run("Display.ReleaseScrollingText(scroll)"), "");
    // Releasing the scrolling text hands back its reference.
    EXPECT_EQ(text->refcount, 1);
    SDL_FreeSurface(text);

    // A rendered text the script holds outlives the render cache's entry.
    ASSERT_EQ(Run("held = Display.RenderText(0, 'Held')\n"
                  "for i = 1, 1001 do Display.RenderText(0, 'Line ' .. i) end"),
              "");
    SDL_Surface* held = Surface("held");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->refcount, 1) << "the cache let it go: the script's value holds it";
    qtest::Fill(screen, kBlueish);
    ASSERT_EQ(Run("SDL.BlitSurface(held, nil, other, nil)"), "");
    // other is the screen now, so blitting onto it changes the pixels read back.
    EXPECT_NE(Pixels(), std::vector<Uint16>(64 * 48, kBlueish)) << "the held text drew nothing";
}

// A cover-art picture that the image manager evicts (the 257th stored
// evicts the first) stays alive while the script holds it.
TEST_F(DisplayLibraryTest, CoverArtOutlivesItsEvictionWhileTheScriptHoldsIt) {
    qtest::LoopbackHttpServer server;
    qtest::SurfacePtr picture(qtest::MakeSurface16(3, 2));
    qtest::Fill(picture.get(), kRed);
    const std::string file = unit->root / "cover.bmp";
    ASSERT_EQ(SDL_SaveBMP(picture.get(), file.c_str()), 0) << SDL_GetError();
    const std::string bytes = qtest::ReadFile(file);
    auto uri = [&](int n) { return server.Url() + "/" + std::to_string(n) + ".bmp"; };
    // Paths 0.bmp to 256.bmp, 257 in all, each serve the same red 3 x 2 BMP with status 200.
    for (int n = 0; n <= 256; ++n) server.Set("/" + std::to_string(n) + ".bmp", {200, bytes, false, false});

    const std::string first = "Display.AcquireImageUri('" + uri(0) + "')";
    // Fetching is waited for: the script's call is retried until it returns a picture, for up to
    // 20 s.
    ASSERT_TRUE(qtest::WaitUntil([&] { return Run("cover = assert(" + first + ")") == ""; }, 20s));
    SDL_Surface* cover = Surface("cover");
    ++cover->refcount;
    // Requests the other 256 pictures, then waits until the last one is stored.
    for (int n = 1; n <= 256; ++n) display().AcquireImageUri(uri(n), 0);
    ASSERT_TRUE(qtest::WaitUntil([&] { return display().AcquireImageUri(uri(256), 0) != nullptr; }, 60s));
    // The first picture, asked for again, is no longer there.
    ASSERT_EQ(Run("assert(" + first + " == nil)"), "") << "not evicted";
    EXPECT_EQ(cover->refcount, 2) << "freed under the script's value";
    ASSERT_EQ(Run("screen:FillRect(nil, 0); SDL.BlitSurface(cover, nil, screen, nil)"), "");
    // (2, 1) is the last pixel of the 3 x 2 picture, which is blitted at the origin.
    EXPECT_EQ(qtest::Pixel(screen, 2, 1), kRed);
    ASSERT_EQ(Run("cover = nil; collectgarbage()"), "");
    // Collecting the script's value drops its reference, leaving the test's, which is freed next.
    EXPECT_EQ(cover->refcount, 1);
    SDL_FreeSurface(cover);
}

// Misuse that once ended the process: each script runs in a child of its own
// (under the sanitizers too) and must end in its ordinary result; drawing on
// a screen that SDL has let go draws nothing.
TEST_F(DisplayLibraryTest, ScriptMisuseOfKeptSurfacesNeverCrashes) {
    // Drawing calls over several primitives, appended to each case's setup.
    const std::string draw =
        "\nDisplay.DrawLine(0, 0, 30, 20, red); Display.FillBackground(0, 0, 64, 48)\n"
        "Display.DrawRectangleFilled(1, 1, 20, 20, red, 128); Display.DrawCircleFilled(30, 20, 9, red)\n"
        "Display.CaptureTransparencyBackground(0, 0, 64, 48); Display.DrawRoundedRectangle(2, 2, 20, 9, 3, red)";
    // A red 300 x 20 text in a scrolling box, used by the cases that then free it.
    const std::string scroll =
        "text = Surface(300, 20); text:FillRect(nil, 0xF800)\n"
        "scroll = Display.AcquireScrollingText(text, SDL.newRect(0, 0, 50, 20), true, 5.0, 0)\n";
    const struct {
        const char* name;
        std::string script;
    } cases[] = {
        {"drawing after SDL.Quit",
         "Display.SetDisplayPointers(SDL.SetVideoMode(64, 48, 16, SDL.SWSURFACE), background)\nSDL.Quit()" + draw},
        {"drawing on a screen replaced by a new video mode",
         "Display.SetDisplayPointers(SDL.SetVideoMode(64, 48, 8, 536870912), background)\n"
         "SDL.SetVideoMode(32, 24, 32, SDL.SWSURFACE)" + draw},
        {"the display surface freed", "SDL.FreeSurface(screen)" + draw},
        {"the background dropped and collected",
         "Display.SetDisplayPointers(screen, Surface(64, 48)); background = nil; collectgarbage(); collectgarbage()" +
             draw},
        {"the scrolling text freed",
         scroll + "SDL.FreeSurface(text); text = nil; collectgarbage()\n"
                  "for i = 1, 40 do Display.DrawScrollingText(scroll) end"},
        {"the scrolling text on a screen after SDL.Quit",
         "text = SDL.SetVideoMode(64, 48, 16, SDL.SWSURFACE)\n"
         "scroll = Display.AcquireScrollingText(text, SDL.newRect(0, 0, 50, 20), true, 5.0, 0)\nSDL.Quit()\n"
         "for i = 1, 40 do Display.DrawScrollingText(scroll) end"},
        {"a rendered text scrolled after the render cache let it go",
         "scroll = Display.AcquireScrollingText(Display.RenderText(0, 'Scrolling along'), SDL.newRect(0, 0, 50, 20), "
         "true, 5.0, 0)\ncollectgarbage()\n"
         "for i = 1, 1001 do Display.RenderText(0, 'Line ' .. i) end; collectgarbage()\n"
         "for i = 1, 40 do Display.DrawScrollingText(scroll) end"},
        {"the state closed with everything kept",
         scroll + "Display.DrawScrollingText(scroll)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // RunInChild runs each case in its own process, so a crash shows as a failed exit rather
        // than ending the test program.
        qtest::ChildResult r = qtest::RunInChild([&] {
            // An empty error line means the script ran without raising.
            std::printf("error: %s\n", Run(c.script).c_str());
            std::fflush(stdout);
            runner.reset();  // closes the state: collects every surface
            // The display's pointers and animations are cleared before the child returns, after
            // the state's surfaces were collected.
            display().SetDisplayPointers(nullptr, nullptr);
            display().GetAnimManager()->RemoveAll();
            std::printf("closed\n");
            return 0;
        });
        EXPECT_TRUE(r.exited && r.status == 0) << r.output;
        // "error: \nclosed\n" in the output means the script raised nothing and the state closed
        // without a crash.
        EXPECT_NE(r.output.find("error: \nclosed\n"), std::string::npos) << r.output;
    }
}

// SDL_gfx writes at least a byte a pixel: a display surface of fewer bits
// is refused with one line, and no primitive touches it or draws elsewhere.
TEST_F(DisplayLibraryTest, ADisplaySurfaceBelow8BitsIsRefusedAndNothingDrawsOnIt) {
    const std::string draw =
        "Display.DrawRectangleFilled(0, 0, 64, 8, red, 255); Display.DrawRectangleFilled(0, 0, 64, 8, red, "
        "128)\n"
        "Display.DrawLine(0, 0, 63, 7, red); Display.DrawRectangle(0, 0, 63, 7, red)\n"
        "Display.DrawRoundedRectangle(0, 0, 63, 7, 2, red); Display.DrawRoundedRectangleFilled(0, 0, 63, 7, "
        "2, red)\n"
        "Display.DrawCircle(30, 4, 3, red); Display.DrawCircleFilled(30, 4, 3, red)\n"
        "Display.FillBackground(0, 0, 64, 8); Display.CaptureTransparencyBackground(0, 0, 64, 8)\n"
        "Display.DrawSpriteAnim(Display.AcquireSpriteAnim(1, 0, 0, 8, 1, 0.0))\n";
    // 1 and 4 bits a pixel, each in a child process of its own.
    for (int bits : {1, 4}) {
        SCOPED_TRACE(bits);
        Reset();
        // The fixture's screen before the child runs; the refused surface must not divert drawing
        // onto it.
        const std::vector<Uint16> screenBefore = Pixels();
        qtest::ChildResult r = qtest::RunInChild([&] {
            qtest::LogCapture capture;
            const std::string error = Run("narrow = SDL.CreateRGBSurface(0, 64, 8, " + std::to_string(bits) +
                                          ", 0, 0, 0, 0); narrow:FillRect(nil, 0)\n"
                                          "Display.SetDisplayPointers(narrow, narrow)\n" +
                                          draw + draw);
            SDL_Surface* narrow = Surface("narrow");
            const auto* bytes = static_cast<const Uint8*>(narrow->pixels);
            // narrow was filled with 0, so any nonzero byte means something drew on it.
            const bool untouched =
                std::all_of(bytes, bytes + narrow->pitch * narrow->h, [](Uint8 b) { return b == 0; });
            std::printf("error: %s\nuntouched: %d\nscreen kept: %d\nrefusals: %zu\n", error.c_str(),
                        untouched, Pixels() == screenBefore,
                        capture.Occurrences("SetDisplayPointers refused a display surface"));
            std::printf("%s", capture.Text().c_str());
            return 0;
        });
        EXPECT_TRUE(r.exited && r.status == 0) << r.output;
        // One refusal for the one SetDisplayPointers call, though the drawing calls ran twice.
        EXPECT_NE(r.output.find("error: \nuntouched: 1\nscreen kept: 1\nrefusals: 1\n"), std::string::npos)
            << r.output;
        EXPECT_NE(
            r.output.find("SetDisplayPointers refused a display surface of " + std::to_string(bits) +
                          " bits a pixel: drawing needs at least 8; nothing is drawn until another is set"),
            std::string::npos)
            << r.output;
    }
}

TEST_F(DisplayLibraryTest, WithoutADisplayManagerEveryCallRaises) {
    // Dropping the subsystem manager's display manager makes each Display function raise the same
    // message, whatever its arguments.
    amp::AmpSubsystemManager::Instance()->displayManager.reset();
    for (const char* code : {"Display.DrawLine(1, 2, 3, 4, red)", "Display.IsSpriteDead(nil)"})
        EXPECT_EQ(RunError(code), "Display: there is no display manager (CreateSubsystems first)") << code;
}

}  // namespace
