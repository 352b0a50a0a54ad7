// Collects the test program's log messages: every level goes to the logger's
// queue (and to a log file in a temporary folder), and each test drains what
// its code logged.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/logger/log.h"
#include "tests/support/testsupport.h"

namespace qtest {

class LogTap : public ::testing::Environment {
public:
    void SetUp() override {
        using qx::logger::Logger;
        Logger::setup("lua_test", dir_.path(), 1000000, Logger::eInfo, Logger::eDebug, Logger::eDebug,
                      false, "");
        Drain();
    }

    // The messages queued since the last drain, oldest first.
    static std::vector<qx::logger::Logger::Message> Drain() {
        auto& queue = qx::logger::Logger::getLogger()->queue();
        std::vector<qx::logger::Logger::Message> out;
        while (!queue.empty()) out.push_back(queue.pop());
        return out;
    }

    // The whole log file written so far.
    static std::string FileText() { return ReadFile(qx::logger::Logger::getLogger()->getLogFilename(0)); }

private:
    TempDir dir_;
};

}  // namespace qtest
