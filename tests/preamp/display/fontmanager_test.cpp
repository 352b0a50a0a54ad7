/*
 * Tests amp::sdl::FontManager against SDL_ttf opened directly on the same DejaVu files that the
 * fixture links into the skin folder. Each test builds a manager from a folder and the fixture's
 * skin configuration. It then compares heights, ascents and widths with a Reference font, and
 * reads rendered surfaces back with ReadInk to check colours. TearDown clears DisplayStatics'
 * screen before the fixture quits SDL. The later tests cover failures, the colour-source override,
 * and how TTF_Init counts let managers live in sequence or overlap.
 */
#include "preamp/display/fontmanager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>

#include "tests/preamp/display/displayrig.h"
#include "tests/support/logcapture.h"
#include "preamp/display/displaystatics.h"

namespace {

using amp::sdl::FontID;
using amp::sdl::FontManager;

// Lets cases name fonts by number, including ids the manager holds no font for.
FontID Font(int n) { return static_cast<FontID>(n); }

struct Rgb {
    int r, g, b;
};

class FontManagerTest : public qtest::DisplayRig {
protected:
    void TearDown() override {
        DisplayStatics::SetScreen(nullptr);
        DisplayRig::TearDown();
    }

    // SDL_ttf's own view of a font file at a size, opened beside the
    // manager's with a reference of the test's own.
    struct Reference {
        // Each Reference takes its own TTF_Init, so SDL_ttf stays open while it lives, whatever
        // the managers do.
        Reference(const char* path, int size, bool kerning = true) {
            EXPECT_EQ(TTF_Init(), 0);
            font = TTF_OpenFont(path, size);
            EXPECT_NE(font, nullptr) << path;
            TTF_SetFontKerning(font, kerning ? 1 : 0);
            // Kerning and light hinting are set so its measures can be compared with the
            // manager's.
            TTF_SetFontHinting(font, TTF_HINTING_LIGHT);
        }
        ~Reference() {
            TTF_CloseFont(font);
            // Gives back the constructor's TTF_Init. SDL_ttf only shuts down once its count
            // returns to 0.
            TTF_Quit();
        }
        int Width(const std::string& text) const {
            int w = 0, h = 0;
            TTF_SizeUTF8(font, text.c_str(), &w, &h);
            return w;
        }
        TTF_Font* font;
    };

    // Renders and reads back one text; fails the test when nothing renders.
    static qtest::Ink Render(FontManager& fonts, int font, const std::string& text, int colorSource = 60) {
        SDL_Surface* surface = fonts.RenderText(Font(font), text, Font(colorSource));
        EXPECT_NE(surface, nullptr) << "font " << font << " text '" << text << "'";
        // An empty Ink after a failed render keeps the caller's checks away from a null surface.
        if (!surface) return {};
        qtest::Ink ink = qtest::ReadInk(surface);
        SDL_FreeSurface(surface);
        return ink;
    }

