// Cost of one setting change on the caller's thread: computing the eight
// slow-SPI words and handing them to the writer thread (the mailbox traffic
// runs on the writer and is not measured).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "preamp/control/pru.h"
#include "sim/prusim.h"

namespace {

SlowSpiSettings Settings(int master) {
    SlowSpiSettings s;
    s.master_volume = master;
    s.input.index = 2;
    s.input.trim = -15;
    s.balance = 40;
    s.blend = 3;
    return s;
}

void BM_CalculateSlowSpiWords(benchmark::State& state) {
    int master = 0;
    for (auto _ : state) {
        master = master <= -1000 ? 0 : master - 5;
        benchmark::DoNotOptimize(CalculateSlowSpiWords(Settings(master)));
    }
}
BENCHMARK(BM_CalculateSlowSpiWords);

// A change whose words the writer has already sent: the writer's passes only
// compare, so the hand-over is measured without waits for the PRU.
void BM_SettingChangeToHandOver(benchmark::State& state) {
    char tmpl[] = "/tmp/quellon-bench-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    setenv("AMP_ROOT", root.c_str(), 1);
    {
        qsim::SimulatedPru sim(root);
        sim.Start();
        PruInterface pru;
        const SlowSpiSettings settings = Settings(-200);
        pru.HandOverSlowSpi(CalculateSlowSpiWords(settings), true);
        // GetSlowSpi takes the writer's lock: it returns once the first pass is done.
        sim.WaitForWrites(4, std::chrono::seconds(5));
        unsigned left = 0, right = 0;
        pru.GetSlowSpi(SLOW_SPI_OUTPUT_3, left, right);
        for (auto _ : state) pru.HandOverSlowSpi(CalculateSlowSpiWords(settings), false);
    }
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_SettingChangeToHandOver)->UseRealTime();

}  // namespace
