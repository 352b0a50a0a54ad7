// One run of the Python application: a forked child that runs it and copies
// its output on (consolerelay.h), and the wait for that child.
#pragma once

#include <sys/types.h>

#include <string>

class AmpLauncher {
public:
    static const int RETRY_LIMIT = 50;
    static std::string application_name;  // the shell command that the child runs
    static int mem_limit;                 // kB of resident memory before the abort
    static std::string log_dir;
    static std::string saved_log_dir;
    static std::string pid_file;
    static std::string type;  // device type passed to the upload script

    // Forks the child that runs the application; the child's pid, or -1 when
    // the fork failed. Never returns in the child.
    pid_t Start();

    // Waits for this run's child; the raw wait status, -1 when there was no
    // child to wait for or the wait failed.
    int Join();

private:
    pid_t childPid = -1;
};
