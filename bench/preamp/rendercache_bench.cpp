// A render-cache hit against a fresh rendering of the same text, and the
// hit's cost and the cache's size after range(0) distinct texts: the look-up
// goes through an index, and past its bound the cache lets the least
// recently used texts go.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "common/simpleconfig.h"
#include "preamp/display/fontmanager.h"
#include "preamp/display/rendercache.h"

namespace {

// A track-list line as the grown caches hold them.
const char* const kText = "Track 00042";
const amp::sdl::FontID kFont = static_cast<amp::sdl::FontID>(1);

// SDL's dummy video mode and a working folder with the skin's regular font
// (Debian's DejaVu Sans under the skin's name), for the whole run.
class Stage {
public:
    bool Open() {
        setenv("SDL_VIDEODRIVER", "dummy", 0);
        if (SDL_Init(SDL_INIT_VIDEO) != 0 || !SDL_SetVideoMode(64, 48, 32, SDL_SWSURFACE)) return false;
        const char* tmp = std::getenv("TMPDIR");
        dir_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/rendercache-bench-XXXXXX";
        if (!mkdtemp(&dir_[0]) || chdir(dir_.c_str()) != 0) return false;
        if (mkdir("skins", 0755) != 0 || mkdir("skins/8416", 0755) != 0) return false;
        if (symlink("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "skins/8416/AvenirNext-Regular.ttf") != 0)
            return false;
        skinConfig_.SetMissingKeyLogging(false);
        fonts_ = std::make_unique<amp::sdl::FontManager>("skins/8416/", skinConfig_);
        return true;
    }
    void Close() {
        grown_.clear();
        fonts_.reset();
        unlink("skins/8416/AvenirNext-Regular.ttf");
        rmdir("skins/8416");
        rmdir("skins");
        if (chdir("/") == 0) rmdir(dir_.c_str());
        SDL_Quit();
    }
    amp::sdl::FontManager& fonts() { return *fonts_; }

    static std::string Line(int n) {
        char line[24];
        std::snprintf(line, sizeof line, "Track %05d", n);
        return line;
    }

    // A cache asked for Line(0) to Line(entries - 1), made once per size:
    // filling a large one takes longer than measuring it.
    amp::sdl::RenderCache& GrownCache(int entries) {
        std::unique_ptr<amp::sdl::RenderCache>& cache = grown_[entries];
        if (!cache) {
            cache = std::make_unique<amp::sdl::RenderCache>(*fonts_);
            for (int i = 0; i < entries; ++i) cache->RenderText(kFont, Line(i));
        }
        return *cache;
    }

private:
    std::map<int, std::unique_ptr<amp::sdl::RenderCache>> grown_;
    std::string dir_;
    Common::SimpleConfig skinConfig_{"skinconfig", ""};
    std::unique_ptr<amp::sdl::FontManager> fonts_;
};

Stage* stage = nullptr;

void BM_FreshRender(benchmark::State& state) {
    for (auto _ : state) {
        SDL_Surface* surface = stage->fonts().RenderText(kFont, kText, amp::sdl::kNoColorOverride);
        benchmark::DoNotOptimize(surface);
        SDL_FreeSurface(surface);
    }
}
BENCHMARK(BM_FreshRender);

// The cache was asked for range(0) texts of the same font and length; the
// one asked for was added last, in the last slot filled. The counters are
// what the cache holds then.
void BM_CacheHit(benchmark::State& state) {
    const int entries = static_cast<int>(state.range(0));
    amp::sdl::RenderCache& cache = stage->GrownCache(entries);
    const std::string text = Stage::Line(entries - 1);
    for (auto _ : state) benchmark::DoNotOptimize(cache.RenderText(kFont, text));
    state.counters["held_texts"] = static_cast<double>(cache.Entries());
    state.counters["held_bytes"] = static_cast<double>(cache.Bytes());
}
BENCHMARK(BM_CacheHit)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Stage s;
    if (!s.Open()) {
        std::fprintf(stderr, "rendercache_bench: cannot open SDL or the font folder\n");
        s.Close();
        return 1;
    }
    stage = &s;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    s.Close();
    return 0;
}
