/*
 * Tests DisplayStatics' colour decoding, its colour-name table and its surface helpers. The
 * StringToColor cases cover names, hexadecimal forms, and the white fallback with its single error
 * line. The table test checks the shape and uniqueness of every amp::sdl::kColourNames entry. The
 * surface tests run on the DisplayRig fixture, whose TearDown here clears the static screen so
 * that one test's screen never reaches the next.
 */
#include "preamp/display/displaystatics.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "tests/preamp/display/displayrig.h"
#include "tests/support/logcapture.h"
#include "preamp/display/colourtable.h"

namespace {

struct ColourCase {
    const char* text;
    int r, g, b;
};

TEST(DisplayStaticsColours, DecodesNamesAndHexadecimalForms) {
    const ColourCase cases[] = {
        // Names in any letter case, spaced or run together.
        {"red", 255, 0, 0},
        {"Red", 255, 0, 0},
        {"RED", 255, 0, 0},
        {"floral white", 255, 250, 240},
        {"FloralWhite", 255, 250, 240},
        {"gray60", 153, 153, 153},
        {"Grey60", 153, 153, 153},
        {"gray100", 255, 255, 255},
        {"rose", 225, 118, 118},
        {"Screen_Sel_Inactive", 0x7D, 0x7B, 0x6B},
        // Six digits, with "#" or "0X" (either case) anywhere.
        {"#00FF00", 0, 255, 0},
        {"00ff00", 0, 255, 0},
        {"0X00ff00", 0, 255, 0},
        {"0x00ff00", 0, 255, 0},
        {"#0X1A2B3C", 26, 43, 60},
        {"1A2B#3C", 26, 43, 60},
        {"1A2B0x3C", 26, 43, 60},
        // Three digits count sixteen each: F is 240.
        {"FFF", 240, 240, 240},
        {"#abc", 160, 176, 192},
        // With "#" it is no name: the digits R, E, D.
        {"#RED", 0, 224, 208},
        // Characters that are not digits count as 0, silently.
        {"#GG0000", 0, 0, 0},
        {"ZZZ", 0, 0, 0},
    };
    // One capture spans all cases, so a single "Couldn't decode" line from any case fails the
    // final check.
    qtest::LogCapture log;
    for (const ColourCase& c : cases) {
        SCOPED_TRACE(c.text);
        SDL_Color colour = DisplayStatics::StringToColor(c.text);
        EXPECT_EQ(colour.r, c.r);
        EXPECT_EQ(colour.g, c.g);
        EXPECT_EQ(colour.b, c.b);
        // unused is the fourth byte of SDL 1.2's SDL_Color, and every decoded form leaves it 0.
        EXPECT_EQ(colour.unused, 0);
    }
    EXPECT_EQ(log.Occurrences("Couldn't decode"), 0u);
}

TEST(DisplayStaticsColours, UndecodableTextsGiveWhiteWithAnErrorLine) {
    struct Case {
        const char* text;
        const char* line;
    };
    const Case cases[] = {
        {"12345", "Couldn't decode string as color: 12345, using white."},
        {"#WHITE", "Couldn't decode string as color: WHITE, using white."},
        {"", "Couldn't decode string as color: , using white."},
        {"0x1234567", "Couldn't decode string as color: 1234567, using white."},
        // No trimming: a name with a blank around it is no name.
        {" red", "Couldn't decode string as color:  RED, using white."},
        // The distribution's own addition to the X11 names is not offered.
        {"DebianRed", "Couldn't decode string as color: DEBIANRED, using white."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A capture per case lets the one-line check see only this case's output.
        qtest::LogCapture log;
        SDL_Color colour = DisplayStatics::StringToColor(c.text);
        EXPECT_EQ(colour.r, 255);
        EXPECT_EQ(colour.g, 255);
        EXPECT_EQ(colour.b, 255);
        EXPECT_EQ(colour.unused, 0);
        auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, "ERROR");
        // The logged text is the input upper-cased, with "#" or "0X" removed. For example,
        // "#WHITE" logs WHITE and " red" logs " RED" with its blank.
        EXPECT_EQ(lines[0].text, c.line);
    }
}

TEST(DisplayStaticsColours, TableHoldsTheX11NamesAndTheMakersColours) {
    using amp::sdl::kColourNameCount;
    using amp::sdl::kColourNames;
    // The exact count pins the table's size, so adding or removing any name changes it.
    ASSERT_EQ(kColourNameCount, 762u);
    std::set<std::string> names;
    for (std::size_t i = 0; i < kColourNameCount; ++i) {
        const std::string name = kColourNames[i].name;
        const std::string value = kColourNames[i].value;
        // Stored names are upper case, with only digits, blanks and underscores besides letters.
        EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _"), std::string::npos) << name;
        EXPECT_EQ(value.size(), 7u) << name;
        // The scan starts at index 1, skipping the leading character, so only the six following
        // characters must be upper-case hex digits.
        EXPECT_EQ(value.find_first_not_of("0123456789ABCDEF", 1), std::string::npos) << name;
        // set::insert reports false for a repeat, which catches duplicate names.
        EXPECT_TRUE(names.insert(name).second) << name << " occurs twice";
    }
    // Both spellings must exist for every level from 0 to 100 inclusive.
    for (int level = 0; level <= 100; ++level) {
        EXPECT_TRUE(names.count("GRAY" + std::to_string(level))) << level;
        EXPECT_TRUE(names.count("GREY" + std::to_string(level))) << level;
    }
    // The spaced and run-together forms must both be present as entries of their own.
    for (const char* name : {"GHOST WHITE", "GHOSTWHITE", "SNOW1", "SNOW4", "ROAST", "BARK"}) {
        EXPECT_TRUE(names.count(name)) << name;
    }
}

class DisplayStaticsSurfaces : public qtest::DisplayRig {
protected:
    void TearDown() override {
        // DisplayStatics holds the screen in static state, so it is cleared before the fixture's
        // SDL_Quit leaves it pointing at a freed surface.
        DisplayStatics::SetScreen(nullptr);
        DisplayRig::TearDown();
    }

