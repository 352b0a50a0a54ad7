// Cost of one LuaRunner::call of an empty script function: the Lua thread
// pays it for every PreampMain.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "preamp/lua/luarunner.h"

static void BM_CallEmptyFunction(benchmark::State& state) {
    char dir[] = "/tmp/luarunner-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string path = std::string(dir) + "/script.lua";
    if (FILE* file = std::fopen(path.c_str(), "w")) {
        std::fputs("function PreampMain() end\n", file);
        std::fclose(file);
    }
    {
        LuaRunner runner(path, false, false);
        for (auto _ : state) benchmark::DoNotOptimize(runner.call("PreampMain"));
    }
    unlink(path.c_str());
    rmdir(dir);
}
BENCHMARK(BM_CallEmptyFunction);

BENCHMARK_MAIN();
