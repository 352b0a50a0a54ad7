// The log of a benchmark whose code logs: a private folder for its files,
// removed with the object, and a console as the benchmark chooses.
#pragma once

#include <ext/stdio_filebuf.h>

#include <memory>
#include <ostream>
#include <string>
#include <thread>

namespace bench {

class BenchLog {
public:
    enum Console {
        // The console shows errors only; the file takes every line.
        kErrorsOnly,
        // Console and file take every line, as the application sets the log
        // up, and the console is a pipe that the launcher's relay copies on
        // (here to /dev/null), as on the unit.
        kAsTheApplication,
    };
    // Sets the process's logger up; once per process.
    BenchLog(const char* program, Console console);
    // Ends the console's pipe and its reader.
    ~BenchLog();
    BenchLog(const BenchLog&) = delete;
    BenchLog& operator=(const BenchLog&) = delete;

    // Where the benchmark's report goes: the standard output that the
    // benchmark was started with.
    std::ostream& Report();

private:
    std::string folder_;
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> reportBuffer_;  // with kAsTheApplication
    std::unique_ptr<std::ostream> report_;
    std::thread consoleReader_;  // with kAsTheApplication
};

}  // namespace bench
