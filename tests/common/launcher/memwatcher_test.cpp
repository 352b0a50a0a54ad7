#include "common/launcher/memwatcher.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/launcher/amplauncher.h"
#include "common/logger/log.h"
#include "tests/support/testsupport.h"

namespace {

std::string StatusText(const std::string& rssLine) {
    return "Name:\tpython\nState:\tS (sleeping)\nVmPeak:\t  500000 kB\n" + rssLine +
           "Threads:\t4\n";
}

// Every line to the console, which the test reads, and to the file, which
// the child reads while it waits.
void SetUpChildLogger(const qtest::TempDir& tmp) {
    qx::logger::Logger::setup("test", tmp / "logs", 100000, qx::logger::Logger::eDebug,
                              qx::logger::Logger::eDebug, qx::logger::Logger::eNone, false, "");
}

// A watcher that looks at once and often, so that a test waits for neither.
std::unique_ptr<MemWatcher> QuickWatcher(const std::string& pidFile) {
    return std::make_unique<MemWatcher>(AmpLauncher::mem_limit, pidFile, std::chrono::milliseconds(0),
                                        std::chrono::milliseconds(50));
}

// A process for the watcher to aim at; it only waits to be signalled.
pid_t StartVictim() {
    pid_t pid = fork();
    if (pid == 0) {
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        for (;;) pause();
    }
    return pid;
}

// "signal N" once the victim ends, or "alive" (and it is killed) once the
// log holds `count` lines with `settled`, the last thing the watcher says
// before it would signal; an empty `settled` waits for the end alone.
std::string VictimFate(pid_t victim, const std::string& settled, size_t count = 1) {
    const std::string logFile = qx::logger::Logger::getLogger()->getLogFilename(0);
    int status = 0;
    bool ended = false;
    qtest::WaitUntil([&] {
        ended = waitpid(victim, &status, WNOHANG) == victim;
        if (ended || settled.empty()) return ended;
        return qtest::CountOf(qtest::ReadFile(logFile), settled) >= count;
    });
    if (ended) return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "exited";
    kill(victim, SIGKILL);
    waitpid(victim, &status, 0);
    return "alive";
}

// Runs `body` as the first process of a new pid namespace, in its own
// session: should the watcher ever signal -1 or a process group, only the
// scenario's own processes are reached, never the host's.
qtest::ChildResult RunIsolated(const std::function<int()>& body) {
    return qtest::RunInChild([&] {
        if (unshare(CLONE_NEWPID) != 0) {
            perror("unshare(CLONE_NEWPID)");
            return 77;
        }
        pid_t init = fork();
        if (init == 0) {
            setsid();
            int rc = body();
            fflush(nullptr);
            _exit(rc);
        }
        int status = 0;
        waitpid(init, &status, 0);
        if (WIFSIGNALED(status)) printf("scenario killed by signal %d\n", WTERMSIG(status));
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    });
}

}  // namespace

TEST(MemWatcher, LogsOnlyChangesOfMoreThanTenThousandKb) {
    MemWatcher watcher(AmpLauncher::mem_limit, AmpLauncher::pid_file);
    struct Step {
        int usage;
        bool logged;
    } steps[] = {
        {10000, false},  // first reading: compared with 0
        {10001, true}, {20001, false}, {20002, true}, {10002, false},
        {10001, true}, {1, false},     {0, true},     {380000, true},
    };
    for (const auto& s : steps) EXPECT_EQ(watcher.LogMemUsage(s.usage), s.logged) << s.usage;
}

TEST(MemWatcher, AbortsTheProcessAtTheLimitOnly) {
    struct Case {
        std::string rssLine;
        std::string fate;
        std::string settled;  // once logged, the watcher has passed its chance to signal
        std::vector<std::string> logged;
        std::vector<std::string> notLogged;
    } cases[] = {
        {"VmRSS:\t  380000 kB\n", "signal 6", "",
         {"Current memory usage is 380000, limit is 380000", "Exceeded memory limit, killing process "},
         {"We were within the limit"}},
        {"VmRSS:\t  379999 kB\n", "alive", "We were within the limit",
         {"Current memory usage is 379999, limit is 380000", "We were within the limit"},
         {"Exceeded memory limit"}},
        // Ended but not reaped: no VmRSS line at all.
        {"", "signal 6", "", {"Exceeded memory limit, killing process "}, {"Current memory usage"}},
    };
    for (const auto& c : cases) {
        qtest::TempDir tmp;
        auto r = qtest::RunInChild([&] {
            SetUpChildLogger(tmp);
            setenv("AMP_ROOT", (tmp / "root").c_str(), 1);
            pid_t victim = StartVictim();
            qtest::WriteFile(tmp / "root/tmp/vexo-cp.pid", std::to_string(victim));
            qtest::WriteFile(tmp / ("root/proc/" + std::to_string(victim) + "/status"),
                             StatusText(c.rssLine));
            auto watcher = QuickWatcher(AmpLauncher::pid_file);
            watcher->StartRunning();
            std::string fate = VictimFate(victim, c.settled);
            watcher->StopRunning();
            printf("victim %d: %s\n", victim, fate.c_str());
            return 0;
        });
        ASSERT_TRUE(r.exited) << r.output;
        EXPECT_NE(r.output.find(": " + c.fate + "\n"), std::string::npos) << r.output;
        for (const auto& text : c.logged) EXPECT_NE(r.output.find(text), std::string::npos) << r.output;
        for (const auto& text : c.notLogged) EXPECT_EQ(r.output.find(text), std::string::npos) << r.output;
    }
}

