/*
 * Routes the process's logger into a file in a temporary folder. The set-up is done once, either
 * by the gtest environment before the first test or by the first capture, and each LogCapture then
 * reads the file from the byte offset it had when made. Lines splits each line into level,
 * function, text and source file by finding the '[', ']:' and '():' markers. At exit, only the
 * process that made the folder points the logger back at the console and deletes it.
 */
#include "tests/support/logcapture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/logger/log.h"
#include "tests/support/testsupport.h"

namespace qtest {

namespace {

using qx::logger::Logger;

// Never destroyed: a child that ends through exit() runs static destructors,
// and must not remove the folder from under its parent.
TempDir* logDir = nullptr;
// Compared with getpid() at exit, so forked children, which inherit the atexit registration, leave
// the folder alone.
pid_t ownerPid = 0;

// Destructors of static objects still log after this, and a logger that
// writes a file would remake the folder: their lines go to the console only.
void RemoveLogDirInOwner() {
    if (getpid() != ownerPid) return;
    Logger::killLogger();
    Logger::setup("test", "", 1000000000, Logger::eInfo, Logger::eNone, Logger::eNone, false, "");
    // Deleted only after the logger has been set up again without this folder.
    delete logDir;
}

// Made once per process; the set-up can only happen before the first log.
const std::string& SetUpOnce() {
    // A function-local static initialises once even when threads race, so concurrent first
    // captures share one set-up.
    static const std::string file = [] {
        logDir = new TempDir;
        ownerPid = getpid();
        std::atexit(RemoveLogDirInOwner);
        Logger::setup("test", logDir->path(), 1000000000, Logger::eInfo, Logger::eDebug, Logger::eWarning,
                      false, "");
        std::string name = Logger::getLogger()->getLogFilename(0);
        // A file name other than test.log in the new folder means the set-up did not take effect,
        // and captures would read the wrong file.
        if (name != *logDir / "test.log")
            throw std::logic_error("LogCapture: the logger was in use before the first capture; log file is " + name);
        return name;
    }();
    return file;
}

class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override { SetUpOnce(); }
};

// Registered during static initialisation, so gtest calls SetUp before any test or fixture can
// log.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

std::uintmax_t SizeOf(const std::string& path) {
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(path, ec);
    // A file that does not exist yet, before the first log line, reads as size 0, so the capture
    // starts at the beginning.
    return ec ? 0 : size;
}

}  // namespace

LogCapture::LogCapture() : start_(SizeOf(SetUpOnce())) {}

std::string LogCapture::LogFile() { return SetUpOnce(); }

std::string LogCapture::Text() const {
    std::ifstream in(LogFile(), std::ios::binary);
    // The file is reopened on each call, so later calls also see lines written after earlier ones.
    in.seekg(static_cast<std::streamoff>(start_));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool LogCapture::Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

std::vector<LogLine> LogCapture::Lines() const {
    // "<time>:<LEVEL>:<file>[<line>]:<function>():<text>"
    std::istringstream in(Text());
    std::vector<LogLine> lines;
    std::string line;
    while (std::getline(in, line)) {
        size_t open = line.find('[');
        size_t close = line.find("]:", open);
        // Searched after the ']:' so a text that itself contains "():" or '[' is not split there.
        // Lines without all three markers, such as the continuation of a multi-line text, are
        // skipped.
        size_t call = line.find("():", close);
        if (open == std::string::npos || close == std::string::npos || call == std::string::npos) continue;
        size_t fileStart = line.rfind(':', open);
        // In "12:34:56:WARN:wol.cpp[42]:Wake():text", fileStart is the ':' before "wol.cpp" and
        // levelStart the ':' before "WARN". Searching backwards from the file passes over the
        // colons in the time.
        size_t levelStart = fileStart == std::string::npos ? std::string::npos : line.rfind(':', fileStart - 1);
        if (levelStart == std::string::npos) continue;
        // In LogLine's field order: level, function, text, then file.
        lines.push_back({line.substr(levelStart + 1, fileStart - levelStart - 1),
                         line.substr(close + 2, call - close - 2), line.substr(call + 3),
                         line.substr(fileStart + 1, open - fileStart - 1)});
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

size_t LogCapture::Occurrences(const std::string& text) const {
    const std::string all = Text();
    size_t n = 0;
    // The search resumes after each match, so overlapping matches count once: "aa" in "aaa" gives
    // 1.
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
}

bool LogCapture::WaitFor(const std::string& text, std::chrono::milliseconds timeout, size_t count) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    // Polls every 5 ms, rereading all the captured text. Matching lines written after the capture
    // but before this call count towards `count` too.
    while (Count(text) < count) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace qtest
