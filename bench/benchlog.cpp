/*
 * Gives a benchmark a private log folder, removed in the destructor, and sets up the process
 * logger in one of two console modes. In the first mode, errors only reach the console and the
 * report shares std::cout's buffer. In the second, standard output becomes a pipe's write end, a
 * reader thread relays the pipe to /dev/null, and the report writes to a duplicate of the original
 * standard output. The destructor must end the pipe before joining the reader.
 */
#include "bench/benchlog.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "common/launcher/consolerelay.h"
#include "common/logger/log.h"

namespace bench {

namespace {

using qx::logger::Logger;

// The launcher's copy of the application's output, here to /dev/null.
void CopyConsole(int from) {
    // This runs on the reader thread. The read end is closed even when /dev/null cannot be opened.
    const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out >= 0) {
        launcher::RelayConsole(from, out);
        close(out);
    }
    close(from);
}

// Standard output becomes `fd`, which is closed; false when it cannot.
bool PointStdoutAt(int fd) {
    // `fd` is closed whether or not dup2 succeeds, so the caller never owns it afterwards.
    const bool moved = fd >= 0 && dup2(fd, STDOUT_FILENO) >= 0;
    if (fd >= 0) close(fd);
    return moved;
}

}  // namespace

BenchLog::BenchLog(const char* program, Console console) {
    // mkdtemp replaces the XXXXXX in place, inside the string's own buffer.
    std::string folder = (std::filesystem::temp_directory_path() / "quellon-bench-log-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) throw std::runtime_error("cannot make the benchmark's log folder");
    folder_ = folder;
    const std::string name = std::filesystem::path(program).filename().string();
    if (console == kErrorsOnly) {
        Logger::setup(name, folder_, 1000000000, Logger::eError, Logger::eDebug, Logger::eWarning, false, "");
        // No pipe or reader exists in this mode, so the destructor skips the join.
        report_ = std::make_unique<std::ostream>(std::cout.rdbuf());
        return;
    }
    // The application's own set-up (SetupLogging).
    Logger::setup(name, folder_, 400000, Logger::eDebug, Logger::eDebug, Logger::eWarning, false, "bench\n");
    // The flush comes before the redirection, so output still buffered goes to the original
    // standard output.
    std::cout.flush();
    int pipeEnds[2];
    // The original standard output is duplicated before it is replaced, so the report keeps
    // reaching it.
    const int report = dup(STDOUT_FILENO);
    if (report < 0 || pipe2(pipeEnds, O_CLOEXEC) != 0 || !PointStdoutAt(pipeEnds[1]))
        throw std::runtime_error("cannot make the console's pipe");
    consoleReader_ = std::thread(&CopyConsole, pipeEnds[0]);
    // The filebuf takes the duplicated descriptor and closes it when it is destroyed.
    reportBuffer_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(report, std::ios::out);
    report_ = std::make_unique<std::ostream>(reportBuffer_.get());
}

BenchLog::~BenchLog() {
    report_->flush();
    if (consoleReader_.joinable()) {
        // Lines logged from now on go nowhere; the reader sees the pipe's end.
        fflush(stdout);
        // Replacing standard output closes the pipe's last write end, so the join can return. If
        // the replacement fails, the write end stays open, and a join could wait forever, so the
        // thread is detached instead.
        if (PointStdoutAt(open("/dev/null", O_WRONLY | O_CLOEXEC)))
            consoleReader_.join();
        else
            consoleReader_.detach();
    }
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing if the folder cannot be removed.
    std::filesystem::remove_all(folder_, ignored);
}

std::ostream& BenchLog::Report() { return *report_; }

}  // namespace bench
