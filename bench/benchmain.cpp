// main of the benchmarks whose code logs: the log goes to a private folder,
// removed at the end, and the console shows errors only.
#include <benchmark/benchmark.h>

#include "bench/benchlog.h"

int main(int argc, char** argv) {
    bench::BenchLog log(argv[0], bench::BenchLog::kErrorsOnly);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
