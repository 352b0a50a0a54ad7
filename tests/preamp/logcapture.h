// The test process's log, read back from its log file. The logger is set up
// once per test program (a global test environment) into a private folder;
// a LogCapture sees the lines written after it was made.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qtest {

struct LogLine {
    std::string level;     // "INFO", "WARN", ...
    std::string function;  // the function named by the statement
    std::string text;
};

class LogCapture {
public:
    LogCapture();

    std::vector<LogLine> Lines() const;
    std::vector<std::string> Texts() const;
    size_t Count(const std::string& text) const;  // lines whose text is exactly `text`
    bool Contains(const std::string& text) const { return Count(text) > 0; }
    // Waits until `count` lines with exactly this text were written.
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout, size_t count = 1) const;

private:
    long start_;
};

}  // namespace qtest
