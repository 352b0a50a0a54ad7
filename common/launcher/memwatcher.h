// Watches the Python application's resident memory and aborts it at a limit.
#pragma once

#include <chrono>
#include <string>

#include "common/thread.h"

class MemWatcher : public Common::Thread {
public:
    // The application writes its pid file once it runs: the first look
    // comes this long after the start, and the next ones each kInterval
    // after the one before.
    static constexpr std::chrono::milliseconds kStartPause{2000};
    static constexpr std::chrono::milliseconds kInterval{5000};

    // `pid_file_name` is the unit path of the file holding the process id.
    MemWatcher(int max_usage, std::string pid_file_name, std::chrono::milliseconds startPause = kStartPause,
               std::chrono::milliseconds interval = kInterval);
    ~MemWatcher() override;

    void RunLoop() override;

    // True when `usage` moved by more than LOG_MEM_USAGE_DIFF since the last
    // figure logged; it then becomes the new reference.
    bool LogMemUsage(int usage);

private:
    int previous_mem_usage;
    const int MAX_USAGE;
    const int LOG_MEM_USAGE_DIFF;
    std::string pid_file_name_;
    const std::chrono::milliseconds startPause_;
    const std::chrono::milliseconds interval_;
};
