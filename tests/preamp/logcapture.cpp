/*
 * Reads the test program's log file back for assertions. A global gtest environment sets the
 * logger up in a temporary folder before any test runs. Each LogCapture records the file's size
 * when it is made, so its queries parse only what was written afterwards. Lines, Texts, Count and
 * WaitFor reread and reparse the file from that offset on every call.
 */
#include "logcapture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "logger/log.h"
#include "testsupport.h"

namespace qtest {

namespace {

std::unique_ptr<TempDir> logDir;

// Dereferences logDir, so no capture may be made or read before the environment's SetUp has run.
std::string LogFile() { return logDir->path() + "/corvina-test.log"; }

// Sets the logger up before any test logs: set-up is refused after first use.
class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        logDir = std::make_unique<TempDir>();
        qx::logger::Logger::setup("corvina-test", logDir->path(), 1000000000, qx::logger::Logger::eDebug,
                                  qx::logger::Logger::eDebug, qx::logger::Logger::eWarning, false, "");
        // Fetched once here, straight after set-up, before any test can log.
        qx::logger::Logger::getLogger();
    }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

long FileSize() {
    std::ifstream in(LogFile(), std::ios::binary | std::ios::ate);
    // A missing file counts as empty, so a capture made before anything was logged starts at
    // offset 0.
    return in ? static_cast<long>(in.tellg()) : 0;
}

}  // namespace

LogCapture::LogCapture() : start_(FileSize()) {}

std::vector<LogLine> LogCapture::Lines() const {
    // "<time>:<LEVEL>:<file>[<line>]:<function>():<text>"
    std::ifstream in(LogFile(), std::ios::binary);
    in.seekg(start_);
    std::vector<LogLine> lines;
    std::string line;
    while (std::getline(in, line)) {
        size_t open = line.find('[');
        size_t close = line.find("]:", open);
        size_t call = line.find("():", close);
        // Lines without the "[", "]:" and "():" marks are skipped, such as the continuation lines
        // of a message that spans several lines.
        if (open == std::string::npos || close == std::string::npos || call == std::string::npos) continue;
        size_t fileStart = line.rfind(':', open);
        // For "t1:t2:INFO:a.cpp[7]:F():hi", fileStart is the colon before "a.cpp" and levelStart
        // the one before "INFO", giving level INFO, function F and text hi.
        size_t levelStart = fileStart == std::string::npos ? std::string::npos : line.rfind(':', fileStart - 1);
        if (levelStart == std::string::npos) continue;
        lines.push_back({line.substr(levelStart + 1, fileStart - levelStart - 1),
                         line.substr(close + 2, call - close - 2), line.substr(call + 3)});
    }
    return lines;
}

std::vector<std::string> LogCapture::Texts() const {
    std::vector<std::string> texts;
    for (const auto& l : Lines()) texts.push_back(l.text);
    return texts;
}

size_t LogCapture::Count(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : Lines())
        if (l.text == text) ++n;
    return n;
}

bool LogCapture::WaitFor(const std::string& text, std::chrono::milliseconds timeout, size_t count) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (Count(text) < count) {
        if (std::chrono::steady_clock::now() >= end) return false;
        // Polls every 5 ms; a count of 0 returns true at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace qtest
