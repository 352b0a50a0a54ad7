/*
 * Builds the display manager test rig. It has helpers that read and write raw RGB 565 values on
 * 16-bit surfaces, and it writes a skin to disk and binds its images in the skin configuration.
 * Set-up runs in a fixed order: SDL video with a 64 x 48 mode, the skin, the screen surface, then
 * a manager pointed at that screen. Tear-down destroys the manager before freeing the screen it
 * uses, and quits SDL last.
 */
#include "tests/preamp/display/managerrig.h"

#include <unistd.h>

#include "preamp/core/ampsubsystemmanager.h"
#include "tests/support/testimages.h"

namespace qtest {

SDL_Surface* MakeSurface16(int w, int h) {
    // The masks give red 5, green 6 and blue 5 bits, with no alpha channel.
    SDL_Surface* surface = SDL_CreateRGBSurface(SDL_SWSURFACE, w, h, 16, 0xF800, 0x07E0, 0x001F, 0);
    if (surface != nullptr) Fill(surface, 0);
    return surface;
}

Uint16 Pixel(const SDL_Surface* surface, int x, int y) {
    // Rows are found through pitch, which can exceed 2 * w bytes. Neither helper checks bounds, so
    // x and y must lie inside the surface.
    const Uint8* row = static_cast<const Uint8*>(surface->pixels) + y * surface->pitch;
    return reinterpret_cast<const Uint16*>(row)[x];
}

void SetPixel(SDL_Surface* surface, int x, int y, Uint16 value) {
    Uint8* row = static_cast<Uint8*>(surface->pixels) + y * surface->pitch;
    reinterpret_cast<Uint16*>(row)[x] = value;
}

void Fill(SDL_Surface* surface, Uint16 value) {
    for (int y = 0; y < surface->h; ++y)
        for (int x = 0; x < surface->w; ++x) SetPixel(surface, x, y, value);
}

std::vector<Uint16> Row(const SDL_Surface* surface, int y, int x, int count) {
    std::vector<Uint16> row;
    for (int i = 0; i < count; ++i) row.push_back(Pixel(surface, x + i, y));
    return row;
}

void WriteTestSkin(const std::string& skinFolder, Common::SimpleConfig& skinConfig) {
    MakeDirs(skinFolder);
    // Fails if the link cannot be made, for example when the name already exists.
    ASSERT_EQ(symlink("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                      (skinFolder + "AvenirNext-Regular.ttf").c_str()),
              0);
    skinConfig.SetMissingKeyLogging(false);
    const std::string images = skinFolder + "images/memload/";
    MakeDirs(images);
    // Every identifier from 0 to 10 gets a file name, but kMissingImage's file is never written.
    for (int id = 0; id <= 10; ++id) {
        const std::string file = "image" + std::to_string(id) + ".png";
        skinConfig.SetCaseSensitive("anim_id_" + std::to_string(id), file, false);
        if (id != ManagerRig::kMissingImage) WritePng(images + file, 2, 2, 10, 20, 30);
    }
    std::vector<uint8_t> sheet;
    // Each pixel is three bytes, red first. For x = 7, frame 7 / 5 = 1 gives red (1 + 1) * 64 - 1
    // = 127; this 20 x 2 sheet replaces the 2 x 2 image3.png written above.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4 * ManagerRig::kFrameWidth; ++x)
            sheet.insert(sheet.end(),
                         {static_cast<uint8_t>((x / ManagerRig::kFrameWidth + 1) * 64 - 1), 0, 0});
    WritePng(images + "image3.png", 4 * ManagerRig::kFrameWidth, 2, sheet);
}

void ManagerRig::SetUp() {
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    // The manager needs a video mode to exist before it is built.
    ASSERT_NE(SDL_SetVideoMode(64, 48, 16, SDL_SWSURFACE), nullptr) << SDL_GetError();
    ASSERT_NO_FATAL_FAILURE(WriteTestSkin(skinFolder_, skinConfig_));
    screen_ = MakeSurface16(64, 48);
    ASSERT_NE(screen_, nullptr) << SDL_GetError();
    display_ = MakeManager();
}

int ManagerRig::FrameOf(Uint16 pixel) {
    if (pixel == 0) return -1;
    // The top five bits hold red. A red of 127 stored as 15 gives (15 + 1) / 8 - 1 = 1; 63, 191
    // and 255 give frames 0, 2 and 3.
    return ((pixel >> 11) + 1) / 8 - 1;
}

void ManagerRig::TearDown() {
    // The manager holds the screen pointer, so it goes before the surface is freed.
    display_.reset();
    SDL_FreeSurface(screen_);
    SDL_Quit();
}

std::unique_ptr<amp::DisplayManager> ManagerRig::MakeManager(const char* remoteId) {
    // The key is set or erased in the shared main configuration before construction, so each
    // manager sees the value for its own call.
    Common::SimpleConfig& config = *amp::AmpSubsystemManager::Instance()->config;
    if (remoteId != nullptr)
        config.Set("remote_control_id", remoteId, false);
    else
        config.Erase("remote_control_id");
    auto manager = std::make_unique<amp::DisplayManager>(skinFolder_, skinConfig_, config);
    manager->SetDisplayPointers(screen_, nullptr);
    return manager;
}

}  // namespace qtest
