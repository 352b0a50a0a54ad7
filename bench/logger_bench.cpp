// Log lines per second: into the file alone, and into file and console
// (the console sent to /dev/null). The logger is set up once per process:
// console threshold info, file threshold debug, so a debug statement reaches
// the file alone and an info statement both sinks.
#include <benchmark/benchmark.h>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "common/logger/log.h"

QLOG_SOURCE("logger_bench.cpp");

using qx::logger::Logger;

static void BM_FileOnly(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) QLOG_DEBUG << "file line " << ++i << " value " << 3.25 << " text of a typical length";
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileOnly);

static void BM_FileAndConsole(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) QLOG_INFO << "both sinks " << ++i << " value " << 3.25 << " text of a typical length";
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileAndConsole);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    std::string dir = (std::filesystem::temp_directory_path() / "logger-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) return 1;
    // Rotation is part of the cost; two 10 MB files bound the disk used.
    Logger::setup("bench", dir, 10000000, Logger::eInfo, Logger::eDebug, Logger::eWarning, false, "bench\n");
    Logger::setMaxLogFileCount(2);

    // The console sink writes to standard output; the report goes to the
    // original one.
    std::cout.flush();
    int report_fd = dup(STDOUT_FILENO);
    int null_fd = open("/dev/null", O_WRONLY);
    if (report_fd < 0 || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) return 1;
    close(null_fd);
    __gnu_cxx::stdio_filebuf<char> report_buf(report_fd, std::ios::out);
    std::ostream report(&report_buf);
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    report.flush();

    Logger::killLogger();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
