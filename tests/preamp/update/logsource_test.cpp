// Log lines name the source file their statement's file states, also where
// the code moved to another file or another layer.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/threadfailure.h"
#include "common/timehelper.h"
#include "preamp/control/preampsetting.h"
#include "preamp/control/pru.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "tests/preamp/control/settingsrig.h"
#include "tests/support/logcapture.h"

namespace {

// The file and function of the first line with exactly `text`, or "(absent)".
std::string SourceOf(const qtest::LogCapture& log, const std::string& text) {
    for (const qtest::LogLine& line : log.Lines())
        if (line.text == text) return line.file + " " + line.function;
    return "(absent)";
}

TEST(LogSource, MovedCodeKeepsTheNameOfItsOriginalFile) {
    qtest::LogCapture log;
    {
        qtest::SettingsRig rig("update_server http://127.0.0.1:9\n");
        PreampSetting& settings = rig.Make();
        settings.Lock();
        settings.CheckForUpdates();  // update layer, first written in the settings model
        settings.Unlock();
        amp::AmpSubsystemManager::Instance()->preampSetting.reset();
        amp::AmpSubsystemManager::Instance()->pruInterface->CalculateSlowSpi();  // the settings' copy
        try {
            throw std::runtime_error("x");
        } catch (...) {
            Common::ReportThreadFailure("a_thread");  // first written in the signal handler
        }
        amp::TimedPThreadMutex(10, "NamedLock");
    }
    const struct {
        const char* text;
        const char* source;
    } cases[] = {
        {"Software is up to date.", "preampsetting.cpp DoCheckForUpdates"},
        {"No settings model, slow spi words not computed", "preampsetting.cpp CalculateSlowSpi"},
        {"a_thread caught an std::exception exception! Shutting down... (what=\"x\")",
         "signal_handler.cpp HandleException"},
        {"NamedLock max elapsed time: < 1 ms", "timehelper.cpp ~TimedPThreadMutex"},
    };
    for (const auto& c : cases) EXPECT_EQ(SourceOf(log, c.text), c.source) << c.text;
}

}  // namespace
