// Fixture of the display tests: SDL with a small dummy video mode (rendered
// text is converted to its format), and a fresh working directory holding
// the skin's two font files, Debian's DejaVu Sans under the skin's names.
#pragma once

#include <gtest/gtest.h>
#include <SDL.h>

#include <string>

#include "common/simpleconfig.h"
#include "tests/support/testsupport.h"

namespace qtest {

class DisplayRig : public ::testing::Test {
protected:
    static constexpr const char* kSkinFolder = "skins/8416/";
    static constexpr const char* kRegularFont = "skins/8416/AvenirNext-Regular.ttf";
    static constexpr const char* kBoldFont = "skins/8416/AvenirNext-Bold.ttf";
    static constexpr const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    static constexpr const char* kDejaVuSansBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

    void SetUp() override;
    void TearDown() override;

    TempDir work_;
    SDL_Surface* screen_ = nullptr;
    Common::SimpleConfig skinConfig_{"skinconfig", ""};

private:
    std::string oldCwd_;
};

// What a rendered text shows: the colour of its most opaque pixel (every
// pixel of a blended rendering carries the text colour, ink or not), how
// opaque that pixel is, and how many pixels show any ink.
struct Ink {
    Uint8 r = 0, g = 0, b = 0;
    Uint8 maxAlpha = 0;
    int inkedPixels = 0;
};
Ink ReadInk(SDL_Surface* surface);

}  // namespace qtest
