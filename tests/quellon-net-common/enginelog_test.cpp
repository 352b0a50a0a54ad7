// The UPnP libraries' log records in the process log.
#include "quellon-net-common/engine/enginelog.h"

#include <gtest/gtest.h>

#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"

namespace {

struct RecordCase {
    const char* domain;
    GLogLevelFlags level;
    bool routed;
};

TEST(EngineLogTest, OnlyCriticalRecordsOfTheUpnpLibrariesReachTheLogOnceAtInformationLevel) {
    qnet::RouteEngineLogs();
    qnet::RouteEngineLogs();  // a second installation changes nothing
    const RecordCase cases[] = {
        {"gupnp-service", G_LOG_LEVEL_CRITICAL, true},
        {"gssdp-client", G_LOG_LEVEL_CRITICAL, true},
        {"libsoup", G_LOG_LEVEL_CRITICAL, true},
        {nullptr, G_LOG_LEVEL_CRITICAL, true},
        {"gupnp-context", G_LOG_LEVEL_WARNING, false},
        {"gssdp-client", G_LOG_LEVEL_WARNING, false},
        {"libsoup", G_LOG_LEVEL_WARNING, false},
        {nullptr, G_LOG_LEVEL_WARNING, false},
        {"gupnp-context", G_LOG_LEVEL_MESSAGE, false},
        {"gssdp-client", G_LOG_LEVEL_INFO, false},
        {"gupnp-control-point", G_LOG_LEVEL_DEBUG, false},
        {"GLib-GIO", G_LOG_LEVEL_WARNING, false},
        {"quellon", G_LOG_LEVEL_CRITICAL, false},
    };
    int index = 0;
    for (const RecordCase& c : cases) {
        const std::string message = "library record " + std::to_string(index++);
        qtest::LogCapture log;
        g_log(c.domain, c.level, "%s", message.c_str());
        const std::vector<qtest::LogLine> lines = log.Lines();
        SCOPED_TRACE(message);
        if (!c.routed) {
            EXPECT_EQ(0u, log.Occurrences(message));
            continue;
        }
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ("INFO", lines[0].level);
        EXPECT_EQ("HandlerLog", lines[0].function);
        EXPECT_NE(std::string::npos, lines[0].text.find(message));
        EXPECT_EQ("NptLogging", lines[0].file);
    }
}

TEST(EngineLogTest, TheTextIsTheLibrarysOwnFormattingWithColours) {
    const std::string text = qnet::FormatEngineLogRecord("gssdp-client", G_LOG_LEVEL_WARNING, "socket gone");
    EXPECT_NE(std::string::npos, text.find("gssdp-client"));
    EXPECT_NE(std::string::npos, text.find("WARNING"));
    EXPECT_NE(std::string::npos, text.find("\x1b["));
    EXPECT_EQ("socket gone", text.substr(text.size() - std::string("socket gone").size()));
}

TEST(EngineLogTest, AnErrorRecordIsLoggedBeforeTheProcessEnds) {
    qtest::LogCapture log;
    const qtest::ChildResult child = qtest::RunInChild([] {
        qnet::RouteEngineLogs();
        g_log("gupnp-root-device", G_LOG_LEVEL_ERROR, "engine cannot go on");
        return 0;
    });
    EXPECT_FALSE(child.exited && child.status == 0);
    EXPECT_EQ(1u, log.Occurrences("engine cannot go on"));
}

}  // namespace
