// The launcher's full course: 50 runs, then the reboot, which a process
// without CAP_SYS_BOOT is refused.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/launcher/launcher_test_support.h"
#include "tests/support/testsupport.h"

namespace fs = std::filesystem;
using launchertest::FakeUnit;
using launchertest::LauncherRun;
using qtest::CountOf;

namespace {

const std::vector<std::string> kNoBoot = {"setpriv", "--inh-caps=-all", "--bounding-set=-sys_boot",
                                          "--"};

std::vector<std::string> With(std::vector<std::string> front, const std::vector<std::string>& back) {
    front.insert(front.end(), back.begin(), back.end());
    return front;
}

}  // namespace

TEST(LauncherRetryLimit, RebootsAfterFiftyRunsAndEndsWhenTheRebootIsRefused) {
    QTEST_SKIP_IF_REFUSED(RefusedChildSubreaper);
    // The host must never reboot: check the wrapper before trusting it. Under
    // it CAP_SYS_BOOT is gone, and reboot(2) with a bad magic number (harmless
    // either way) answers EPERM, not EINVAL, as only an unprivileged caller gets.
    auto caps = qtest::RunProgram(With(kNoBoot, {"cat", "/proc/self/status"}));
    std::istringstream lines(caps.output);
    int checked = 0;
    for (std::string line; std::getline(lines, line);) {
        for (const char* field : {"CapEff:", "CapPrm:", "CapBnd:", "CapAmb:"}) {
            if (line.rfind(field, 0) != 0) continue;
            unsigned long long mask = std::stoull(line.substr(line.find_first_not_of(" \t", 7)), nullptr, 16);
            ASSERT_EQ(mask & (1ULL << 22), 0u) << line;
            ++checked;
        }
    }
    ASSERT_EQ(checked, 4) << caps.output;
    auto probe = qtest::RunProgram(With(
        kNoBoot, {"/usr/bin/python3", "-c",
                  "import ctypes; libc = ctypes.CDLL(None, use_errno=True); "
                  "libc.syscall(" + std::to_string(SYS_reboot) + ", 0, 0, 0, 0); "
                  "import errno; print(errno.errorcode[ctypes.get_errno()])"}));
    ASSERT_EQ(probe.output, "EPERM\n");

    FakeUnit unit;
    unit.SetApplication(R"(n=$(cat "$AMP_ROOT/runs" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$AMP_ROOT/runs"
echo "log of run $n" > "$AMP_ROOT/tmp/amp-logs/app.log"
echo "run $n of the app"
)");
    // Each run waits out the memory watcher's two-second pause: the launcher
    // runs on a clock fifty times as fast.
    LauncherRun run(unit, qtest::FaketimeEnvironment("+0 x50"), kNoBoot);
    ASSERT_EQ(run.FirstStatus(), 0) << run.Output();
    EXPECT_EQ(run.DaemonStatus(50 * 10), 0) << run.Output();  // fifty runs, each saved and uploaded
    const std::string out = run.Output();

    EXPECT_EQ(qtest::ReadFile(unit.Root("/runs")), "50\n");
    EXPECT_EQ(CountOf(out, "Starting a new launcher iteration"), 50u);
    EXPECT_EQ(CountOf(out, "child exiting with code 0"), 50u);
    const size_t limit = out.find("Exceeded RETRY_LIMIT, rebooting the system!");
    ASSERT_NE(limit, std::string::npos) << out;
    EXPECT_GT(limit, out.find("run 50 of the app"));
    EXPECT_NE(out.find("Some problem rebooting?? reboot() returned: -1", limit), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR: Operation not permitted\n", limit), std::string::npos) << out;
    EXPECT_EQ(out.find("sync ERROR"), std::string::npos) << out;

    // Runs 1 to 49 are saved and uploaded; the 50th is not, and one sync precedes the reboot.
    std::vector<std::string> folders;
    for (const auto& e : fs::directory_iterator(unit.Root("/writeable/crashes")))
        folders.push_back(e.path().string());
    std::sort(folders.begin(), folders.end());
    ASSERT_EQ(folders.size(), 49u);
    EXPECT_EQ(qtest::ReadFile(folders.back() + "/app.log"), "log of run 49\n");
    auto uploads = [&] { return CountOf(qtest::ReadFile(unit.Tmp("upload.rec")), "--\n"); };
    EXPECT_TRUE(qtest::WaitUntil([&] { return uploads() >= 49; }));
    EXPECT_EQ(uploads(), 49u);
    EXPECT_EQ(unit.Records("sync").size(), 50u);
}
