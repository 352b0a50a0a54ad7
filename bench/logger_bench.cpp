// Log lines per second against the raw loops that bound them: one write(2)
// per line, and fwrite plus fflush per line (a synchronous file sink that
// flushes every line), of the same bytes, into the same folder, in the same
// run; and against spdlog's synchronous rotating file sink flushing every
// line, with a pattern that makes a line of the same form and length. Also
// the cost of a statement that no sink takes, in both.
//
// Set-up: console threshold warning, file threshold info, queue threshold
// error: an info statement reaches the file alone, a warning file and
// console, a debug statement nothing. The console goes to /dev/null.
//
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// on a shared machine: the ratios at the end are taken from the medians.
#include <benchmark/benchmark.h>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "common/logger/log.h"

QLOG_SOURCE("logger_bench.cpp");

using qx::logger::Logger;

namespace {

std::string benchDir;
std::string sampleLine;  // a file line as the logger writes it, line end included

// Both logger files and raw files stay below this, like a rotation would keep them.
constexpr off_t kRawFileLimit = 10000000;

}  // namespace

static void BM_FileOnly(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) QLOG_INFO << "file line " << ++i << " value " << 3.25 << " text of a typical length";
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileOnly)->Threads(1)->Threads(4)->UseRealTime();

static void BM_FileAndConsole(benchmark::State& state) {
    int i = 0;
    for (auto _ : state)
        QLOG_WARN << "both sinks " << ++i << " value " << 3.25 << " text of a typical length";
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileAndConsole)->UseRealTime();

// Below every threshold: costs only the test of the level.
static void BM_Filtered(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) QLOG_DEBUG << "filtered " << ++i << " value " << 3.25 << " text of a typical length";
    benchmark::DoNotOptimize(i);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Filtered)->UseRealTime();

// One write(2) of the sample line per line, to a file opened for appending.
static void BM_RawWrite(benchmark::State& state) {
    static int fd = -1;
    if (state.thread_index() == 0)
        fd = open((benchDir + "/raw-write.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0644);
    off_t written = 0;
    for (auto _ : state) {
        if (write(fd, sampleLine.data(), sampleLine.size()) != static_cast<ssize_t>(sampleLine.size()))
            state.SkipWithError("write failed");
        written += static_cast<off_t>(sampleLine.size());
        if (state.thread_index() == 0 && written >= kRawFileLimit / state.threads()) {
            written = 0;
            if (ftruncate(fd, 0) != 0) state.SkipWithError("ftruncate failed");
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) close(fd);
}
BENCHMARK(BM_RawWrite)->Threads(1)->Threads(4)->UseRealTime();

// fwrite and fflush of the sample line per line, on one shared stream.
static void BM_RawFwriteFlush(benchmark::State& state) {
    static FILE* file = nullptr;
    if (state.thread_index() == 0) file = fopen((benchDir + "/raw-fwrite.log").c_str(), "w");
    off_t written = 0;
    for (auto _ : state) {
        fwrite(sampleLine.data(), 1, sampleLine.size(), file);
        fflush(file);
        written += static_cast<off_t>(sampleLine.size());
        if (state.thread_index() == 0 && written >= kRawFileLimit / state.threads()) {
            written = 0;
            flockfile(file);
            if (ftruncate(fileno(file), 0) != 0 || fseek(file, 0, SEEK_SET) != 0)
                state.SkipWithError("truncate failed");
            funlockfile(file);
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) fclose(file);
}
BENCHMARK(BM_RawFwriteFlush)->Threads(1)->Threads(4)->UseRealTime();

// spdlog, synchronous, flushing every line, rotating at the logger's size
// with one older file kept, as the logger is set up below.
static std::shared_ptr<spdlog::logger> spdlogLogger;

static void BM_Spdlog(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) spdlogLogger->info("file line {} value {} text of a typical length", ++i, 3.25);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Spdlog)->Threads(1)->Threads(4)->UseRealTime();

static void BM_SpdlogFiltered(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) spdlogLogger->debug("filtered {} value {} text of a typical length", ++i, 3.25);
    benchmark::DoNotOptimize(i);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogFiltered)->UseRealTime();

namespace {

// The console report, and the ratios of the logger to the raw loops at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            // Medians win over single runs when there are repetitions.
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            auto rate = run.counters.find("items_per_second");
            Figure& f = figures_[run.run_name.function_name + "/threads:" + std::to_string(run.threads)];
            if (f.median && !median) continue;
            f = {rate == run.counters.end() ? 0.0 : double(rate->second), run.GetAdjustedRealTime(), median};
        }
    }

    void PrintRatios(std::ostream& out) const {
        out << "\nlines per second as ratios to the raw write(2) loop, same run:\n";
        for (const char* threads : {"/threads:1", "/threads:4"}) {
            const double raw = Find("BM_RawWrite" + std::string(threads)).rate;
            auto ratio = [raw](double rate) { return raw > 0 ? rate / raw : 0.0; };
            const double logger = Find("BM_FileOnly" + std::string(threads)).rate;
            const double fflushed = Find("BM_RawFwriteFlush" + std::string(threads)).rate;
            const double spdlog = Find("BM_Spdlog" + std::string(threads)).rate;
            char line[300];
            snprintf(line, sizeof line,
                     "  %s: write(2) %.0f/s; logger %.2fx, fwrite+fflush %.2fx, spdlog %.2fx; "
                     "logger / spdlog %.2fx\n",
                     threads + 1, raw, ratio(logger), ratio(fflushed), ratio(spdlog),
                     spdlog > 0 ? logger / spdlog : 0.0);
            out << line;
            // The same as cost: the time one line takes out of the run's throughput.
            auto ns = [](double rate) { return rate > 0 ? 1e9 / rate : 0.0; };
            snprintf(line, sizeof line, "  %s: a line costs %.0f ns by write(2), %.0f ns by the logger: %.2fx the floor\n",
                     threads + 1, ns(raw), ns(logger), logger > 0 ? raw / logger : 0.0);
            out << line;
        }
        char line[100];
        snprintf(line, sizeof line, "  filtered statement: logger %.1f ns, spdlog %.1f ns\n",
                 Find("BM_Filtered/threads:1").ns, Find("BM_SpdlogFiltered/threads:1").ns);
        out << line;
    }

private:
    struct Figure {
        double rate = 0.0;  // items per second
        double ns = 0.0;    // real time per iteration
        bool median = false;
    };

    // By function name and thread count: "BM_RawWrite/threads:4".
    Figure Find(const std::string& key) const {
        auto it = figures_.find(key);
        return it == figures_.end() ? Figure() : it->second;
    }

    std::map<std::string, Figure> figures_;
};

