// Reads back what this process logged, for tests of code that logs.
//
//   qtest::LogCapture log;                 // before the code under test runs
//   RunTheCode();
//   EXPECT_TRUE(log.Contains("the line it must log"));
//
// Before the first test runs (or at the first capture, whichever is first),
// the logger is set up to write every level into one file in a private
// temporary folder with a size limit of 1e9 bytes, so nothing rotates during
// a test; the console shows info and worse as usual. Each capture sees only
// the file text written since it was made. Forked children (RunInChild)
// inherit the set-up and write to the same file.
// Link `quellon_testlog`. If something logged before the set-up, the logger
// cannot be redirected any more and the capture throws std::logic_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qtest {

struct LogLine {
    std::string level;     // "INFO", "WARN", ...
    std::string function;  // the function named by the statement
    std::string text;
    std::string file = "";  // the source name that the statement's file states (QLOG_SOURCE)
};

class LogCapture {
public:
    LogCapture();
    // The log file's text written since this capture was made.
    std::string Text() const;
    bool Contains(const std::string& text) const;
    // The file lines written since, split into level, function, text and source name.
    std::vector<LogLine> Lines() const;
    std::vector<std::string> Texts() const;
    size_t Count(const std::string& text) const;        // lines whose text is exactly `text`
    size_t Occurrences(const std::string& text) const;  // times `text` appears anywhere
    // Waits until `count` lines with exactly this text were written.
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout, size_t count = 1) const;
    // The log file of this process.
    static std::string LogFile();

private:
    std::uintmax_t start_;
};

}  // namespace qtest
