#include "common/toolrunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace Common {

namespace {

using Clock = std::chrono::steady_clock;

// How often a run with a ToolStop looks at it.
const int kStopLookMs = 50;

// Resolved in the parent: after fork only async-signal-safe calls are made.
std::string FindOnPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* env = std::getenv("PATH");
    std::string path = (env != nullptr && *env != '\0') ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::string();
}

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Milliseconds left before `deadline`, or -1 (wait forever) without one.
int PollTimeout(bool hasDeadline, Clock::time_point deadline) {
    if (!hasDeadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<int>(left.count());
}

// How the tool ended, from its wait status.
void RecordEnd(int status, ToolResult& result) {
    if (WIFEXITED(status)) {
        result.exited = true;
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signaled = true;
        result.signal = WTERMSIG(status);
    }
}

void Reap(pid_t pid, ToolResult& result) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid) RecordEnd(status, result);
}

// Killed tools that had not ended within their grace, reaped once they end.
// Every one is kept: a tool dropped from the list would stay a zombie until
// the process ends. Each entry is a child that still exists, so the kernel's
// limit on processes bounds the list.
std::mutex leftBehindMutex;
std::vector<pid_t> leftBehind;  // guarded by leftBehindMutex

// Reaps the tools left behind that have ended; the caller holds the lock.
void ReapLeftBehind() {
    leftBehind.erase(std::remove_if(leftBehind.begin(), leftBehind.end(),
                                    [](pid_t pid) {
                                        int status = 0;
                                        pid_t r;
                                        do {
                                            r = ::waitpid(pid, &status, WNOHANG);
                                        } while (r < 0 && errno == EINTR);
                                        return r != 0;  // reaped, or no longer ours to reap
                                    }),
                     leftBehind.end());
}

void SweepLeftBehind() {
    std::lock_guard<std::mutex> lock(leftBehindMutex);
    ReapLeftBehind();
}

// Waits up to `grace` for the killed tool to end; leaves it behind after.
void AwaitKilled(pid_t pid, std::chrono::milliseconds grace, ToolResult& result) {
    const Clock::time_point until = Clock::now() + grace;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return RecordEnd(status, result);
        if (r < 0 && errno != EINTR) return;
        if (Clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.leftBehind = true;
    std::lock_guard<std::mutex> lock(leftBehindMutex);
    ReapLeftBehind();
    leftBehind.push_back(pid);
}

// Finds the program on PATH and builds execv's argument list (pointing into
// `argv`); false, with startError set, when there is nothing to start.
bool PrepareExec(const std::vector<std::string>& argv, ToolResult& result, std::string& program,
                 std::vector<char*>& args) {
    if (argv.empty()) {
        result.startError = EINVAL;
        return false;
    }
    program = FindOnPath(argv[0]);
    if (program.empty()) {
        result.startError = ENOENT;
        return false;
    }
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return true;
}

// The child writes exec's errno into the close-on-exec pipe when exec fails;
// a successful exec closes it empty. Closes the read end; 0 when exec worked.
int ReadExecError(int& readFd) {
    int execErr = 0;
    ssize_t n;
    do {
        n = ::read(readFd, &execErr, sizeof execErr);
    } while (n < 0 && errno == EINTR);
    CloseFd(readFd);
    return n == static_cast<ssize_t>(sizeof execErr) ? execErr : 0;
}

}  // namespace