// The application writes its pid file with a line end: the status path keeps
// it, does not open, and that run goes unwatched.
TEST(MemWatcher, APidFileEndingInALineEndLeavesTheRunUnwatched) {
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        qx::logger::Logger::setup("test", tmp / "logs", 100000, qx::logger::Logger::eNone,
                                  qx::logger::Logger::eDebug, qx::logger::Logger::eNone, false, "");
        setenv("AMP_ROOT", (tmp / "root").c_str(), 1);
        pid_t victim = StartVictim();
        qtest::WriteFile(tmp / "root/tmp/vexo-cp.pid", std::to_string(victim) + "\n");
        qtest::WriteFile(tmp / ("root/proc/" + std::to_string(victim) + "/status"),
                         StatusText("VmRSS:\t  999999 kB\n"));
        auto watcher = QuickWatcher(AmpLauncher::pid_file);
        watcher->StartRunning();
        std::string fate = VictimFate(victim, "WOAH! couldn't open proc file");
        watcher->StopRunning();
        printf("victim %d: %s\nlog %s\n", victim, fate.c_str(),
               qx::logger::Logger::getLogger()->getLogFilename(0).c_str());
        return 0;
    });
    ASSERT_TRUE(r.exited) << r.output;
    const size_t fate = r.output.find("victim ");
    ASSERT_NE(fate, std::string::npos) << r.output;
    const std::string victim = r.output.substr(fate + 7, r.output.find(':', fate) - fate - 7);
    EXPECT_NE(r.output.find("victim " + victim + ": alive\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("ERROR: No such file or directory\n"), std::string::npos) << r.output;

    const size_t logAt = r.output.find("\nlog ");
    ASSERT_NE(logAt, std::string::npos) << r.output;
    const std::string log = qtest::ReadFile(r.output.substr(logAt + 5, r.output.find('\n', logAt + 1) - logAt - 5));
    const std::string text = "]:RunLoop():WOAH! couldn't open proc file /proc/" + victim + "\n/status\n";
    const size_t line = log.find(text);
    ASSERT_NE(line, std::string::npos) << log;
    const size_t start = log.rfind('\n', line) + 1;
    EXPECT_NE(log.substr(start, line - start).find(":ERROR:memwatcher.cpp["), std::string::npos) << log;
    EXPECT_EQ(log.find("Exceeded memory limit"), std::string::npos) << log;
}

// The pid file is another program's: only a whole positive id of another
// process may be signalled, never a process group, never the launcher itself.
TEST(MemWatcher, IgnoresPidFilesThatDoNotNameAnotherProcess) {
    qtest::TempDir tmp;
    auto r = RunIsolated([&] {
        SetUpChildLogger(tmp);
        setenv("AMP_ROOT", (tmp / "root").c_str(), 1);
        pid_t victim = StartVictim();
        const std::string self = std::to_string(getpid());
        const std::string over = StatusText("VmRSS:\t  999999 kB\n");
        // Every path a lax parser could reach is over the limit.
        const std::vector<std::string> dirs = {
            "0", "-1", "1", "self", self, std::to_string(victim), "12abc",
            std::to_string(victim) + "/task/" + std::to_string(victim)};
        for (const std::string& dir : dirs)
            qtest::WriteFile(tmp / ("root/proc/" + dir + "/status"), over);

        struct Case {
            const char* name;
            std::string text;
        } cases[] = {
            {"zero", "0"},
            {"negative", "-1"},
            {"self", "self"},
            {"own", self},
            {"trailing", "12abc"},
            {"newline", std::to_string(victim) + "\n"},
            {"task", std::to_string(victim) + "/task/" + std::to_string(victim)},
            {"spaces", " " + std::to_string(victim)},
            {"overflow", "4294967296"},
            {"init", "1"},
            {"empty", ""},
            {"stale", "2147483647"},
        };
        std::vector<std::unique_ptr<MemWatcher>> watchers;
        for (const auto& c : cases) {
            const std::string file = std::string("/tmp/pid-") + c.name;
            qtest::WriteFile(tmp / ("root" + file), c.text);
            watchers.push_back(QuickWatcher(file));
        }
        watchers.push_back(QuickWatcher("/tmp/pid-missing"));
        for (auto& w : watchers) w->StartRunning();
        // Each watcher ends on a line of its refusal.
        std::string fate = VictimFate(victim, "WOAH! ", watchers.size());
        for (auto& w : watchers) w->StopRunning();
        printf("victim %d: %s\n", victim, fate.c_str());
        return 0;
    });
    ASSERT_TRUE(r.exited) << r.output;
    ASSERT_EQ(r.status, 0) << r.output;
    const size_t fate = r.output.find("victim ");
    ASSERT_NE(fate, std::string::npos) << r.output;
    const std::string victim = r.output.substr(fate + 7, r.output.find(':', fate) - fate - 7);
    EXPECT_NE(r.output.find("victim " + victim + ": alive\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Exceeded memory limit"), std::string::npos) << r.output;
    for (const char* name : {"zero", "negative", "self", "own", "trailing", "task", "init"})
        EXPECT_NE(r.output.find(std::string("WOAH! pid file /tmp/pid-") + name +
                                " does not hold the id of another process"),
                  std::string::npos)
            << name << "\n" << r.output;
    EXPECT_NE(r.output.find("WOAH! couldn't read any bytes out of /tmp/pid-empty"), std::string::npos)
        << r.output;
    // Texts that name no status file end the watcher before any kill step.
    for (const std::string& path : std::vector<std::string>{"/proc/2147483647/status", "/proc/4294967296/status",
                                    "/proc/ " + victim + "/status", "/proc/" + victim + "\n/status"}) {
        const std::string line = "WOAH! couldn't open proc file " + path;
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
    }
    EXPECT_NE(r.output.find("WOAH! couldn't open pid file /tmp/pid-missing"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("ERROR: No such file or directory"), std::string::npos) << r.output;
}
