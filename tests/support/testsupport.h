// Helpers shared by the C++ tests: temporary trees, environment overrides,
// fake outside tools and scenarios run in a child process.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace qtest {

// How many times longer the same work takes where the tests run: 1 natively,
// more under the emulator that runs a cross build's tests and in the
// sanitize build (the build's QUELLON_TEST_TIME_SCALE). The entries' limits (tests/CMakeLists.txt) and the
// patience below count it.
constexpr int kTimeScale = QUELLON_TEST_TIME_SCALE;

// A fresh directory removed with everything below it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Sets (or unsets, with nullptr) an environment variable for its lifetime.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const char* value);
    ~ScopedEnv();

private:
    std::string name_;
    bool had_;
    std::string old_;
};

// Puts `dir` first on PATH for its lifetime.
class ScopedPathPrepend {
public:
    explicit ScopedPathPrepend(const std::string& dir);

private:
    ScopedEnv env_;
};

void WriteFile(const std::string& path, const std::string& content, bool executable = false);
std::string ReadFile(const std::string& path);  // empty when missing
bool Exists(const std::string& path);
void MakeDirs(const std::string& path);

// Writes an executable shell script `dir/name`. The script body runs under
// /bin/sh; "$FAKE_LOG" is not set for it: scripts record what they need.
void MakeFakeTool(const std::string& dir, const std::string& name, const std::string& body);
// A fake tool that appends each run to `record` (its argument count, then one
// argument a line) and then runs `then`.
void MakeRecordingFakeTool(const std::string& dir, const std::string& name, const std::string& record,
                           const std::string& then);

struct ChildResult {
    bool exited = false;    // ended through exit/_exit
    int status = -1;        // exit status when exited
    bool signaled = false;  // ended by a signal
    int signal = 0;
    bool timedOut = false;  // killed after the time limit
    std::string output;     // stdout and stderr together
};

// Runs `body` in a forked child with stdout and stderr captured. The child
// exits with body's result; a child still running after `timeoutSec` is killed.
ChildResult RunInChild(const std::function<int()>& body, int timeoutSec = 30 * kTimeScale);

// Runs a program with arguments (no shell), optionally in `cwd` and with
// NAME=value settings added to its environment, capturing its stdout and
// stderr together.
ChildResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd = "",
                       int timeoutSec = 30 * kTimeScale, const std::vector<std::string>& env = {});

// NAME=value settings that run a child under libfaketime at `when`: frozen
// at "2017-03-05 14:02:09", running from "@2017-03-05 14:02:09", or from now
// ten times as fast with "+0 x10" (sleeps shortened alike). The monotonic
// clock stays real, and a sanitizer build's check that its runtime
// comes first is turned off. Throws std::runtime_error when libfaketime is
// not installed (scripts/setup.sh installs it).
std::vector<std::string> FaketimeEnvironment(const std::string& when);

// This process's virtual memory in kB, as /proc/self/status gives it in the
// line `field` ("VmSize", or "VmPeak", which counts allocations never
// touched too); -1 when there is no such line.
long VirtualMemoryKb(const std::string& field);
// Starts the process's peak resident size ("VmHWM") anew at its present size.
void ResetPeakResidentMemory();

// NAME=value settings that run a child whose wall clock cannot be read, as on
// a 32-bit time_t from 2038-01-19 on: time(), gettimeofday() and
// clock_gettime() of the wall clocks fail with EOVERFLOW (the preloaded
// tests/support/failingclock.c; a test that uses it depends on
// quellon_failingclock). With `faketime` (as FaketimeEnvironment takes it)
// the child's pauses follow libfaketime's clock.
std::vector<std::string> FailingClockEnvironment(const std::string& faketime = "");

// NAME=value settings that run a child which is killed (SIGKILL) just before
// its `n`-th call that removes or renames a name in the file system, over all
// its threads (the preloaded tests/support/killat.c; a test that uses it
// depends on quellon_killat). The programs it starts are not killed.
std::vector<std::string> KillAtEnvironment(long n);

// NAME=value settings that run a child whose wall clock stands at `faketime`,
// a date past 2038-01-19 (as FaketimeEnvironment takes it). Where time_t has
// 32 bits libfaketime cannot set such a date (it starts the clock at the last
// second of 1969), while the C library's own calls fail there with EOVERFLOW:
// the child gets that failure, as FailingClockEnvironment gives it, its
// pauses still following `faketime`'s rate.
std::vector<std::string> Past2038Environment(const std::string& faketime);

// Whether the wall clock fails to read past 2038-01-19 here: time_t has 32
// bits (Debian's armhf).
constexpr bool kWallClockEndsIn2038 = sizeof(time_t) < 8;

// The limit of a wait for what comes unless something is broken (a thread's
// work, a line, a child): only a fault reaches it, however loaded the
// machine or slow its emulated processor.
constexpr std::chrono::seconds kFaultPatience{30 * kTimeScale};

// Polls `condition` until it holds (true) or `limit` has passed (false).
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = kFaultPatience);

// How often `what` stands in `text`, overlaps counted.
size_t CountOf(const std::string& text, const std::string& what);
// Waits until the file at `path`, where a child writes its output or a fake
// tool its record, holds `text` at least `count` times (true), or until
// `limit` has passed or `givenUp` holds, as for a child that has ended (false).
bool WaitForText(const std::string& path, const std::string& text, size_t count = 1,
                 std::chrono::milliseconds limit = kFaultPatience, const std::function<bool()>& givenUp = {});

// This process's resident memory (VmRSS) in KiB, -1 when unreadable, and
// its open descriptors.
long ResidentKiB();
size_t OpenDescriptors();

// Source and build folders, from the test environment.
std::string SourceDir();
std::string BinaryDir();

// What the emulator that runs the tests on another architecture (qemu-user
// 7.2) refuses although every kernel grants it, as a skip reason; "" where it
// is granted. Probed without side effects.
std::string RefusedChildSubreaper();     // prctl PR_*_CHILD_SUBREAPER
std::string RefusedMulticastInterface();  // setsockopt IP_MULTICAST_IF

}  // namespace qtest

// Skips the test, with the reason, when the emulator refuses what it needs
// (RefusedChildSubreaper, RefusedMulticastInterface).
#define QTEST_SKIP_IF_REFUSED(probe)                       \
    do {                                                   \
        const std::string qtestRefusal = qtest::probe();   \
        if (!qtestRefusal.empty()) GTEST_SKIP() << qtestRefusal; \
    } while (false)
