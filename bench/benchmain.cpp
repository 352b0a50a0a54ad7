// main of the benchmarks whose code logs: the log goes to a private folder,
// removed at the end, and the console shows errors only.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/logger/log.h"

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/quellon-bench-log-XXXXXX";
    const std::string logDir = mkdtemp(tmpl);
    const std::string program = std::filesystem::path(argv[0]).filename().string();
    qx::logger::Logger::setup(program, logDir, 1000000000, qx::logger::Logger::eError, qx::logger::Logger::eDebug,
                              qx::logger::Logger::eWarning, false, "");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(logDir);
    return 0;
}
