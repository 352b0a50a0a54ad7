// The launcher program, run on a fake unit root with fake outside tools.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/launcher/amplauncher.h"
#include "common/logger/log.h"
#include "tests/common/launcher/launcher_test_support.h"
#include "tests/support/testsupport.h"

QLOG_SOURCE("launcher_test.cpp");

namespace fs = std::filesystem;
using launchertest::FakeUnit;
using launchertest::LauncherRun;
using qtest::CountOf;

namespace {

// A wait for the launcher's lines, per run of the application it waits through.
constexpr int kPatience = static_cast<int>(qtest::kFaultPatience.count());

const char* const kReset = "\x1b[0m";

std::vector<std::string> SavedFolders(const FakeUnit& unit) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(unit.Root("/writeable/crashes"), ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// "%Y-%m-%d_%H.%M.%S" followed by "_crash".
bool IsSavedFolderName(const std::string& name) {
    const std::string shape = "dddd-dd-dd_dd.dd.dd_crash";
    if (name.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(name[i])) : name[i] != shape[i]) return false;
    return true;
}

// The upload invocations recorded by the fake script, one list of lines each.
std::vector<std::vector<std::string>> Uploads(const FakeUnit& unit) {
    std::vector<std::vector<std::string>> calls;
    for (const auto& line : unit.Records("upload")) {
        if (line == "--")
            calls.emplace_back();
        else if (!calls.empty())
            calls.back().push_back(line);
    }
    return calls;
}

}  // namespace