    // An 8x4, 24-bit surface with no alpha mask, so SetDisplayFormatAlpha has a real conversion to
    // 32 bits with alpha to make.
    static SDL_Surface* MakeSurface() { return SDL_CreateRGBSurface(SDL_SWSURFACE, 8, 4, 24, 0xFF0000, 0xFF00, 0xFF, 0); }
};

TEST_F(DisplayStaticsSurfaces, ColourKeyIsZeroWithRleAcceleration) {
    SDL_Surface* surface = MakeSurface();
    EXPECT_EQ(DisplayStatics::SetColorKey(surface), 0);
    EXPECT_TRUE(surface->flags & SDL_SRCCOLORKEY);
    EXPECT_TRUE(surface->flags & SDL_RLEACCELOK);
    // The key is pixel value 0, which with these masks is black.
    EXPECT_EQ(surface->format->colorkey, 0u);
    SDL_FreeSurface(surface);
}

TEST_F(DisplayStaticsSurfaces, DisplayFormatAlphaReplacesAndFreesTheSurface) {
    SDL_Surface* original = MakeSurface();
    ++original->refcount;  // our own hold shows whether the conversion freed it
    SDL_Surface* surface = original;
    ASSERT_TRUE(DisplayStatics::SetDisplayFormatAlpha(surface));
    EXPECT_NE(surface, original);
    EXPECT_EQ(surface->format->BitsPerPixel, 32);
    EXPECT_NE(surface->format->Amask, 0u);
    // Back to 1: the helper released its reference to the original once and handed back the
    // converted surface through the reference parameter.
    EXPECT_EQ(original->refcount, 1);
    SDL_FreeSurface(original);
    SDL_FreeSurface(surface);
}

TEST_F(DisplayStaticsSurfaces, DisplayFormatAlphaWithoutVideoModeKeepsTheSurface) {
    // Restarting the video subsystem drops the mode SetUp made, so converting to the display
    // format has nothing to convert to and fails.
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0);  // no video mode now
    SDL_Surface* original = MakeSurface();
    SDL_Surface* surface = original;
    qtest::LogCapture log;
    EXPECT_FALSE(DisplayStatics::SetDisplayFormatAlpha(surface));
    EXPECT_EQ(surface, original);
    // A refcount of 1 shows the helper did not free the surface it failed to replace.
    EXPECT_EQ(surface->refcount, 1);
    std::ostringstream line;
    // The log line names the surface by its address, so the expected text is built from the same
    // pointer.
    line << "Failed to SDL_DisplayFormatAlpha(" << static_cast<void*>(original) << ")!";
    EXPECT_EQ(log.Count(line.str()), 1u);
    SDL_FreeSurface(surface);
}

TEST_F(DisplayStaticsSurfaces, ColoursMapIntoTheScreensFormat) {
    {
        qtest::LogCapture log;
        // No screen is set yet, so both overloads log and give 0.
        EXPECT_EQ(DisplayStatics::GetColor(10, 20, 30, 40), 0u);
        EXPECT_EQ(DisplayStatics::GetColor(SDL_Color{10, 20, 30, 0}), 0u);
        EXPECT_EQ(log.Count("DisplayStatics::GetColor() has no screen surface, returning 0."), 2u);
    }
    DisplayStatics::SetScreen(screen_);
    EXPECT_EQ(DisplayStatics::GetColor(10, 20, 30, 40), SDL_MapRGBA(screen_->format, 10, 20, 30, 40));
    // Only the low 8 bits of each value count.
    EXPECT_EQ(DisplayStatics::GetColor(256 + 10, 512 + 20, -256 + 30, 255),
              SDL_MapRGBA(screen_->format, 10, 20, 30, 255));
    // The SDL_Color overload ignores its unused byte and maps with alpha 255.
    EXPECT_EQ(DisplayStatics::GetColor(SDL_Color{10, 20, 30, 0}), SDL_MapRGBA(screen_->format, 10, 20, 30, 255));
}

}  // namespace
