/*
 * Provides the display tests' fixture and pixel reader. SetUp starts SDL video in a 64x48, 32-bit
 * software mode, saves the working directory and switches into the fixture's temporary one, then
 * links the system DejaVu fonts under the skin's font names. TearDown returns to the saved
 * directory before SDL_Quit. ReadInk scans a surface for its most opaque pixel's colour and counts
 * pixels with nonzero alpha.
 */
#include "tests/preamp/display/displayrig.h"

#include <unistd.h>

#include <climits>

namespace qtest {

void DisplayRig::SetUp() {
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    screen_ = SDL_SetVideoMode(64, 48, 32, SDL_SWSURFACE);
    ASSERT_NE(screen_, nullptr) << SDL_GetError();
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Saved before chdir so TearDown can return here. If an assertion ended SetUp earlier, it
    // stays empty, and TearDown checks for that.
    oldCwd_ = cwd;
    ASSERT_EQ(chdir(work_.path().c_str()), 0);
    MakeDirs(kSkinFolder);
    ASSERT_EQ(symlink(kDejaVuSans, kRegularFont), 0);
    ASSERT_EQ(symlink(kDejaVuSansBold, kBoldFont), 0);
    skinConfig_.SetMissingKeyLogging(false);
}

void DisplayRig::TearDown() {
    if (!oldCwd_.empty()) {
        EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
    }
    SDL_Quit();
}

Ink ReadInk(SDL_Surface* surface) {
    Ink ink;
    bool first = true;
    SDL_LockSurface(surface);
    for (int y = 0; y < surface->h; ++y) {
        for (int x = 0; x < surface->w; ++x) {
            // Rendered text is always converted to 32 bits per pixel here.
            const Uint8* row = static_cast<const Uint8*>(surface->pixels) + y * surface->pitch;
            Uint32 pixel = reinterpret_cast<const Uint32*>(row)[x];
            Uint8 r, g, b, a;
            SDL_GetRGBA(pixel, surface->format, &r, &g, &b, &a);
            if (a > 0) ++ink.inkedPixels;
            // The strict > keeps the first pixel among equally opaque ones. A fully transparent
            // surface therefore reports its top-left pixel's colour with maxAlpha 0.
            if (first || a > ink.maxAlpha) {
                ink.r = r;
                ink.g = g;
                ink.b = b;
                ink.maxAlpha = a;
                first = false;
            }
        }
    }
    SDL_UnlockSurface(surface);
    return ink;
}

}  // namespace qtest
