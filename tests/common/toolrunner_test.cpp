#include "common/toolrunner.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/unitpath.h"
#include "tests/support/testsupport.h"

namespace {
// While set, the runner's kill of a tool's group is not sent: the tool lives
// on as one in uninterruptible sleep does (a mount on a failing stick dies
// only when its call returns), which no test can make for real.
std::atomic<bool> killsMissTheGroup{false};
// The groups whose kill was not sent, for the test to end them itself.
std::mutex missedMutex;
std::vector<pid_t> missedGroups;  // guarded by missedMutex
}  // namespace

// The runner's kill, interposed.
extern "C" int kill(pid_t pid, int signal) {
    static const auto real = reinterpret_cast<int (*)(pid_t, int)>(dlsym(RTLD_NEXT, "kill"));
    if (killsMissTheGroup && pid < -1 && signal == SIGKILL) {
        std::lock_guard<std::mutex> lock(missedMutex);
        missedGroups.push_back(-pid);
        return 0;
    }
    return real(pid, signal);
}

namespace {

// The state letter of `pid` in /proc ('R', 'S', 'Z', ...), or 0 when it is gone.
char ProcessState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// True once `pid` has ended (gone, or a zombie waiting for its new parent).
bool ProcessEnded(pid_t pid) {
    return qtest::WaitUntil([pid] {
        const char state = ProcessState(pid);
        return state == 0 || state == 'Z';
    });
}

class ToolRunnerTest : public ::testing::Test {
protected:
    qtest::TempDir dir;
    std::string bin = dir / "bin";
    void SetUp() override { qtest::MakeDirs(bin); }
};

TEST_F(ToolRunnerTest, PassesEachValueAsOneArgumentWithoutAShell) {
    qtest::MakeFakeTool(bin, "echoargs", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done");
    qtest::ScopedPathPrepend path(bin);
    const std::string marker = dir / "injected";
    auto r = Common::ToolRunner::Run(
        {"echoargs", "two words", "$(touch " + marker + ")", "a;touch " + marker, "", "'\"*"});
    EXPECT_TRUE(r.Succeeded());
    EXPECT_EQ(r.output, "[two words]\n[$(touch " + marker + ")]\n[a;touch " + marker +
                            "]\n[]\n['\"*]\n");
    EXPECT_FALSE(qtest::Exists(marker));
}

TEST_F(ToolRunnerTest, ReportsHowTheToolEnded) {
    qtest::MakeFakeTool(bin, "noisy", "echo out; echo err >&2; exit 3");
    qtest::MakeFakeTool(bin, "crash", "kill -TERM $$");
    qtest::WriteFile(bin + "/notexec", "#!/bin/sh\n");
    qtest::ScopedPathPrepend path(bin);

    auto quiet = Common::ToolRunner::Run({"noisy"});
    EXPECT_TRUE(quiet.started);
    EXPECT_TRUE(quiet.exited);
    EXPECT_EQ(quiet.status, 3);
    EXPECT_FALSE(quiet.Succeeded());
    EXPECT_EQ(quiet.output, "out\n");

    Common::ToolOptions merge;
    merge.mergeStderr = true;
    EXPECT_EQ(Common::ToolRunner::Run({"noisy"}, merge).output, "out\nerr\n");

    auto killed = Common::ToolRunner::Run({"crash"});
    EXPECT_TRUE(killed.signaled);
    EXPECT_EQ(killed.signal, SIGTERM);
    EXPECT_FALSE(killed.timedOut);

    for (const char* missing : {"no-such-tool-anywhere", "notexec", "/nonexistent/tool"}) {
        auto r = Common::ToolRunner::Run({missing});
        EXPECT_FALSE(r.started) << missing;
        EXPECT_NE(r.startError, 0) << missing;
        EXPECT_FALSE(r.Succeeded()) << missing;
    }
    EXPECT_FALSE(Common::ToolRunner::Run({}).started);
}

TEST_F(ToolRunnerTest, DeadlineKillsTheToolAndItsChildren) {
    // Like wget retrying: the tool keeps going, and a child of it holds the output open.
    const std::string pidFile = dir / "child.pid";
    qtest::MakeFakeTool(bin, "lingering",
                        "echo partial\nsleep 60 &\necho $! > '" + pidFile + "'\nwait\n");
    qtest::ScopedPathPrepend path(bin);
    Common::ToolOptions opts;
    // Long enough for the tool to write its line and its child's pid first,
    // even under emulation at high load; it runs for a minute otherwise.
    opts.deadline = std::chrono::seconds(3 * qtest::kTimeScale);
    auto r = Common::ToolRunner::Run({"lingering"}, opts);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_FALSE(r.Succeeded());
    EXPECT_EQ(r.output, "partial\n");
    pid_t child = std::stoi(qtest::ReadFile(pidFile));
    EXPECT_TRUE(ProcessEnded(child));
}

TEST_F(ToolRunnerTest, ToolThatClosesItsOutputEarlyIsStillBoundByTheDeadline) {
    qtest::MakeFakeTool(bin, "lingers", "exec >/dev/null\nsleep 60\n");
    qtest::ScopedPathPrepend path(bin);
    Common::ToolOptions opts;
    opts.deadline = std::chrono::milliseconds(300);
    auto r = Common::ToolRunner::Run({"lingers"}, opts);
    EXPECT_TRUE(r.timedOut);
    EXPECT_TRUE(r.signaled);

    opts.deadline = qtest::kFaultPatience;
    auto fast = Common::ToolRunner::Run({"true"}, opts);
    EXPECT_TRUE(fast.Succeeded());
    EXPECT_FALSE(fast.timedOut);
}

// A stop ends a tool that has no deadline at all, and starts no other until
// it is reset.
TEST_F(ToolRunnerTest, AStopKillsTheRunningToolAndStartsNoMore) {
    const std::string started = dir / "started";
    qtest::MakeFakeTool(bin, "hangs", "touch '" + started + "'\nexec sleep 3600\n");
    qtest::MakeFakeTool(bin, "closes", "exec >/dev/null\ntouch '" + started + "'\nexec sleep 3600\n");
    qtest::ScopedPathPrepend path(bin);
    for (const char* tool : {"hangs", "closes"}) {
        SCOPED_TRACE(tool);
        std::remove(started.c_str());
        Common::ToolStop stop;
        Common::ToolOptions opts;
        opts.stop = &stop;
        Common::ToolResult r;
        std::thread run([&] { r = Common::ToolRunner::Run({tool}, opts); });
        ASSERT_TRUE(qtest::WaitUntil([&] { return qtest::Exists(started); }));
        stop.Stop();
        run.join();
        EXPECT_TRUE(r.started);
        EXPECT_TRUE(r.stopped);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.signal, SIGKILL);

        std::remove(started.c_str());
        const Common::ToolResult refused = Common::ToolRunner::Run({tool}, opts);
        EXPECT_FALSE(refused.started);
        EXPECT_TRUE(refused.stopped);
        EXPECT_FALSE(qtest::Exists(started));

        stop.Reset();
        EXPECT_TRUE(Common::ToolRunner::Run({"true"}, opts).Succeeded());
    }
}

// A killed tool that does not end is waited for only its grace, whether its
// deadline or a stop killed it: the run returns and leaves it behind, and a
// later run reaps it once it has ended, so that no zombie stays.
TEST_F(ToolRunnerTest, AKilledToolThatDoesNotEndIsLeftBehindAndReapedOnceItEnds) {
    const std::string pidFile = dir / "tool.pid";
    qtest::MakeFakeTool(bin, "stuck", "echo $$ > '" + pidFile + ".new'\nmv '" + pidFile + ".new' '" + pidFile +
                                          "'\nexec sleep 3600\n");
    qtest::ScopedPathPrepend path(bin);
    for (bool byStop : {false, true}) {
        SCOPED_TRACE(byStop ? "stopped" : "at its deadline");
        std::remove(pidFile.c_str());
        Common::ToolStop stop;
        Common::ToolOptions opts;
        opts.killGrace = std::chrono::milliseconds(100);
        if (byStop)
            opts.stop = &stop;
        else
            opts.deadline = std::chrono::milliseconds(100);
        killsMissTheGroup = true;
        Common::ToolResult r;
        std::thread run([&] { r = Common::ToolRunner::Run({"stuck"}, opts); });
        ASSERT_TRUE(qtest::WaitUntil([&] { return qtest::Exists(pidFile); }));
        stop.Stop();
        run.join();  // never returned while the runner waited for the tool without bound
        killsMissTheGroup = false;
        EXPECT_TRUE(r.started);
        EXPECT_EQ(r.stopped, byStop);
        EXPECT_EQ(r.timedOut, !byStop);
        EXPECT_TRUE(r.leftBehind);
        EXPECT_FALSE(r.signaled);
        EXPECT_FALSE(r.Succeeded());
        const pid_t tool = std::stoi(qtest::ReadFile(pidFile));
        EXPECT_EQ(Common::ToolRunner::LeftBehind(), 1u);
        EXPECT_TRUE(qtest::Exists("/proc/" + std::to_string(tool))) << "still running";

        ASSERT_EQ(::kill(tool, SIGKILL), 0);
        EXPECT_TRUE(qtest::WaitUntil([] { return Common::ToolRunner::LeftBehind() == 0; }));
        EXPECT_TRUE(Common::ToolRunner::Run({"true"}).Succeeded());
        EXPECT_FALSE(qtest::Exists("/proc/" + std::to_string(tool))) << "reaped, no zombie left";
    }
}

// However many killed tools hang, each is reaped once it ends: none is
// dropped from the runner's care to stay a zombie until the process ends.
TEST_F(ToolRunnerTest, EveryToolLeftBehindIsReapedOnceItEnds) {
    qtest::MakeFakeTool(bin, "stuck", "exec sleep 3600\n");
    qtest::ScopedPathPrepend path(bin);
    Common::ToolOptions opts;
    opts.deadline = std::chrono::milliseconds(1);
    opts.killGrace = std::chrono::milliseconds(0);
    // More than a list of a fixed size for them would have held.
    const size_t count = 100;
    // Whatever ends the test, no tool sleeps on after it.
    struct EndTools {
        std::vector<pid_t> Take() {
            killsMissTheGroup = false;
            std::lock_guard<std::mutex> lock(missedMutex);
            return std::exchange(missedGroups, {});
        }
        ~EndTools() {
            for (const pid_t tool : Take()) ::kill(-tool, SIGKILL);
        }
    } ending;
    ending.Take();
    killsMissTheGroup = true;
    for (size_t i = 0; i < count; ++i) {
        const Common::ToolResult r = Common::ToolRunner::Run({"stuck"}, opts);
        ASSERT_TRUE(r.leftBehind) << "tool " << i;
    }
    const std::vector<pid_t> tools = ending.Take();
    ASSERT_EQ(tools.size(), count);
    EXPECT_EQ(Common::ToolRunner::LeftBehind(), count);

    for (const pid_t tool : tools) ASSERT_EQ(::kill(-tool, SIGKILL), 0);
    EXPECT_TRUE(qtest::WaitUntil([] { return Common::ToolRunner::LeftBehind() == 0; }));
    std::vector<pid_t> unreaped;
    for (const pid_t tool : tools)
        if (ProcessState(tool) != 0) unreaped.push_back(tool);
    EXPECT_TRUE(unreaped.empty()) << unreaped.size() << " tools never reaped: " << ::testing::PrintToString(unreaped);
}

TEST_F(ToolRunnerTest, InputGoesToStandardInputOnly) {
    Common::ToolOptions opts;
    opts.input = std::string("secret\nline two\n");
    auto r = Common::ToolRunner::Run({"cat"}, opts);
    EXPECT_TRUE(r.Succeeded());
    EXPECT_EQ(r.output, "secret\nline two\n");

    // A tool that never reads its input must not take the caller down with SIGPIPE.
    opts.input = std::string(4 << 20, 'x');
    EXPECT_TRUE(Common::ToolRunner::Run({"true"}, opts).Succeeded());

    // Without input the tool reads an empty standard input.
    EXPECT_EQ(Common::ToolRunner::Run({"cat"}).output, "");
}

TEST_F(ToolRunnerTest, ShellRunsFixedCommandLines) {
    qtest::ScopedEnv root("AMP_ROOT", (dir / "unit with space").c_str());
    qtest::MakeDirs(Common::UnitPath("/sys/class/gpio/gpio49"));
    auto r = Common::ToolRunner::RunShell("echo 0 > " +
                                          Common::ShellQuotedUnitPath("/sys/class/gpio/gpio49/value"));
    EXPECT_TRUE(r.Succeeded());
    EXPECT_EQ(qtest::ReadFile(Common::UnitPath("/sys/class/gpio/gpio49/value")), "0\n");
    EXPECT_EQ(Common::ToolRunner::RunShell("exit 4").status, 4);
}

TEST_F(ToolRunnerTest, WorkingDirectoryIsEnteredOrTheStartFails) {
    qtest::MakeDirs(dir / "work");
    Common::ToolOptions opts;
    opts.workingDirectory = dir / "work";
    auto r = Common::ToolRunner::Run({"pwd"}, opts);
    EXPECT_TRUE(r.Succeeded());
    EXPECT_EQ(r.output, dir / "work\n");

    opts.workingDirectory = dir / "missing";
    auto missing = Common::ToolRunner::Run({"pwd"}, opts);
    EXPECT_FALSE(missing.started);
    EXPECT_EQ(missing.startError, ENOENT);
}

TEST_F(ToolRunnerTest, StartLeavesTheToolRunningInTheBackground) {
    const std::string done = dir / "done";
    const std::string go = dir / "go";
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    // The tool waits for the test: a Start that waited for it would never return.
    qtest::MakeFakeTool(bin, "held", "read _ < '" + go + "'\nprintf '%s|' \"$@\" > \"$1\"\n");
    qtest::ScopedPathPrepend path(bin);
    auto r = Common::ToolRunner::Start({"held", done, "a b"});
    ASSERT_TRUE(r.started);
    qtest::WriteFile(go, "go\n");
    EXPECT_TRUE(qtest::WaitUntil([&] { return !qtest::ReadFile(done).empty(); }));
    EXPECT_EQ(qtest::ReadFile(done), done + "|a b|");

    auto missing = Common::ToolRunner::Start({"no-such-tool-here"});
    EXPECT_FALSE(missing.started);
    EXPECT_EQ(missing.startError, ENOENT);
    qtest::WriteFile(bin + "/notexec", "#!/bin/sh\n");
    EXPECT_FALSE(Common::ToolRunner::Start({bin + "/notexec"}).started);
}

}  // namespace
