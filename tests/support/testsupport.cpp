/*
 * Test helpers: RAII guards for temporary directories and environment variables, writers for files
 * and fake shell tools, and one fork-and-capture path shared by RunInChild and RunProgram.
 * ForkCapturing makes a pipe, forks, and gives the write end to a child lambda that redirects
 * stdout and stderr onto it and never returns. Collect then drains the read end under a deadline,
 * kills the child on timeout and reaps it into a ChildResult. The environment builders return
 * NAME=value lists for RunProgram's env argument, building LD_PRELOAD from shims plus what this
 * process already preloads.
 */
#include "tests/support/testsupport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace qtest {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quellon-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer in place, so tmpl holds the created path
    // afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const std::string& name, const char* value) : name_(name) {
    const char* old = std::getenv(name.c_str());
    had_ = old != nullptr;
    // The old value is copied now, because a later setenv may invalidate the pointer getenv
    // returned.
    if (had_) old_ = old;
    if (value)
        setenv(name.c_str(), value, 1);
    else
        unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

static std::string PrependedPath(const std::string& dir) {
    const char* old = std::getenv("PATH");
    // With PATH unset, dir "/tmp/t" gives "/tmp/t:/usr/bin:/bin", so the usual tools stay
    // reachable behind the fake ones.
    return dir + ":" + (old ? old : "/usr/bin:/bin");
}

ScopedPathPrepend::ScopedPathPrepend(const std::string& dir)
    : env_("PATH", PrependedPath(dir).c_str()) {}

void WriteFile(const std::string& path, const std::string& content, bool executable) {
    fs::path p(path);
    // Missing parent folders are created, so a test can write "a/b/c.txt" under a fresh TempDir
    // directly.
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    // Checked after close so that a failed final flush is also reported.
    if (!out) throw std::runtime_error("cannot write " + path);
    // The result is mode 0755: owner rwx, group and others r-x.
    if (executable) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read |
                                              fs::perms::group_exec | fs::perms::others_read |
                                              fs::perms::others_exec);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Exists(const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink still counts as existing.
    return fs::exists(fs::symlink_status(path, ec));
}

void MakeDirs(const std::string& path) { fs::create_directories(path); }

void MakeFakeTool(const std::string& dir, const std::string& name, const std::string& body) {
    WriteFile(dir + "/" + name, "#!/bin/sh\n" + body + "\n", true);
}

void MakeRecordingFakeTool(const std::string& dir, const std::string& name, const std::string& record,
                           const std::string& then) {
    // For arguments "a b" and "c" the record gains "2", "a b", "c", one per line; the record path
    // is single-quoted in the script, so it must not contain a quote.
    MakeFakeTool(
        dir, name,
        "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> '" + record + "'\n" + then);
}

static ChildResult Collect(pid_t pid, int readFd, int timeoutSec) {
    ChildResult r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    char buf[4096];
    bool open = true;
    while (open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // After a poll timeout the loop comes back here with nothing left and kills the child; the
        // waitpid below then reports it as signaled by SIGKILL.
        if (left <= 0) {
            r.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd pfd{readFd, POLLIN, 0};
        int n = poll(&pfd, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        // A zero result is a poll timeout and is handled by the deadline check above.
        if (n <= 0) continue;
        ssize_t got = read(readFd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // EOF arrives only when every process holding the write end has closed it, which is why
        // the parent closes its copy before calling here.
        if (got <= 0) open = false;
        else r.output.append(buf, static_cast<size_t>(got));
    }
    close(readFd);
    int st = 0;
    // Always reaps the child, whether it ended on its own or was killed, so no zombie is left
    // behind.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st)) {
        r.exited = true;
        r.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        r.signaled = true;
        r.signal = WTERMSIG(st);
    }
    return r;
}

// Forks a child whose standard output and error go to one pipe, runs
// `inChild` there (which must not return), and collects what it writes.
static ChildResult ForkCapturing(const std::function<void(int output)>& inChild, int timeoutSec) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // Buffered output is flushed before fork, or the child would inherit it and write it a second
    // time.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(fds[0]);
        inChild(fds[1]);
    }
    // The parent's copy of the write end must be closed, or reads would never see EOF.
    close(fds[1]);
    return Collect(pid, fds[0], timeoutSec);
}

ChildResult RunInChild(const std::function<int()>& body, int timeoutSec) {
    return ForkCapturing(
        [&body](int output) {
            dup2(output, STDOUT_FILENO);
            dup2(output, STDERR_FILENO);
            close(output);
            int rc = 0;
            try {
                rc = body();
            } catch (const std::exception& e) {
                fprintf(stderr, "uncaught exception in child: %s\n", e.what());
                // Exit code 250 marks a std::exception that escaped body; its message goes into
                // the captured output.
                rc = 250;
            }
            fflush(stdout);
            fflush(stderr);
            // _exit skips atexit handlers and static destructors that belong to the parent's
            // state.
            _exit(rc);
        },
        timeoutSec);
}

ChildResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd, int timeoutSec,
                       const std::vector<std::string>& env) {
    return ForkCapturing(
        [&](int output) {
            // Settings are applied only after fork, so the test process's own environment is
            // unchanged.
            for (const auto& setting : env) putenv(strdup(setting.c_str()));
            int devnull = open("/dev/null", O_RDONLY);
            // stdin comes from /dev/null, so a program that reads input sees EOF instead of the
            // test's terminal.
            if (devnull >= 0) dup2(devnull, STDIN_FILENO);
            dup2(output, STDOUT_FILENO);
            dup2(output, STDERR_FILENO);
            close(output);
            // Exit code 126 means chdir failed and 127 means execvp failed, both told apart from
            // the program's own codes.
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        },
        timeoutSec);
}

namespace {

// A sanitizer build checks that its runtime is loaded first; a preload is.
std::string AsanPreloadOption() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Existing options are kept: "halt_on_error=1" becomes
    // "ASAN_OPTIONS=halt_on_error=1:verify_asan_link_order=0".
    return std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
}

// LD_PRELOAD with `libraries` first and what this process preloads after
// them (under qemu-user, the emulator shim every test needs).
std::string PreloadSetting(const std::string& libraries) {
    const char* inherited = std::getenv("LD_PRELOAD");
    // An empty inherited LD_PRELOAD adds nothing, so no trailing space appears.
    return "LD_PRELOAD=" + libraries + (inherited && *inherited ? " " + std::string(inherited) : "");
}

}  // namespace

std::vector<std::string> FaketimeEnvironment(const std::string& when) {
    std::string library;
    // The last candidate that exists wins; only one per architecture is expected.
    for (const char* candidate : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                                  "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1",
                                  "/usr/lib/arm-linux-gnueabihf/faketime/libfaketimeMT.so.1"})
        if (Exists(candidate)) library = candidate;
    if (library.empty()) throw std::runtime_error("libfaketime is not installed");
    return {PreloadSetting(library), "FAKETIME=" + when, "FAKETIME_DONT_FAKE_MONOTONIC=1", AsanPreloadOption()};
}

std::vector<std::string> FailingClockEnvironment(const std::string& faketime) {
    const std::string shim = BinaryDir() + "/lib/libquellon_failingclock.so";
    if (!Exists(shim)) throw std::runtime_error(shim + " is not built");
    if (faketime.empty()) return {PreloadSetting(shim), AsanPreloadOption()};
    std::vector<std::string> env = FaketimeEnvironment(faketime);
    // The shim first, so that its clock calls are the ones the program gets.
    env[0].insert(strlen("LD_PRELOAD="), shim + " ");
    return env;
}

std::vector<std::string> KillAtEnvironment(long n) {
    const std::string shim = BinaryDir() + "/lib/libquellon_killat.so";
    if (!Exists(shim)) throw std::runtime_error(shim + " is not built");
    return {PreloadSetting(shim), "QTEST_KILL_AT=" + std::to_string(n), AsanPreloadOption()};
}

long VirtualMemoryKb(const std::string& field) {
    std::istringstream status(ReadFile("/proc/self/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Writing 5 to clear_refs is the kernel's request to reset the peak resident size (VmHWM).
void ResetPeakResidentMemory() { WriteFile("/proc/self/clear_refs", "5"); }

std::vector<std::string> Past2038Environment(const std::string& faketime) {
    return kWallClockEndsIn2038 ? FailingClockEnvironment(faketime) : FaketimeEnvironment(faketime);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so a zero limit still checks it once; it is
    // polled every 5 ms.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search restarts one past each match, so "aa" is found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool WaitForText(const std::string& path, const std::string& text, size_t count,
                 std::chrono::milliseconds limit, const std::function<bool()>& givenUp) {
    const auto holds = [&] { return CountOf(ReadFile(path), text) >= count; };
    // Looked at once more after giving up: the text may have come just before.
    return WaitUntil([&] { return holds() || (givenUp && givenUp()); }, limit) && holds();
}

long ResidentKiB() { return VirtualMemoryKb("VmRSS"); }

size_t OpenDescriptors() {
    // The listing may include the descriptor the iterator itself holds open.
    const std::filesystem::directory_iterator entries("/proc/self/fd");
    return static_cast<size_t>(std::distance(begin(entries), end(entries)));
}

static std::string EnvOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

std::string SourceDir() { return EnvOr("QUELLON_SOURCE_DIR", "."); }
std::string BinaryDir() { return EnvOr("QUELLON_BINARY_DIR", "."); }

std::string RefusedChildSubreaper() {
    int subreaper = 0;
    // Only EINVAL is taken as a refusal; any other failure is not reported as one.
    if (prctl(PR_GET_CHILD_SUBREAPER, &subreaper) != 0 && errno == EINVAL)
        return "the emulator refuses PR_SET_CHILD_SUBREAPER (qemu-user 7.2), which the launcher needs";
    return "";
}

std::string RefusedMulticastInterface() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // If no socket can be made, nothing is reported as refused.
    if (fd < 0) return "";
    in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    const bool refused = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &any, sizeof any) != 0 && errno == ENOPROTOOPT;
    close(fd);
    return refused ? "the emulator refuses IP_MULTICAST_IF (qemu-user 7.2), which UPnP discovery needs" : "";
}

}  // namespace qtest
