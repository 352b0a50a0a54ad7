#include "common/launcher/memwatcher.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/logger/log.h"
#include "common/unitpath.h"

QLOG_SOURCE("memwatcher.cpp");

namespace {

// The process id when `text` is nothing but a positive decimal pid_t, else 0.
pid_t ParsePid(const std::string& text) {
    if (text.empty()) return 0;
    long long value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
        value = value * 10 + (c - '0');
        if (value > INT_MAX) return 0;
    }
    return static_cast<pid_t>(value);
}

// The leading decimal number of `text`, 0 when there is none; clamped to int.
int LeadingNumber(const char* text) {
    long long value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        value = value * 10 + (*text - '0');
        if (value > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(value);
}

}  // namespace

MemWatcher::MemWatcher(int max_usage, std::string pid_file_name, std::chrono::milliseconds startPause,
                       std::chrono::milliseconds interval)
    : Common::Thread("MemWatcher", false, Common::stack::kWorker),
      previous_mem_usage(0),
      MAX_USAGE(max_usage),
      LOG_MEM_USAGE_DIFF(10000),
      pid_file_name_(std::move(pid_file_name)),
      startPause_(startPause),
      interval_(interval) {}

MemWatcher::~MemWatcher() = default;

bool MemWatcher::LogMemUsage(int usage) {
    if (usage - previous_mem_usage > LOG_MEM_USAGE_DIFF ||
        previous_mem_usage - usage > LOG_MEM_USAGE_DIFF) {
        previous_mem_usage = usage;
        return true;
    }
    return false;
}

void MemWatcher::RunLoop() {
    std::this_thread::sleep_for(startPause_);

    FILE* pidFile = fopen(Common::UnitPath(pid_file_name_).c_str(), "r");
    if (pidFile == nullptr) {
        int err = errno;
        QLOG_ERROR << "WOAH! couldn't open pid file " << pid_file_name_;
        errno = err;
        perror("ERROR");
        return;
    }
    char text[1024];
    size_t got = fread(text, 1, sizeof text - 1, pidFile);
    text[got] = '\0';
    if (got == 0) {
        int err = errno;
        QLOG_ERROR << "WOAH! couldn't read any bytes out of " << pid_file_name_;
        errno = err;
        perror("ERROR");
        fclose(pidFile);
        return;
    }
    fclose(pidFile);

    // The status path takes the text as it stands, a line end included:
    // such a path does not open, and the watcher ends there.
    const std::string pidText(text);
    const std::string statusPath = ("/proc/" + pidText + "/status").substr(0, sizeof text - 1);

    while (GetKeepRunning()) {
        FILE* status = fopen(Common::UnitPath(statusPath).c_str(), "r");
        if (status == nullptr) {
            int err = errno;
            QLOG_ERROR << "WOAH! couldn't open proc file " << statusPath;
            errno = err;
            perror("ERROR");
            return;
        }
        char line[1024];
        bool found = false;
        int usage = 0;
        while (fgets(line, sizeof line, status) != nullptr) {
            if (std::strncmp(line, "VmRSS:", 6) == 0) {
                const char* p = line + 6;
                while (std::isspace(static_cast<unsigned char>(*p))) ++p;
                usage = LeadingNumber(p);
                found = true;
                break;
            }
        }
        if (found) {
            if (LogMemUsage(usage)) {
                QLOG_INFO << "Current memory usage is " << usage << ", limit is " << MAX_USAGE;
                if (usage < MAX_USAGE) QLOG_INFO << "We were within the limit";
            }
            if (usage < MAX_USAGE) {
                fclose(status);
                std::this_thread::sleep_for(interval_);
                continue;
            }
        }
        // At the limit, or no VmRSS line: the process has ended but is not reaped yet.
        fclose(status);
        // The file comes from another program: anything but a whole id of
        // another process ("0", "-1", "self", "12/task/3", init, our own pid)
        // would aim the signal at the wrong process or at a whole group.
        const pid_t pid = ParsePid(pidText);
        if (pid <= 1 || pid == getpid()) {
            QLOG_ERROR << "WOAH! pid file " << pid_file_name_ << " does not hold the id of another process: \""
                       << qx::logger::Logger::convertNonPrintables(pidText) << "\"";
            return;
        }
        QLOG_ERROR << "Exceeded memory limit, killing process " << pid;
        if (kill(pid, SIGABRT) != 0) QLOG_ERROR << "WOAH! couldn't kill the process?";
        return;
    }
}
