/*
 * Checks, in a fresh child process, that a log capture sees only statements logged after it was
 * made, while an earlier capture still sees the later ones too.
 */
#include "tests/support/logcapture.h"

#include <gtest/gtest.h>

#include "tests/common/logger/childcheck.h"
#include "tests/support/testsupport.h"

QLOG_SOURCE("logcapture_test.cpp");

TEST(LogCapture, SeesOnlyWhatWasLoggedSinceItWasMade) {
    auto r = qtest::RunInChild([] {
        qtest::LogCapture first;
        QLOG_DEBUG << "early debug";
        qtest::LogCapture second;
        QLOG_ERROR << "later error";
        CHILD_CHECK(first.Contains("early debug") && first.Contains("later error"));
        // The text is matched up to its line end, so the message must close its logged line.
        CHILD_CHECK(!second.Contains("early debug") && second.Contains("():later error\n"));
        std::string file = qtest::LogCapture::LogFile();
        CHILD_CHECK(file.find("/test.log") != std::string::npos);
        return 0;
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
}

