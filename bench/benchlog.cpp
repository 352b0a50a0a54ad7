#include "bench/benchlog.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "common/logger/log.h"

namespace bench {

using qx::logger::Logger;

BenchLog::BenchLog(const char* program, Console console) {
    std::string folder = (std::filesystem::temp_directory_path() / "quellon-bench-log-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) throw std::runtime_error("cannot make the benchmark's log folder");
    folder_ = folder;
    const std::string name = std::filesystem::path(program).filename().string();
    if (console == kErrorsOnly) {
        Logger::setup(name, folder_, 1000000000, Logger::eError, Logger::eDebug, Logger::eWarning, false, "");
        report_ = std::make_unique<std::ostream>(std::cout.rdbuf());
        return;
    }
    // The application's own set-up (SetupLogging).
    Logger::setup(name, folder_, 400000, Logger::eDebug, Logger::eDebug, Logger::eWarning, false, "bench\n");
    std::cout.flush();
    const int report = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (report < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0)
        throw std::runtime_error("cannot send the console to /dev/null");
    close(null);
    reportBuffer_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(report, std::ios::out);
    report_ = std::make_unique<std::ostream>(reportBuffer_.get());
}

BenchLog::~BenchLog() {
    if (report_) report_->flush();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::ostream& BenchLog::Report() { return *report_; }

}  // namespace bench