// A file line of the benchmark's own, read back from the log file.
std::string SampleLine() {
    QLOG_INFO << "file line " << 1000000 << " value " << 3.25 << " text of a typical length";
    std::ifstream in(Logger::getLogger()->getLogFilename(0));
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last + "\n";
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    benchDir = (std::filesystem::temp_directory_path() / "logger-bench-XXXXXX").string();
    if (!mkdtemp(benchDir.data())) return 1;
    // Rotation is part of the cost; two 10 MB files bound the disk used.
    Logger::setup("bench", benchDir, 10000000, Logger::eWarning, Logger::eInfo, Logger::eError, false,
                  "bench\n");
    Logger::setMaxLogFileCount(2);
    sampleLine = SampleLine();
    spdlogLogger = spdlog::rotating_logger_mt("bench", benchDir + "/spdlog.log", 10000000, 1);
    // The logger's own line form: "<local time>:<LEVEL>:<file>[<line>]:<function>():<text>".
    spdlogLogger->set_pattern("%Y-%m-%dT%H:%M:%S.%f:INFO:logger_bench.cpp[47]:BM_FileOnly():%v");
    spdlogLogger->set_level(spdlog::level::info);
    spdlogLogger->flush_on(spdlog::level::info);

    // The console sink writes to standard output; the report goes to the
    // original one.
    std::cout.flush();
    int report_fd = dup(STDOUT_FILENO);
    int null_fd = open("/dev/null", O_WRONLY);
    if (report_fd < 0 || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) return 1;
    close(null_fd);
    __gnu_cxx::stdio_filebuf<char> report_buf(report_fd, std::ios::out);
    std::ostream report(&report_buf);
    RatioReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.PrintRatios(report);
    report.flush();

    Logger::killLogger();
    spdlogLogger.reset();
    spdlog::shutdown();
    std::error_code ec;
    std::filesystem::remove_all(benchDir, ec);
    return 0;
}