TEST(LauncherStartUp, RefusesToRunUnlessTheLogLinkNamesTheLogFolder) {
    QTEST_SKIP_IF_REFUSED(RefusedChildSubreaper);
    struct Case {
        const char* name;
        const char* target;  // nullptr: no link; "": a plain folder
        int status;
        std::vector<std::string> output;
    } cases[] = {
        {"missing", nullptr, 254, {"Unable to read link_target: No such file or directory\n"}},
        {"folder", "", 254, {"Unable to read link_target: Invalid argument\n"}},
        {"elsewhere", "/tmp/amp-logs/old", 255,
         {"link_target = \"/tmp/amp-logs/old\"\n",
          "link_target does not match expected: \"/tmp/amp-logs/\"\n"}},
        {"other", "/var/log", 255,
         {"link_target = \"/var/log\"\n", "link_target does not match expected: \"/tmp/amp-logs/\"\n"}},
        {"quoted", "/tmp/a\"b&c", 255, {"link_target = \"/tmp/a&\"b&&c\"\n"}},
        {"plain", "/tmp/amp-logs", 0, {"link_target = \"/tmp/amp-logs\"\n"}},
        {"slash", "/tmp/amp-logs/", 0, {"link_target = \"/tmp/amp-logs/\"\n"}},
        {"doubled", "/tmp//amp-logs", 0, {"link_target = \"/tmp//amp-logs\"\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUnit unit;
        const std::string link = unit.Root("/home/root/8416/logout");
        fs::remove(link);
        if (c.target != nullptr && *c.target == '\0') fs::create_directory(link);
        if (c.target != nullptr && *c.target != '\0') fs::create_symlink(c.target, link);

        LauncherRun run(unit);
        EXPECT_EQ(run.FirstStatus(), c.status);
        if (c.status == 0) {
            EXPECT_TRUE(run.WaitFor("Unit serial number is", kPatience));
        }
        const std::string out = run.Output();
        for (const auto& text : c.output) EXPECT_NE(out.find(text), std::string::npos) << out;
        // A refused start logs nothing and creates no log file.
        EXPECT_EQ(fs::exists(unit.Root("/writeable/logout/launcher.log")), c.status == 0);
        if (c.status != 0) {
            EXPECT_EQ(out.find("Unit serial number"), std::string::npos) << out;
            EXPECT_TRUE(unit.Records("ping").empty());
        }
    }
}

TEST(LauncherStartUp, TakesTheSerialNumberFromTheHostName) {
    QTEST_SKIP_IF_REFUSED(RefusedChildSubreaper);
    struct Case {
        const char* hostname;  // nullptr: no /etc/hostname
        std::string serial;
    } cases[] = {
        {"preamp-0123\n", "0123"}, {"amp-12-ab\n", "ab"}, {"box\n", "box"},
        {"preamp-0123\n\n\n", "0123"}, {"preamp-0123", "0123"}, {nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hostname ? c.hostname : "(none)");
        FakeUnit unit;
        if (c.hostname)
            qtest::WriteFile(unit.Root("/etc/hostname"), c.hostname);
        else
            fs::remove(unit.Root("/etc/hostname"));
        LauncherRun run(unit);
        EXPECT_EQ(run.FirstStatus(), 0);
        ASSERT_TRUE(run.WaitFor("Unit serial number is", kPatience)) << run.Output();
        EXPECT_NE(run.Output().find("Unit serial number is " + c.serial + kReset + "\n"), std::string::npos)
            << run.Output();
        EXPECT_EQ(run.Output().find("Unable to open pipe"), std::string::npos);
    }
}

TEST(LauncherStartUp, WaitsForTheClockOnlyWhenOnline) {
    QTEST_SKIP_IF_REFUSED(RefusedChildSubreaper);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string thisYear = std::to_string(local.tm_year + 1900);

    struct Case {
        const char* name;
        int ping;
        std::vector<std::string> env;
        size_t waits;
        std::string year;
        bool warning;
    } cases[] = {
        {"offline", 1, {}, 0, "", false},
        // Each wait for the clock is a one-second pause: the launcher runs on
        // a clock ten times as fast.
        {"online, clock set", 0, qtest::FaketimeEnvironment("+0 x10"), 1, thisYear, false},
        {"online, clock never set", 0, qtest::FaketimeEnvironment("@2000-06-15 12:00:00 x10"), 9, "2000", true},
        // A clock that cannot be read has no year: it counts as not set. Past
        // 2038 it fails only where time_t has 32 bits.
        {"online, clock cannot be read", 0, qtest::FailingClockEnvironment("+0 x10"), 9, "", true},
        {"online, clock past 2038", 0, qtest::Past2038Environment("@2040-01-01 00:00:00 x10"),
         qtest::kWallClockEndsIn2038 ? 9u : 1u, qtest::kWallClockEndsIn2038 ? "" : "2040",
         qtest::kWallClockEndsIn2038},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUnit unit;
        unit.SetPingStatus(c.ping);
        LauncherRun run(unit, c.env);
        EXPECT_EQ(run.FirstStatus(), 0);
        ASSERT_TRUE(run.WaitFor("Starting a new launcher iteration", kPatience)) << run.Output();
        const std::string out = run.Output();
        EXPECT_EQ(unit.Records("ping"), std::vector<std::string>{"-c 1 -W 2 8.8.8.8"});
        EXPECT_EQ(out.find("We are offline, won't wait for time sync.") != std::string::npos, c.ping != 0)
            << out;
        EXPECT_EQ(
            CountOf(out, "Waiting for system time to synchronize with server before starting application..."),
            c.waits)
            << out;
        if (c.waits > 0 && !c.year.empty()) {
            EXPECT_EQ(CountOf(out, "Year reported is " + c.year + kReset), c.waits) << out;
        } else if (c.waits > 0) {
            EXPECT_EQ(CountOf(out, "System time cannot be read: Value too large for defined data type" +
                                       std::string(kReset)),
                      c.waits)
                << out;
            EXPECT_EQ(CountOf(out, "Year reported is"), 0u) << out;
        }
        EXPECT_EQ(out.find("System time never synchronized with server. Do we not have Internet access?") !=
                      std::string::npos,
                  c.warning)
            << out;
        // The application starts whatever the clock says.
        EXPECT_LT(out.find("Unit serial number is"), out.find("Starting a new launcher iteration"));
    }
}

TEST(LauncherLoop, SavesEachEndedRunAndStartsTheUploadBeforeTheNextRun) {
    QTEST_SKIP_IF_REFUSED(RefusedChildSubreaper);
    FakeUnit unit;
    // Run 1 exits with 3; run 2 reports itself over the memory limit and is
    // aborted by the watcher; run 3 stays.
    unit.SetApplication(R"(n=$(cat "$AMP_ROOT/runs" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$AMP_ROOT/runs"
echo "log of run $n" > "$AMP_ROOT/tmp/amp-logs/app.log"
echo "run $n of the app"
case $n in
1) exit 3 ;;
2) mkdir -p "$AMP_ROOT/proc/$$"
   printf 'Name:\tpython\nVmRSS:\t  380000 kB\n' > "$AMP_ROOT/proc/$$/status"
   printf %s $$ > "$AMP_ROOT/tmp/vexo-cp.pid"
   echo $$ > "$AMP_ROOT/aborted.pid"
   exec sleep 60 ;;
*) rm -f "$AMP_ROOT/tmp/vexo-cp.pid"; exec sleep 60 ;;
esac
)");
    LauncherRun run(unit);
    ASSERT_EQ(run.FirstStatus(), 0) << run.Output();
    ASSERT_TRUE(run.WaitFor("run 3 of the app", 3 * kPatience)) << run.Output();
    ASSERT_TRUE(run.WaitFor("S3-cmd: ", 2 * kPatience, 2)) << run.Output();
    const std::string out = run.Output();

    // Both ended runs reach the launcher as a child that exited with 0.
    EXPECT_EQ(CountOf(out, "child exiting with code 0" + std::string(kReset)), 2u) << out;
    const std::string aborted = qtest::ReadFile(unit.Root("/aborted.pid"));
    EXPECT_NE(out.find("Exceeded memory limit, killing process " + aborted.substr(0, aborted.size() - 1)),
              std::string::npos)
        << out;

    // The first pass saves nothing; each later one saves the run before it.
    const auto folders = SavedFolders(unit);
    ASSERT_EQ(folders.size(), 2u);
    for (size_t i = 0; i < folders.size(); ++i) {
        EXPECT_TRUE(IsSavedFolderName(folders[i])) << folders[i];
        EXPECT_EQ(qtest::ReadFile(unit.Root("/writeable/crashes/" + folders[i] + "/app.log")),
                  "log of run " + std::to_string(i + 1) + "\n");
    }
    EXPECT_LT(out.find("run 1 of the app"), out.find("S3-cmd: "));
    EXPECT_NE(out.find("S3-cmd: python /home/root/8416/upload_dir_to_s3.py 0123 /writeable/crashes " +
                       folders[0] + " 8416 &"),
              std::string::npos)
        << out;
    EXPECT_EQ(unit.Records("sync").size(), 2u);

    ASSERT_TRUE(qtest::WaitUntil([&] { return Uploads(unit).size() >= 2; }, std::chrono::seconds(10)));
    const auto uploads = Uploads(unit);
    ASSERT_EQ(uploads.size(), 2u);
    for (size_t i = 0; i < uploads.size(); ++i)
        EXPECT_EQ(uploads[i], (std::vector<std::string>{unit.Root("/home/root/8416/upload_dir_to_s3.py"),
                                                        "0123", unit.Root("/writeable/crashes"),
                                                        folders[i], "8416", "stdin=/dev/null"}));

    // The forked child logs through its own copy of the logger into the same file.
    const std::string log = qtest::ReadFile(unit.Root("/writeable/logout/launcher.log"));
    EXPECT_NE(log.find("No header defined\n"), std::string::npos);
    EXPECT_GE(CountOf(log, "fork() in child"), 3u) << log;
    EXPECT_GE(CountOf(log, "fork succeeded, returning pid "), 3u) << log;
    // Each line names the function of its step: main, also for the steps that helpers run.
    for (const char* line : {"]:main():Unit serial number is 0123", "]:main():We are offline, won't wait",
                             "]:main():Starting a new launcher iteration", "]:main():S3-cmd: python ",
                             "]:Start():About to fork()", "]:Join():child exiting with code 0",
                             "]:RunLoop():Exceeded memory limit, killing process "})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// A wall clock that cannot be read names the saved folders with a fixed
