#include "logcapture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "childcheck.h"
#include "testsupport.h"

TEST(LogCapture, SeesOnlyWhatWasLoggedSinceItWasMade) {
    auto r = qtest::RunInChild([] {
        qtest::LogCapture first;
        QLOG_DEBUG << "early debug";
        qtest::LogCapture second;
        QLOG_ERROR << "later error";
        CHILD_CHECK(first.Contains("early debug") && first.Contains("later error"));
        CHILD_CHECK(!second.Contains("early debug") && second.Contains("():later error\n"));
        std::string file = qtest::LogCapture::LogFile();
        CHILD_CHECK(file.find("/test.log") != std::string::npos);
        // The child ends with _exit: remove the capture's folder here.
        std::filesystem::remove_all(std::filesystem::path(file).parent_path());
        return 0;
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
}

TEST(LogCapture, RefusesALoggerAlreadyInUse) {
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        qx::logger::Logger::setup("early", tmp.path(), 400000, qx::logger::Logger::eNone,
                                  qx::logger::Logger::eDebug, qx::logger::Logger::eNone, false, "");
        QLOG_INFO << "before any capture";
        try {
            qtest::LogCapture late;
        } catch (const std::logic_error&) {
            return 0;
        }
        return 1;
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
}
