// Fixture of the display manager tests: a private unit root whose
// dev/mem holds the PRU shared RAM (a simulated PRU maps the same file) and
// whose skin folder has Debian's DejaVu Sans as its regular font and a
// picture for every skin image identifier but one, a video mode on SDL's
// dummy driver, and 16-bit surfaces whose raw pixel values the tests read
// back.
#pragma once

#include <gtest/gtest.h>
#include <SDL.h>

#include <memory>

#include "common/simpleconfig.h"
#include "preamp/display/displaymanager.h"
#include "sim/prusim.h"
#include "tests/support/testsupport.h"

namespace qtest {

// A software surface of 16 bits per pixel (RGB 565), cleared to 0. Blits
// between two of them copy the raw values.
SDL_Surface* MakeSurface16(int w, int h);
Uint16 Pixel(const SDL_Surface* surface, int x, int y);
void SetPixel(SDL_Surface* surface, int x, int y, Uint16 value);
void Fill(SDL_Surface* surface, Uint16 value);
// The pixels of row y from x on, `count` of them.
std::vector<Uint16> Row(const SDL_Surface* surface, int y, int x, int count);

// Writes the rig's skin into `skinFolder` (which ends in '/') and binds its
// images in `skinConfig`: Debian's DejaVu Sans as the regular font, a 2 x 2
// picture for every image identifier but kMissingImage, and the sprite sheet.
void WriteTestSkin(const std::string& skinFolder, Common::SimpleConfig& skinConfig);

class ManagerRig : public ::testing::Test {
public:
    // PRU RAM word offsets the display manager uses.
    static constexpr size_t kRemoteCode = 0x10;
    static constexpr size_t kRemoteCounter = 0x34;
    // Skin image 3 is a sprite sheet of four frames, 5 x 2 pixels each, in
    // red, frame f with red (f + 1) * 64 - 1. Image 9 names a file that is
    // not there.
    static constexpr amp::AnimID kSpriteSheet = static_cast<amp::AnimID>(3);
    static constexpr amp::AnimID kMissingImage = static_cast<amp::AnimID>(9);
    static constexpr int kFrameWidth = 5;
    // The frame whose red a 16-bit pixel shows, -1 for none.
    static int FrameOf(Uint16 pixel);

protected:
    void SetUp() override;
    void TearDown() override;

    // A display manager on the rig's unit root, with "remote_control_id"
    // set to `remoteId` in the main configuration (or no such key).
    std::unique_ptr<amp::DisplayManager> MakeManager(const char* remoteId = "7");
    // The manager's display surface: 64 x 48, 16-bit.
    SDL_Surface* screen() const { return screen_; }
    amp::DisplayManager& display() { return *display_; }

    TempDir root_;
    ScopedEnv ampRoot_{"AMP_ROOT", root_.path().c_str()};
    std::string skinFolder_ = root_ / "skins/8416/";
    qsim::SimulatedPru pru_{root_.path()};
    Common::SimpleConfig skinConfig_{"skinconfig", ""};
    std::unique_ptr<amp::DisplayManager> display_;

private:
    SDL_Surface* screen_ = nullptr;
};

// Frees a surface at scope end.
struct SurfaceDeleter {
    void operator()(SDL_Surface* surface) const { SDL_FreeSurface(surface); }
};
using SurfacePtr = std::unique_ptr<SDL_Surface, SurfaceDeleter>;

}  // namespace qtest
