/*
 * Tests qnet::WakeDevice against a fake ether-wake placed first on PATH. A well-formed MAC is
 * passed to the tool as its only argument and logged, and any other text is refused with a single
 * warning before anything runs. Failures of the tool (an exit status, a signal, a missed deadline,
 * no binary at all) come back as false, with warnings that carry the wait status. Each test reads
 * the fake tool's run record and the log lines written since its own capture.
 */
#include "quellon-net-common/quellon-net/wakeonlan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"

namespace {

// A fake ether-wake first on PATH that records each run's arguments, one per
// line after the run's count, then does `then`.
class WakeOnLanTest : public ::testing::Test {
protected:
    // Every test starts with a tool that succeeds; a case that needs a failing tool rewrites it
    // through MakeTool.
    WakeOnLanTest() { MakeTool("exit 0"); }

    void MakeTool(const std::string& then) {
        qtest::MakeRecordingFakeTool(tools.path(), "ether-wake", Runs(), then);
    }
    std::string Runs() const { return tools / "runs"; }

    qtest::LogCapture log;
    qtest::TempDir tools;
    // Declared after `tools`, so the folder exists when it is prepended, and this member is
    // destroyed before the folder is.
    qtest::ScopedPathPrepend path{tools.path()};
};

TEST_F(WakeOnLanTest, WakesWithTheMacAsTheOnlyArgument) {
    EXPECT_TRUE(qnet::WakeDevice("Q-Amp 500", "00:1a:2B:3c:4D:ff"));
    EXPECT_EQ(qtest::ReadFile(Runs()), "1\n00:1a:2B:3c:4D:ff\n");
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Waking up device: Q-Amp 500",
                                                     "Executing command: ether-wake 00:1a:2B:3c:4D:ff"}));
}

TEST_F(WakeOnLanTest, OtherMacTextsAreRefusedAndNothingRuns) {
    for (const char* mac :
         {"", "00:11:22:33:44", "00:11:22:33:44:5", "00:11:22:33:44:55:", "00:11:22:33:44:55 ",
          " 00:11:22:33:44:55", "00-11-22-33-44-55", "00:11:22:33:44:5g", "0:11:22:33:44:555",
          "00:11:22:33:44:55\n", "00:11:22:33:44:55;reboot", "001122334455", "00::11:22:33:44:55"}) {
        SCOPED_TRACE(mac);
        // A capture per text, so the one-line count below sees only the refusal of this text.
        qtest::LogCapture refusal;
        EXPECT_FALSE(qnet::IsWakeOnLanAddress(mac));
        EXPECT_FALSE(qnet::WakeDevice("Q-Amp 500", mac));
        const std::vector<qtest::LogLine> lines = refusal.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, "WARN");
        // Only the prefix is compared; the refused text follows it quoted, which the check after
        // the loop relies on.
        EXPECT_NE(lines[0].text.find("Not waking device Q-Amp 500: '"), std::string::npos) << lines[0].text;
    }
    // Checked once after the loop: no refused text may have started the tool, not even once.
    EXPECT_FALSE(qtest::Exists(Runs()));
    // A peer's line break stays inside its log line.
    EXPECT_TRUE(log.Contains("'00:11:22:33:44:55\\0a' is not a MAC address")) << log.Text();
}

// The expected statuses follow the raw wait status: 256 is exit status 1 shifted left by 8, 15 is
// SIGTERM, 9 is SIGKILL after the 200 ms deadline, and -1 is a tool that never started.
TEST_F(WakeOnLanTest, FailuresAreLoggedWithTheWaitStatus) {
    struct Case {
        const char* name;
        const char* tool;  // nullptr: no ether-wake on PATH at all
        std::chrono::milliseconds deadline;
        std::vector<std::string> warnings;
    } cases[] = {
        {"exit status 1",
         "exit 1",
         qnet::kWakeDeadline,
         {"Error while calling wake on LAN command! err=256"}},
        {"killed by a signal",
         "kill -TERM $$",
         qnet::kWakeDeadline,
         {"Error while calling wake on LAN command! err=15"}},
        {"hangs past the deadline",
         "exec sleep 30",
         std::chrono::milliseconds(200),
         {"ether-wake did not end within 200 ms", "Error while calling wake on LAN command! err=9"}},
        {"not installed",
         nullptr,
         qnet::kWakeDeadline,
         {"ether-wake could not be started: No such file or directory",
          "Error while calling wake on LAN command! err=-1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qtest::TempDir empty;
        std::unique_ptr<qtest::ScopedEnv> onlyEmpty;
        // With no tool in the case, PATH holds only an empty folder, so ether-wake cannot be
        // found; the ScopedEnv lives until the iteration ends.
        if (c.tool)
            MakeTool(c.tool);
        else
            onlyEmpty = std::make_unique<qtest::ScopedEnv>("PATH", empty.path().c_str());
        qtest::LogCapture failure;
        EXPECT_FALSE(qnet::WakeDevice("Q-Amp 500", "00:11:22:33:44:55", c.deadline));
        std::vector<std::string> warnings;
        for (const qtest::LogLine& line : failure.Lines())
            if (line.level == "WARN") warnings.push_back(line.text);
        // Only WARN lines are compared, in order, so info lines about the run do not matter.
        EXPECT_EQ(warnings, c.warnings);
    }
}

}  // namespace