    static void ExpectColour(const qtest::Ink& ink, const Rgb& colour) {
        EXPECT_EQ(ink.r, colour.r);
        EXPECT_EQ(ink.g, colour.g);
        EXPECT_EQ(ink.b, colour.b);
    }
};

TEST_F(FontManagerTest, EmptySkinConfigurationGivesTheBuiltInFonts) {
    struct Case {
        int font;
        int size;
        Rgb colour;
    };
    // Size and colour for each id. Ids 30, 32 and 59 come out at size 1 and in black.
    const Case cases[] = {
        {0, 28, {186, 179, 250}}, {2, 24, {153, 153, 153}}, {12, 48, {255, 255, 255}},
        {19, 24, {255, 102, 136}}, {29, 48, {0, 224, 208}}, {31, 18, {153, 153, 153}},
        {30, 1, {0, 0, 0}},       {32, 1, {0, 0, 0}},       {59, 1, {0, 0, 0}},
    };
    qtest::LogCapture log;
    FontManager fonts(kSkinFolder, skinConfig_);
    EXPECT_EQ(log.Count("Font Manager Created!"), 1u);
    EXPECT_EQ(log.Occurrences("Couldn't load font"), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE("font " + std::to_string(c.font));
        // A fresh reference at the case's size gives the expected height, ascent and width.
        Reference regular(kDejaVuSans, c.size);
        EXPECT_EQ(fonts.GetFontHeight(Font(c.font)), TTF_FontHeight(regular.font));
        EXPECT_EQ(fonts.GetFontAscent(Font(c.font)), TTF_FontAscent(regular.font));
        EXPECT_EQ(fonts.GetTextBounds(Font(c.font), "Mix").w, regular.Width("Mix"));
        // Read the colour from a legible rendering: font 4 (size 56) in
        // this font's colour.
        qtest::Ink ink = Render(fonts, 4, "Mix", c.font);
        ExpectColour(ink, c.colour);
        if (c.colour.r + c.colour.g + c.colour.b > 0) {
            // Full alpha shows that real ink was drawn, not only the colour that transparent
            // pixels also carry.
            EXPECT_EQ(ink.maxAlpha, 255);
        } else {
            // The colour key 0 takes every pixel of black text.
            EXPECT_EQ(ink.inkedPixels, 0);
        }
    }
    // Colour source 60 leaves font 0 with its own colour.
    ExpectColour(Render(fonts, 0, "Mix"), {186, 179, 250});
}

TEST_F(FontManagerTest, ConfiguredSizeColourFileAndBoldFont) {
    // The regular font comes from the skin folder and FONT_FILE; a bold
    // font always from the fixed skin path, without kerning.
    qtest::MakeDirs("other");
    ASSERT_EQ(symlink(kDejaVuSans, "other/Regular.ttf"), 0);
    // Removing the skin's regular link shows the regular font is read from "other/".
    ASSERT_EQ(unlink(kRegularFont), 0);
    skinConfig_.SetCaseSensitive("FONT_FILE", "Regular.ttf", false);
    skinConfig_.Set("FONT_3_BOLD", "true", false);
    skinConfig_.Set("FONT_3_SIZE", "30", false);
    skinConfig_.Set("FONT_4_SIZE", "30", false);
    skinConfig_.Set("FONT_4_COLOR", "mint", false);

    qtest::LogCapture log;
    FontManager fonts("other/", skinConfig_);
    EXPECT_EQ(log.Occurrences("Couldn't load font"), 0u);

    const std::string text = "AVAVAV To Ty";
    Reference bold(kDejaVuSansBold, 30, false);
    Reference regular(kDejaVuSans, 30);
    // This guards the check below: kerning must change this text's width, or the bold width could
    // not tell kerning on from off.
    ASSERT_NE(Reference(kDejaVuSansBold, 30, true).Width(text), bold.Width(text));
    EXPECT_EQ(fonts.GetTextBounds(Font(3), text).w, bold.Width(text));
    EXPECT_EQ(fonts.GetTextBounds(Font(4), text).w, regular.Width(text));
    EXPECT_EQ(fonts.GetFontHeight(Font(3)), TTF_FontHeight(bold.font));
    // With no FONT_3_COLOR set, font 3 keeps the colour it has without one.
    ExpectColour(Render(fonts, 3, text), {59, 182, 118});
    ExpectColour(Render(fonts, 4, text), {0x59, 0xB8, 0x72});
}

TEST_F(FontManagerTest, MissingBoldFileFailsThatFontOnly) {
    ASSERT_EQ(unlink(kBoldFont), 0);
    skinConfig_.Set("FONT_3_BOLD", "yes", false);
    qtest::LogCapture log;
    FontManager fonts(kSkinFolder, skinConfig_);

    auto lines = log.Lines();
    int loadErrors = 0;
    for (const auto& line : lines) {
        // rfind at position 0 is a prefix test, so only lines that start with the load error are
        // checked.
        if (line.text.rfind("Couldn't load font", 0) != 0) continue;
        ++loadErrors;
        EXPECT_EQ(line.level, "ERROR");
        EXPECT_EQ(line.text,
                  "Couldn't load font: skins/8416/AvenirNext-Bold.ttf Couldn't open skins/8416/AvenirNext-Bold.ttf");
    }
    EXPECT_EQ(loadErrors, 1);
    EXPECT_EQ(fonts.RenderText(Font(3), "abc", Font(60)), nullptr);
    SDL_Rect bounds = fonts.GetTextBounds(Font(3), "abc");
    // w and h are unsigned in SDL 1.2's SDL_Rect, so a zero sum means both are zero.
    EXPECT_EQ(bounds.w + bounds.h, 0);
    EXPECT_EQ(fonts.GetFontHeight(Font(3)), 0);
    EXPECT_EQ(fonts.GetFontAscent(Font(3)), 0);
    // Its colour still serves as a colour source.
    ExpectColour(Render(fonts, 4, "abc", 3), {59, 182, 118});
}

TEST_F(FontManagerTest, ColourSourceOverridesOnlyForAStoredFont) {
    struct Case {
        int colorSource;
        Rgb colour;
    };
    const Case cases[] = {
        {60, {59, 182, 118}},   // no override: font 5's own
        {12, {255, 255, 255}},  // font 12's
        {29, {0, 224, 208}},    // font 29's
        {5, {59, 182, 118}},    // itself
        {75, {59, 182, 118}},   // not a font: font 5's own
        {-1, {59, 182, 118}},
    };
    FontManager fonts(kSkinFolder, skinConfig_);
    for (const Case& c : cases) {
        SCOPED_TRACE("colour source " + std::to_string(c.colorSource));
        qtest::Ink ink = Render(fonts, 5, "Level", c.colorSource);
        // Some ink is required, so the colour is read from drawn text and not from a blank
        // surface.
        EXPECT_GT(ink.inkedPixels, 0);
        ExpectColour(ink, c.colour);
    }
}

TEST_F(FontManagerTest, EmptyTextRendersOneSpace) {
    FontManager fonts(kSkinFolder, skinConfig_);
    // Empty text is rendered as a single space, so a surface still comes back.
    SDL_Surface* surface = fonts.RenderText(Font(5), "", Font(60));
    ASSERT_NE(surface, nullptr);
    SDL_Rect space = fonts.GetTextBounds(Font(5), " ");
    EXPECT_GT(space.w, 0);
    EXPECT_EQ(surface->w, space.w);
    EXPECT_EQ(surface->h, space.h);
    qtest::Ink ink = qtest::ReadInk(surface);
    // A space draws no ink, yet every pixel carries the font colour, so ReadInk still finds it.
    EXPECT_EQ(ink.inkedPixels, 0);
    ExpectColour(ink, {59, 182, 118});
    SDL_FreeSurface(surface);
}

TEST_F(FontManagerTest, WithoutVideoModeTheUnconvertedSurfaceIsReturned) {
    FontManager fonts(kSkinFolder, skinConfig_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0);  // no video mode now
    qtest::LogCapture log;
    SDL_Surface* surface = fonts.RenderText(Font(5), "abc", Font(60));
    ASSERT_NE(surface, nullptr);
    std::ostringstream line;
    // Without a mode, the conversion to the display format fails. The manager logs this with the
    // surface's address and the font id, and returns the unconverted surface.
    line << "Setting text surface alpha format(" << static_cast<void*>(surface) << ") failed!  FontID was 5.";
    EXPECT_EQ(log.Count(line.str()), 1u);
    EXPECT_EQ(surface->w, fonts.GetTextBounds(Font(5), "abc").w);
    // ReadInk still reads the colour, so the unconverted surface is 32 bits per pixel as well.
    ExpectColour(qtest::ReadInk(surface), {59, 182, 118});
    SDL_FreeSurface(surface);
}

TEST_F(FontManagerTest, UnknownFontsRenderNothingAndMeasureZero) {
    FontManager fonts(kSkinFolder, skinConfig_);
    qtest::LogCapture log;
    // These are ids the manager holds no font for. Every query gives zero, and nothing is logged.
    for (int font : {60, 61, -1}) {
        SCOPED_TRACE(font);
        EXPECT_EQ(fonts.RenderText(Font(font), "abc", Font(60)), nullptr);
        SDL_Rect bounds = fonts.GetTextBounds(Font(font), "abc");
        EXPECT_EQ(bounds.x + bounds.y + bounds.w + bounds.h, 0);
        EXPECT_EQ(fonts.GetFontHeight(Font(font)), 0);
        EXPECT_EQ(fonts.GetFontAscent(Font(font)), 0);
        EXPECT_EQ(fonts.GetFontColor(Font(font)), 0u);
    }
    // Empty text measures zero, unlike rendering, which substitutes a space.
    SDL_Rect empty = fonts.GetTextBounds(Font(0), "");
    EXPECT_EQ(empty.x + empty.y + empty.w + empty.h, 0);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(FontManagerTest, BoundsMeasureTheTextAsRendered) {
    FontManager fonts(kSkinFolder, skinConfig_);
    // UTF-8 beyond ASCII: measured byte by byte as Latin-1, the text
    // would come out wider than the surface that renders it.
    for (const std::string text : {"Volume -12.5 dB", "Grüße aus Köln", "Café ♪ Noël"}) {
        SCOPED_TRACE(text);
        SDL_Surface* surface = fonts.RenderText(Font(1), text, Font(60));
        ASSERT_NE(surface, nullptr);
        SDL_Rect bounds = fonts.GetTextBounds(Font(1), text);
        // The bounds come from measuring the same UTF-8 text, so they match the rendered surface
        // exactly.
        EXPECT_EQ(bounds.x, 0);
        EXPECT_EQ(bounds.y, 0);
        EXPECT_EQ(bounds.w, surface->w);
        EXPECT_EQ(bounds.h, surface->h);
        SDL_FreeSurface(surface);
    }
}

TEST_F(FontManagerTest, FontColourIsAPixelOfTheScreen) {
    FontManager fonts(kSkinFolder, skinConfig_);
    DisplayStatics::SetScreen(screen_);
    // GetFontColor maps through DisplayStatics' screen, so it depends on SetScreen and gives 0
    // without a screen.
    EXPECT_EQ(fonts.GetFontColor(Font(0)), SDL_MapRGBA(screen_->format, 186, 179, 250, 255));
    DisplayStatics::SetScreen(nullptr);
    EXPECT_EQ(fonts.GetFontColor(Font(0)), 0u);
}

TEST_F(FontManagerTest, StoreFontRefusesAnIdAlreadyStored) {
    FontManager fonts(kSkinFolder, skinConfig_);
    amp::sdl::AMP_Font intruder;
    intruder.color = SDL_Color{1, 2, 3, 0};
    qtest::LogCapture log;
    // Font 3 was loaded by the constructor, so the intruder is refused and the logged line names
    // the id.
    fonts.StoreFont(Font(3), intruder);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "ERROR");
    EXPECT_EQ(lines[0].text, "FontManager::StoreFont() failed to store font:3");
    // The stored font is untouched: it renders in its own colour, not 1, 2, 3.
    ExpectColour(Render(fonts, 3, "abc"), {59, 182, 118});
}

TEST_F(FontManagerTest, ReloadAndFreeAllRestartAndReleaseTtf) {
    // The count must start at 0 for the exact counts below to hold.
    ASSERT_EQ(TTF_WasInit(), 0);
    qtest::LogCapture log;
    {
        FontManager fonts(kSkinFolder, skinConfig_);
        EXPECT_EQ(TTF_WasInit(), 1);
        skinConfig_.Set("FONT_0_COLOR", "#102030", false);
        // InitialLoad reloads from the updated configuration without another TTF_Init, as the
        // count stays at 1.
        EXPECT_TRUE(fonts.InitialLoad(kSkinFolder, skinConfig_));
        EXPECT_EQ(TTF_WasInit(), 1);
        ExpectColour(Render(fonts, 0, "abc"), {0x10, 0x20, 0x30});

        // FreeAll closes the fonts and gives back the manager's TTF_Init. Afterwards every query
        // behaves as it does for an unknown id.
        EXPECT_TRUE(fonts.FreeAll());
        EXPECT_EQ(TTF_WasInit(), 0);
        EXPECT_EQ(fonts.RenderText(Font(0), "abc", Font(60)), nullptr);
        EXPECT_EQ(fonts.GetTextBounds(Font(0), "abc").w, 0);
        EXPECT_EQ(fonts.GetFontHeight(Font(0)), 0);
    }
    // Destruction after FreeAll leaves the count at 0.
    EXPECT_EQ(TTF_WasInit(), 0);
    EXPECT_EQ(log.Count("Font Manager Created!"), 1u);
    // Only the constructor and destructor log these lines; reloading and FreeAll do not.
    EXPECT_EQ(log.Count("Font Manager Destroyed!"), 1u);
}

// SDL_ttf is shared by the whole process: one manager's end must not close
// another's fonts (under ASan a use after free shows at once).
TEST_F(FontManagerTest, ManagersInSequenceAndOverlappingKeepTheirFonts) {
    {
        FontManager first(kSkinFolder, skinConfig_);
        ExpectColour(Render(first, 0, "one"), {186, 179, 250});
    }
    EXPECT_EQ(TTF_WasInit(), 0);
    {
        FontManager second(kSkinFolder, skinConfig_);
        ExpectColour(Render(second, 0, "two"), {186, 179, 250});
    }
    EXPECT_EQ(TTF_WasInit(), 0);

    auto first = std::make_unique<FontManager>(kSkinFolder, skinConfig_);
    auto second = std::make_unique<FontManager>(kSkinFolder, skinConfig_);
    // Each live manager holds its own TTF_Init, so two give a count of 2.
    EXPECT_EQ(TTF_WasInit(), 2);
    EXPECT_GT(Render(*first, 0, "first").inkedPixels, 0);
    first.reset();
    // Ending the first manager gives back one count, and the second's fonts must stay usable.
    EXPECT_EQ(TTF_WasInit(), 1);
    qtest::Ink ink = Render(*second, 0, "second");
    EXPECT_GT(ink.inkedPixels, 0);
    ExpectColour(ink, {186, 179, 250});
    // The width still matches a fresh size-28 reference, so the second manager's font survived the
    // first's end.
    EXPECT_EQ(second->GetTextBounds(Font(0), "second").w, Reference(kDejaVuSans, 28).Width("second"));

    {
        // A third party's reference outlives both managers.
        Reference own(kDejaVuSans, 20);
        second.reset();
        // The reference's own count keeps SDL_ttf open at 1 after the last manager ends.
        EXPECT_EQ(TTF_WasInit(), 1);
        EXPECT_GT(own.Width("still open"), 0);
    }
    EXPECT_EQ(TTF_WasInit(), 0);
}

}  // namespace
