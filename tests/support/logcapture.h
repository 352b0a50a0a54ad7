// Reads back what this process logged, for tests of code that logs.
//
//   qtest::LogCapture log;                 // before the code under test runs
//   RunTheCode();
//   EXPECT_TRUE(log.Contains("the line it must log"));
//
// The first capture in a process sets the logger up, before anything else
// logs, to write every level into one file in a private temporary folder
// (removed at exit) with a size limit of 1e9 bytes, so nothing rotates during
// a test; the console shows info and worse as usual. Each capture sees only
// the file text written since it was made. Forked children (RunInChild)
// inherit the set-up and write to the same file.
// Link `quellon_testlog`. If something logged before the first capture, the
// logger cannot be redirected any more and the capture throws
// std::logic_error: make the capture first.
#pragma once

#include <cstdint>
#include <string>

namespace qtest {

class LogCapture {
public:
    LogCapture();
    // The log file's text written since this capture was made.
    std::string Text() const;
    bool Contains(const std::string& text) const;
    // The log file of this process.
    static std::string LogFile();

private:
    std::uintmax_t start_;
};

}  // namespace qtest