// text, numbered, never with a date it is not. Past 2038 it fails only where
// time_t has 32 bits. The launcher's pauses run ten times as fast.
TEST(LauncherLoop, SavedFoldersOfAClockThatCannotBeReadCarryNoDate) {
    QTEST_SKIP_IF_REFUSED(RefusedChildSubreaper);
    const std::pair<const char*, std::vector<std::string>> clocks[] = {
        {"wall clock fails", qtest::FailingClockEnvironment("+0 x10")},
        {"clock past 2038", qtest::Past2038Environment("@2040-01-01 00:00:00 x10")},
    };
    for (const auto& [name, env] : clocks) {
        SCOPED_TRACE(name);
        const bool fails = env == clocks[0].second || qtest::kWallClockEndsIn2038;
        FakeUnit unit;
        unit.SetPingStatus(1);
        // Runs 1 and 2 end at once; run 3 stays.
        unit.SetApplication(R"(n=$(cat "$AMP_ROOT/runs" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$AMP_ROOT/runs"
[ $n -le 2 ] || exec sleep 60
)");
        LauncherRun run(unit, env);
        ASSERT_EQ(run.FirstStatus(), 0) << run.Output();
        ASSERT_TRUE(run.WaitFor("S3-cmd: ", 2 * kPatience, 2)) << run.Output();
        const auto folders = SavedFolders(unit);
        if (fails) {
            EXPECT_EQ(folders, (std::vector<std::string>{"0000-00-00_00.00.00_2_crash", "0000-00-00_00.00.00_crash"}))
                << run.Output();
        } else {
            ASSERT_EQ(folders.size(), 2u);
            for (const auto& folder : folders) EXPECT_EQ(folder.substr(0, 11), "2040-01-01_") << folder;
        }
    }
}

