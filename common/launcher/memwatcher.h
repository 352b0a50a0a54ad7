// Watches the Python application's resident memory and aborts it at a limit.
#pragma once

#include <string>

#include "common/thread.h"

class MemWatcher : public Common::Thread {
public:
    // `pid_file_name` is the unit path of the file holding the process id.
    MemWatcher(int max_usage, std::string pid_file_name);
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
};
