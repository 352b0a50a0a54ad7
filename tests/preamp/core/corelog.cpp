#include "corelog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "log.h"
#include "testsupport.h"

namespace coretest {

namespace {

// The log folder lives until the tests end; children that exit early never
// run the tear-down, so they cannot remove it under the parent. Held by a
// plain global so that it stays reachable while such a child exits.
qtest::TempDir* dir = nullptr;

class LogFolder : public ::testing::Environment {
public:
    void SetUp() override {
        dir = new qtest::TempDir;
        qx::logger::Logger::setup("core_test", dir->path(), 1000000000, qx::logger::Logger::eInfo,
                                  qx::logger::Logger::eDebug, qx::logger::Logger::eWarning, false, "");
    }
    void TearDown() override {
        qx::logger::Logger::killLogger();
        delete dir;
        dir = nullptr;
    }
};

const bool registered = (::testing::AddGlobalTestEnvironment(new LogFolder), true);

long FileSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<long>(in.tellg()) : 0;
}

}  // namespace

LogWatch::LogWatch() : file(qx::logger::Logger::getLogger()->getLogFilename(0)), start(FileSize(file)) {}

std::string LogWatch::Text() const {
    std::ifstream in(file, std::ios::binary);
    in.seekg(start);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace coretest