// A save cut short (a kill, a power cut) leaves a ".partial-" folder: the
// launcher removes such folders at its start. A save that makes no folder is
// said in the log, and the upload is not started on a name that is not there.
TEST(LauncherLoop, UnfinishedSavesGoAtTheStartAndAFailedSaveIsNotUploaded) {
    QTEST_SKIP_IF_REFUSED(RefusedChildSubreaper);
    FakeUnit unit;
    const std::string cut = "/writeable/crashes/2017-03-05_14.02.09_crash.partial-a1B2c3";
    qtest::WriteFile(unit.Root(cut + "/app.log"), "cut");
    qtest::WriteFile(unit.Root("/writeable/crashes/2017-03-05_14.02.08_crash/app.log"), "whole");
    // Run 1 takes its log folder with it, so that its save fails; run 2 stays.
    unit.SetApplication(
        R"(n=$(cat "$AMP_ROOT/runs" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$AMP_ROOT/runs"
[ $n -le 1 ] || exec sleep 60
rm -rf "$AMP_ROOT/tmp/amp-logs"
)");
    LauncherRun run(unit);
    ASSERT_EQ(run.FirstStatus(), 0) << run.Output();
    ASSERT_TRUE(run.WaitFor("nothing to upload", kPatience)) << run.Output();
    ASSERT_TRUE(run.WaitFor("Starting a new launcher iteration", 2 * kPatience, 2)) << run.Output();
    const std::string out = run.Output();
    EXPECT_EQ(CountOf(out, "Removing unfinished log folder"), 1u) << out;
    EXPECT_LT(out.find("Removing unfinished log folder"), out.find("Starting a new launcher iteration"));
    EXPECT_EQ(SavedFolders(unit), std::vector<std::string>{"2017-03-05_14.02.08_crash"});
    EXPECT_EQ(CountOf(out, "S3-cmd: "), 0u) << out;
    EXPECT_EQ(unit.Records("sync").size(), 1u);
    EXPECT_TRUE(unit.Records("upload").empty());
}

TEST(LauncherLoop, GoesOnWhenNeitherTheApplicationNorTheUploadCanStart) {
    QTEST_SKIP_IF_REFUSED(RefusedChildSubreaper);
    FakeUnit unit;
    // No python anywhere on the search path.
    fs::remove(unit.Bin() + "/python");
    qtest::MakeDirs(unit.Tmp("tools"));
    fs::create_symlink("/bin/cat", unit.Tmp("tools/cat"));
    // Each iteration waits out the memory watcher's pause: the launcher runs
    // on a clock ten times as fast.
    std::vector<std::string> env = qtest::FaketimeEnvironment("+0 x10");
    env.push_back("PATH=" + unit.Bin() + ":" + unit.Tmp("tools"));
    LauncherRun run(unit, env);
    ASSERT_EQ(run.FirstStatus(), 0) << run.Output();
    ASSERT_TRUE(run.WaitFor("Starting a new launcher iteration", 3 * kPatience, 3)) << run.Output();
    const std::string out = run.Output();
    EXPECT_GE(CountOf(out, "child exiting with code 0"), 2u) << out;
    EXPECT_GE(CountOf(out, "ERROR calling s3 command!"), 1u) << out;
    EXPECT_LT(out.find("S3-cmd: "), out.find("ERROR calling s3 command!"));
    EXPECT_GE(SavedFolders(unit).size(), 1u);
}

// After a failed fork there is no child to wait for: the wait must not reap
// some other child of the process instead.
TEST(LauncherLoop, JoinAfterAFailedForkLeavesOtherChildrenAlone) {
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        qx::logger::Logger::setup("test", tmp / "logs", 100000, qx::logger::Logger::eDebug,
                                  qx::logger::Logger::eNone, qx::logger::Logger::eNone, false, "");
        QLOG_INFO << "logger ready";
        pid_t bystander = fork();
        if (bystander == 0) _exit(7);
        siginfo_t info{};
        waitid(P_PID, bystander, &info, WEXITED | WNOWAIT);  // a zombie from here on

        // An unprivileged user at its process limit cannot fork.
        rlimit none{0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0) {
            perror("dropping privileges");
            return 77;
        }
        AmpLauncher launcher;
        pid_t pid = launcher.Start();
        int joined = launcher.Join();
        int status = 0;
        pid_t reaped = waitpid(bystander, &status, WNOHANG);
        printf("start %d join %d bystander %s\n", pid, joined,
               reaped == bystander && WIFEXITED(status) && WEXITSTATUS(status) == 7 ? "intact" : "taken");
        return 0;
    });
    ASSERT_TRUE(r.exited) << r.output;
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("start -1 join -1 bystander intact\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("fork failed!\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Problem waiting on child"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("child exiting with code -1"), std::string::npos) << r.output;
}
