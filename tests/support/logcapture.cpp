#include "logcapture.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "log.h"
#include "testsupport.h"

namespace qtest {

namespace {

using qx::logger::Logger;

// Made once per process; the set-up can only happen before the first log.
const std::string& SetUpOnce() {
    static TempDir dir;
    static const std::string file = [] {
        Logger::setup("test", dir.path(), 1000000000, Logger::eInfo, Logger::eDebug, Logger::eWarning, false, "");
        std::string name = Logger::getLogger()->getLogFilename(0);
        if (name != dir / "test.log") {
            std::error_code ec;
            std::filesystem::remove_all(dir.path(), ec);  // a forked child never runs the destructor
            throw std::logic_error("LogCapture: the logger was in use before the first capture; log file is " + name);
        }
        return name;
    }();
    return file;
}

std::uintmax_t SizeOf(const std::string& path) {
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

}  // namespace

LogCapture::LogCapture() : start_(SizeOf(SetUpOnce())) {}

std::string LogCapture::LogFile() { return SetUpOnce(); }

std::string LogCapture::Text() const {
    std::ifstream in(LogFile(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(start_));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool LogCapture::Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

}  // namespace qtest
