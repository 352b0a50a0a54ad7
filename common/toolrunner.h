// Runs outside tools (wget, gpg, mount, ...) and captures what they print.
//
// A tool that gets a value from outside the unit is started with Run: no
// shell, each value one argument, so no text it receives can change the
// command. Fixed command lines may use RunShell. Either can be given a hard
// deadline: the tool runs in a process group of its own, and the whole group
// is killed when the deadline passes, whatever retries the tool makes itself.
// Another thread can end it sooner through a ToolStop. A killed tool is
// waited for at most its `killGrace`: one in uninterruptible sleep (a mount
// on a failing stick) dies only when its call returns, and its caller must
// not wait for that. Such a tool is left behind, reaped by a later run once
// it has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace Common {

struct ToolResult {
    bool started = false;  // the program was found and executed
    int startError = 0;    // errno of the failed start when not started
    bool exited = false;   // ended through exit; `status` is its exit status
    int status = -1;
    bool signaled = false;  // ended by a signal (also after a time-out)
    int signal = 0;
    bool timedOut = false;    // killed because the deadline passed
    bool stopped = false;     // killed, or never started, because its ToolStop was stopped
    bool leftBehind = false;  // killed, but not ended within its killGrace; how it ends is not known
    std::string output;       // standard output (and standard error when merged)

    // Started, ran to its end and reported status 0.
    bool Succeeded() const { return started && exited && status == 0; }
};

// Ends tools early on request of another thread: once stopped, a tool run
// with it is killed (its whole group, as at the deadline) within a moment,
// and none is started, until it is reset.
class ToolStop {
public:
    void Stop() { stopped_ = true; }
    void Reset() { stopped_ = false; }
    bool Stopped() const { return stopped_; }

private:
    std::atomic<bool> stopped_{false};
};

struct ToolOptions {
    // Zero means no deadline: the tool may run as long as it likes.
    std::chrono::milliseconds deadline{0};
    // Capture standard error with standard output; otherwise it goes to the
    // caller's standard error, as with popen.
    bool mergeStderr = false;
    // Written to the tool's standard input, which is then closed; without it
    // the tool reads /dev/null. Keeps secrets off the command line.
    std::optional<std::string> input;
    // The tool's working directory; empty keeps the caller's. A folder that
    // cannot be entered makes the start fail (`startError`).
    std::string workingDirectory;
    // When given and stopped, ends the tool before its deadline; it must
    // outlive the run.
    const ToolStop* stop = nullptr;
    // How long a tool killed at its deadline or stop is waited for before
    // it is left behind: the run returns at most this long after the kill.
    std::chrono::milliseconds killGrace{2000};
};

class ToolRunner {
public:
    // Starts argv[0] (looked up on PATH unless it holds a "/") with argv as
    // its arguments, without a shell, and waits for it to end.
    static ToolResult Run(const std::vector<std::string>& argv, const ToolOptions& options = {});

    // Runs a fixed command line through /bin/sh -c. Never put outside text in
    // `commandLine`; quote unit paths with Common::ShellQuotedUnitPath.
    static ToolResult RunShell(const std::string& commandLine, const ToolOptions& options = {});

    // Starts argv[0] like Run and returns without waiting: the tool runs on
    // in the background, reading /dev/null and writing to the caller's
    // output, and is reaped by init. Only `started` and `startError` are set.
    static ToolResult Start(const std::vector<std::string>& argv);

    // The tools left behind that have not ended yet, after reaping the others.
    static size_t LeftBehind();
};

}  // namespace Common
