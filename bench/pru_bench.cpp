// Cost of one setting change on the caller's thread: computing the eight
// slow-SPI words and handing them to the writer thread (the mailbox traffic
// runs on the writer and is not measured).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// A private unit root for the simulated PRU's RAM, where the tests keep theirs.
std::string MakeRoot() {
    std::string root = (std::filesystem::temp_directory_path() / "quellon-bench-XXXXXX").string();
    if (mkdtemp(root.data()) == nullptr) throw std::runtime_error("cannot create " + root);
    return root;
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
    const std::string root = MakeRoot();
    setenv("AMP_ROOT", root.c_str(), 1);
    {
        qsim::SimulatedPru sim(root);
        sim.Start();
        PruInterface pru;
        const SlowSpiSettings settings = Settings(-200);
        pru.HandOverSlowSpi(CalculateSlowSpiWords(settings), true);
        // GetSlowSpi waits for a pass in progress: it returns once the first is done.
        sim.WaitForWrites(4, std::chrono::seconds(5));
        unsigned left = 0, right = 0;
        pru.GetSlowSpi(SLOW_SPI_OUTPUT_3, left, right);
        for (auto _ : state) pru.HandOverSlowSpi(CalculateSlowSpiWords(settings), false);
    }
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_SettingChangeToHandOver)->UseRealTime();

// Until the writer has answered every hand-over: the PRU has acknowledged the
// last of `writes` requests and the writer is back waiting for the next one.
void WaitUntilWriterIdle(qsim::SimulatedPru& sim, PruInterface& pru, size_t writes) {
    sim.WaitForWrites(writes, std::chrono::seconds(5));
    while (sim.Ack() != sim.Sequence()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    unsigned left = 0, right = 0;
    pru.GetSlowSpi(SLOW_SPI_OUTPUT_1, left, right);             // waits for a pass in progress
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // room for a pass that only compares
}

double MedianMicroseconds(std::vector<std::chrono::steady_clock::duration> samples) {
    std::sort(samples.begin(), samples.end());
    return std::chrono::duration<double, std::micro>(samples[samples.size() / 2]).count();
}

// The same setting change handed over with the writer idle and with the
// writer in a pass that waits for the PRU's acknowledgement, one of each per
// iteration so that both see the same load. The hand-over must not wait for
// the pass. Counters: the median time of one hand-over in each case
// (idle_us, busy_us) and their ratio (busy/idle).
void BM_HandOverIdleAndBusyWriter(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const std::string root = MakeRoot();
    setenv("AMP_ROOT", root.c_str(), 1);
    std::vector<Clock::duration> idle, busy;
    {
        qsim::SimulatedPru sim(root);
        sim.Start();
        PruInterface pru;
        int master = -200;
        pru.HandOverSlowSpi(CalculateSlowSpiWords(Settings(master)), true);
        WaitUntilWriterIdle(sim, pru, kSlowSpiRegisters);
        for (auto _ : state) {
            // Idle: the words last sent; the writer's pass only compares.
            auto start = Clock::now();
            pru.HandOverSlowSpi(CalculateSlowSpiWords(Settings(master)), false);
            idle.push_back(Clock::now() - start);
            WaitUntilWriterIdle(sim, pru, 0);

            // Busy: new words, and a PRU that answers each request after
            // 50 ms; once the first request is stored the writer polls.
            master = master == -200 ? -300 : -200;
            sim.ClearWrites();
            sim.SetAckDelay(std::chrono::milliseconds(50));
            pru.HandOverSlowSpi(CalculateSlowSpiWords(Settings(master)), false);
            sim.WaitForWrites(1, std::chrono::seconds(5));
            start = Clock::now();
            pru.HandOverSlowSpi(CalculateSlowSpiWords(Settings(master)), false);
            busy.push_back(Clock::now() - start);
            sim.SetAckDelay(std::chrono::milliseconds(0));
            WaitUntilWriterIdle(sim, pru, 0);

            state.SetIterationTime(std::chrono::duration<double>(idle.back() + busy.back()).count());
        }
    }
    std::filesystem::remove_all(root);
    const double idleUs = MedianMicroseconds(idle), busyUs = MedianMicroseconds(busy);
    state.counters["idle_us"] = idleUs;
    state.counters["busy_us"] = busyUs;
    state.counters["busy/idle"] = busyUs / idleUs;
}
BENCHMARK(BM_HandOverIdleAndBusyWriter)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

}  // namespace