ToolResult ToolRunner::Run(const std::vector<std::string>& argv, const ToolOptions& options) {
    SweepLeftBehind();
    ToolResult result;
    if (options.stop != nullptr && options.stop->Stopped()) {
        result.stopped = true;
        return result;
    }
    std::string program;
    std::vector<char*> args;
    if (!PrepareExec(argv, result, program, args)) return result;

    int outPipe[2] = {-1, -1};
    int execPipe[2] = {-1, -1};  // carries errno of a failed exec
    int inFds[2] = {-1, -1};     // socket pair: a closed reader gives EPIPE, never SIGPIPE
    int nullFd = -1;
    auto closeAll = [&]() {
        CloseFd(outPipe[0]);
        CloseFd(outPipe[1]);
        CloseFd(execPipe[0]);
        CloseFd(execPipe[1]);
        CloseFd(inFds[0]);
        CloseFd(inFds[1]);
        CloseFd(nullFd);
    };
    bool ok = ::pipe2(outPipe, O_CLOEXEC) == 0 && ::pipe2(execPipe, O_CLOEXEC) == 0;
    if (ok && options.input)
        ok = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inFds) == 0;
    else if (ok)
        ok = (nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;
    if (!ok) {
        result.startError = errno;
        closeAll();
        return result;
    }
    const int childIn = options.input ? inFds[1] : nullFd;
    const char* cwd = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();

    pid_t pid = ::fork();
    if (pid < 0) {
        result.startError = errno;
        closeAll();
        return result;
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // The Python interpreter ignores SIGPIPE; a tool must not inherit that.
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(childIn, 0);
        ::dup2(outPipe[1], 1);
        if (options.mergeStderr) ::dup2(outPipe[1], 2);
        if (cwd == nullptr || ::chdir(cwd) == 0) ::execv(program.c_str(), args.data());
        int err = errno;
        ssize_t w = ::write(execPipe[1], &err, sizeof err);
        (void)w;
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // both sides set it, so a kill never misses the group
    CloseFd(outPipe[1]);
    CloseFd(execPipe[1]);
    CloseFd(inFds[1]);
    CloseFd(nullFd);

    const int execErr = ReadExecError(execPipe[0]);
    if (execErr != 0) {
        Reap(pid, result);
        result = ToolResult();
        result.startError = execErr;
        closeAll();
        return result;
    }
    result.started = true;

    const bool hasDeadline = options.deadline.count() > 0;
    const Clock::time_point deadline = Clock::now() + options.deadline;
    // Whether the tool must be killed now; notes why.
    const auto mustEnd = [&] {
        if (hasDeadline && PollTimeout(true, deadline) == 0) return result.timedOut = true;
        if (options.stop != nullptr && options.stop->Stopped()) return result.stopped = true;
        return false;
    };
    size_t inputDone = 0;
    if (!options.input) CloseFd(inFds[0]);
    if (inFds[0] >= 0) ::fcntl(inFds[0], F_SETFL, O_NONBLOCK);

    while (outPipe[0] >= 0 && !mustEnd()) {
        pollfd fds[2];
        int count = 0;
        fds[count++] = {outPipe[0], POLLIN, 0};
        if (inFds[0] >= 0) fds[count++] = {inFds[0], POLLOUT, 0};
        int timeout = PollTimeout(hasDeadline, deadline);
        if (options.stop != nullptr && (timeout < 0 || timeout > kStopLookMs)) timeout = kStopLookMs;
        int r = ::poll(fds, count, timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) continue;  // the checks above end the loop
        if (fds[0].revents != 0) {
            char buf[4096];
            ssize_t got = ::read(outPipe[0], buf, sizeof buf);
            if (got > 0)
                result.output.append(buf, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR)
                CloseFd(outPipe[0]);
        }
        if (count > 1 && fds[1].revents != 0) {
            const std::string& input = *options.input;
            ssize_t put = ::send(inFds[0], input.data() + inputDone, input.size() - inputDone, MSG_NOSIGNAL);
            if (put > 0) inputDone += static_cast<size_t>(put);
            if ((put < 0 && errno != EINTR && errno != EAGAIN) || inputDone == input.size())
                CloseFd(inFds[0]);
        }
    }
    CloseFd(inFds[0]);

    // Output is closed; the tool may still be running.
    while (outPipe[0] < 0 && (hasDeadline || options.stop != nullptr)) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            RecordEnd(status, result);
            return result;
        }
        if (r < 0 && errno != EINTR) return result;
        if (mustEnd()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    CloseFd(outPipe[0]);
    if (result.timedOut || result.stopped) {
        // wget retries on its own; only killing the group bounds the wait.
        ::kill(-pid, SIGKILL);
        AwaitKilled(pid, options.killGrace, result);
    } else {
        Reap(pid, result);
    }
    return result;
}

ToolResult ToolRunner::RunShell(const std::string& commandLine, const ToolOptions& options) {
    return Run({"/bin/sh", "-c", commandLine}, options);
}

size_t ToolRunner::LeftBehind() {
    std::lock_guard<std::mutex> lock(leftBehindMutex);
    ReapLeftBehind();
    return leftBehind.size();
}

ToolResult ToolRunner::Start(const std::vector<std::string>& argv) {
    ToolResult result;
    std::string program;
    std::vector<char*> args;
    if (!PrepareExec(argv, result, program, args)) return result;

    int execPipe[2] = {-1, -1};  // carries errno of a failed exec
    int nullFd = -1;
    if (::pipe2(execPipe, O_CLOEXEC) != 0 || (nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) {
        result.startError = errno;
        CloseFd(execPipe[0]);
        CloseFd(execPipe[1]);
        return result;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        result.startError = errno;
        CloseFd(execPipe[0]);
        CloseFd(execPipe[1]);
        CloseFd(nullFd);
        return result;
    }
    if (pid == 0) {
        // The middle process ends at once, so init adopts the tool.
        ::setsid();
        pid_t tool = ::fork();
        if (tool != 0) {
            int err = errno;
            if (tool < 0) {
                ssize_t w = ::write(execPipe[1], &err, sizeof err);
                (void)w;
            }
            ::_exit(0);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(nullFd, 0);
        ::execv(program.c_str(), args.data());
        int err = errno;
        ssize_t w = ::write(execPipe[1], &err, sizeof err);
        (void)w;
        ::_exit(127);
    }
    CloseFd(execPipe[1]);
    CloseFd(nullFd);
    ToolResult middle;
    Reap(pid, middle);
    const int execErr = ReadExecError(execPipe[0]);
    if (execErr != 0) {
        result.startError = execErr;
        return result;
    }
    result.started = true;
    return result;
}

}  // namespace Common
