/*
 * Builds a throwaway unit root whose outside tools are fake scripts that append their arguments to
 * ".rec" files, and runs the launcher binary against it. FakeUnit lays out the folders, the log
 * link, the hostname and the scripts. LauncherRun makes the test process a child subreaper, forks
 * the launcher with its output sent to a per-run file, and then waits for the first process, the
 * detached process it hands over, or text in the output. FirstStatus must come before
 * DaemonStatus, since only it finds the detached process; the destructor's KillAll clears every
 * remaining child.
 */
#include "tests/common/launcher/launcher_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace launchertest {

namespace {

// Reads each /proc/<pid>/stat and keeps the pids whose parent field equals parent; the fields are
// taken after the last ')' because the command name in parentheses may itself hold spaces or ')'.
// If /proc cannot be opened, the list is empty.
std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return children;
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // Skips names that are not wholly a positive number, such as "self".
        if (*end != '\0' || pid <= 0) continue;
        std::string stat = qtest::ReadFile("/proc/" + std::string(e->d_name) + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) children.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return children;
}

// Numbers the output files, so several runs on one unit never share one.
std::atomic<int> runCounter{0};

}  // namespace

// The defaults are a log link to /tmp/amp-logs, a hostname giving serial "0123", a ping that fails
// (offline), and a python that runs its script with /bin/sh, so each test application is a shell
// script.
FakeUnit::FakeUnit(std::uint64_t writeableBytes) : layout_(Root(), writeableBytes) {
    qtest::MakeDirs(Root("/home/root/8416"));
    qtest::MakeDirs(Root("/tmp/amp-logs"));
    qtest::MakeDirs(Root("/writeable"));
    if (symlink("/tmp/amp-logs", Root("/home/root/8416/logout").c_str()) != 0)
        throw std::runtime_error("cannot make the log link");
    qtest::WriteFile(Root("/etc/hostname"), "preamp-0123\n");
    SetPingStatus(1);
    qtest::MakeFakeTool(Bin(), "sync", "echo sync >> '" + Tmp("sync.rec") + "'\nexit 0");
    qtest::MakeFakeTool(Bin(), "python", "exec /bin/sh \"$@\"");
    // The record goes out in one write: a test may read it while the upload runs.
    qtest::WriteFile(Root("/home/root/8416/upload_dir_to_s3.py"),
                     "record=$(printf '%s\\n' -- \"$0\" \"$@\" \"stdin=$(readlink /proc/self/fd/0)\")\n"
                     "printf '%s\\n' \"$record\" >> '" + Tmp("upload.rec") + "'\n");
    SetApplication("echo app ran\n");
}

// Status 0 makes the launcher see the unit as online; every call also records its arguments in
// ping.rec.
void FakeUnit::SetPingStatus(int status) {
    qtest::MakeFakeTool(Bin(), "ping",
                        "echo \"$@\" >> '" + Tmp("ping.rec") + "'\nexit " + std::to_string(status));
}

void FakeUnit::SetApplication(const std::string& body) {
    qtest::WriteFile(Root("/home/root/8416/python_main.py"), body);
}

// One entry per recorded line; for uploads a "--" line opens each call.
std::vector<std::string> FakeUnit::Records(const std::string& tool) const {
    std::vector<std::string> lines;
    std::istringstream in(qtest::ReadFile(Tmp(tool + ".rec")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

LauncherRun::LauncherRun(const FakeUnit& unit, const std::vector<std::string>& env,
                         const std::vector<std::string>& wrapper) {
    // With this set, the launcher's detached process is reparented to the test process once the
    // first process exits, so waitpid can reap it.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error("no subreaper");
    outFile_ = unit.Tmp("out-" + std::to_string(++runCounter) + ".txt");
    std::vector<std::string> argv = wrapper;
    argv.push_back(qtest::BinaryDir() + "/bin/launcher");
    const std::string cwd = unit.Root("/home/root/8416");
    const std::string path = unit.Bin() + ":/usr/sbin:/usr/bin:/sbin:/bin";
    const std::string root = unit.Root();
    // Flushes stdio buffers so the forked child cannot write them a second time.
    fflush(nullptr);
    first_ = fork();
    if (first_ < 0) throw std::runtime_error("fork failed");
    if (first_ == 0) {
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        int in = open("/dev/null", O_RDONLY);
        int out = open(outFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Exit 126 marks a failed setup; 127 marks a failed exec.
        if (in < 0 || out < 0 || chdir(cwd.c_str()) != 0) _exit(126);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        setenv("AMP_ROOT", root.c_str(), 1);
        setenv("PATH", path.c_str(), 1);
        // putenv keeps the pointer, not a copy; the strings stay valid until execvp replaces the
        // image.
        for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
}

LauncherRun::~LauncherRun() { KillAll(); }

int LauncherRun::FirstStatus(int timeoutSec) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    while (!firstDone_ && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(first_, &status, WNOHANG) == first_) {
            firstDone_ = true;
            // An exit by signal reports -1.
            firstStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            // The detached process has been handed to us by now.
            std::vector<pid_t> orphans = ChildrenOf(getpid());
            // Takes the first child listed, if any; otherwise DaemonStatus returns -1.
            if (!orphans.empty()) daemon_ = orphans.front();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return firstStatus_;
}

std::string LauncherRun::Output() const { return qtest::ReadFile(outFile_); }

bool LauncherRun::WaitFor(const std::string& text, int timeoutSec, int count) {
    return qtest::WaitForText(outFile_, text, static_cast<size_t>(count), std::chrono::seconds(timeoutSec));
}

// Gives -1 when there is no detached process, on a timeout or on death by signal; a reaped process
// clears daemon_, so a second call gives -1.
int LauncherRun::DaemonStatus(int timeoutSec) {
    if (daemon_ <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(daemon_, &status, WNOHANG) == daemon_) {
            daemon_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

void LauncherRun::KillAll() {
    if (!firstDone_) kill(first_, SIGKILL);
    // The detached process leads its own session: its group holds the
    // application, the shells and the uploads it started.
    if (daemon_ > 0) {
        // The negative pid reaches the whole process group.
        kill(-daemon_, SIGKILL);
        kill(daemon_, SIGKILL);
    }
    auto deadline = std::chrono::steady_clock::now() + qtest::kFaultPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each pass kills every child and its group, including orphans handed over later, and
        // reaps at most one; it returns once waitpid reports ECHILD or kFaultPatience runs out.
        for (pid_t child : ChildrenOf(getpid())) {
            kill(-child, SIGKILL);
            kill(child, SIGKILL);
        }
        int status = 0;
        pid_t reaped = waitpid(-1, &status, WNOHANG);
        if (reaped < 0 && errno == ECHILD) return;
        if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace launchertest
