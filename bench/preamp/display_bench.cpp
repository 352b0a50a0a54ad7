// One frame of a scrolling text on the unit's 320 x 240 16-bit display: the
// box restored from the background, then the marquee's step (up to two
// blits). And the 180-degree turn of a whole frame for the panel.
#include <benchmark/benchmark.h>
#include <SDL.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/simpleconfig.h"
#include "preamp/display/animscroll.h"
#include "preamp/display/displaymanager.h"
#include "sim/prusim.h"

namespace {

SDL_Surface* Surface16(int w, int h, Uint16 value) {
    SDL_Surface* surface = SDL_CreateRGBSurface(SDL_SWSURFACE, w, h, 16, 0xF800, 0x07E0, 0x001F, 0);
    for (int y = 0; y < h; ++y) {
        Uint16* row = reinterpret_cast<Uint16*>(static_cast<Uint8*>(surface->pixels) + y * surface->pitch);
        for (int x = 0; x < w; ++x) row[x] = static_cast<Uint16>(value + x);
    }
    return surface;
}

// The display manager over a private unit root's PRU RAM.
class Rig {
public:
    Rig() : root(MakeRoot()), pru(root), display("skins/8416/", skinConfig, mainConfig) {
        screen = Surface16(320, 240, 0);
        background = Surface16(320, 240, 0x1000);
        display.SetDisplayPointers(screen, background);
    }
    ~Rig() {
        SDL_FreeSurface(screen);
        SDL_FreeSurface(background);
        std::filesystem::remove_all(root);
    }

    std::string root;
    qsim::SimulatedPru pru;
    Common::SimpleConfig skinConfig{"skinconfig", ""};
    Common::SimpleConfig mainConfig{"config", ""};
    amp::DisplayManager display;
    SDL_Surface* screen = nullptr;
    SDL_Surface* background = nullptr;

private:
    static std::string MakeRoot() {
        char tmpl[] = "/tmp/quellon-bench-XXXXXX";
        std::string path = mkdtemp(tmpl);
        setenv("AMP_ROOT", path.c_str(), 1);
        return path;
    }
};

void BM_ScrollingTextFrame(benchmark::State& state) {
    Rig rig;
    SDL_Surface* text = Surface16(600, 24, 0x2000);  // a rendered line longer than its box
    const SDL_Rect box = {10, 100, 300, 24};
    amp::sdl::AnimScroll scroll(amp::DisplayManager::kScrollingTextId, rig.display, text, box, true, 1.0, 0);
    for (auto _ : state) {
        rig.display.FillBackground(box.x, box.y, box.w, box.h);
        scroll.Draw();
        benchmark::ClobberMemory();
    }
    SDL_FreeSurface(text);
}
BENCHMARK(BM_ScrollingTextFrame);

void BM_RotateFrame(benchmark::State& state) {
    Rig rig;
    SDL_Surface* panel = Surface16(320, 240, 0);
    for (auto _ : state) {
        rig.display.Rotate(rig.screen, panel);
        benchmark::ClobberMemory();
    }
    SDL_FreeSurface(panel);
}
BENCHMARK(BM_RotateFrame);

}  // namespace
