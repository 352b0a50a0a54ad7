#include "common/launcher/amplauncher.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/launcher/consolerelay.h"
#include "common/logger/log.h"
#include "common/unitpath.h"

QLOG_SOURCE("amplauncher.cpp");

// Built from the environment before main: the shell gets the script's
// resolved path, quoted as one word.
std::string AmpLauncher::application_name =
    "python " + Common::ShellQuotedUnitPath("/home/root/8416/python_main.py");
int AmpLauncher::mem_limit = 380000;
std::string AmpLauncher::log_dir = "/tmp/amp-logs";
std::string AmpLauncher::saved_log_dir = "/writeable/crashes";
std::string AmpLauncher::pid_file = "/tmp/vexo-cp.pid";
std::string AmpLauncher::type = "8416";

pid_t AmpLauncher::Start() {
    QLOG_INFO << "About to fork()";
    // Pending output would otherwise be written a second time by the child's exit.
    fflush(nullptr);
    childPid = fork();
    if (childPid == 0) {
        QLOG_INFO << "fork() in child";
        FILE* pipe = popen(application_name.c_str(), "r");
        if (pipe == nullptr) {
            QLOG_ERROR << "Problem popening";
            exit(-1);
        }
        launcher::RelayConsole(fileno(pipe), STDOUT_FILENO);
        pclose(pipe);
        exit(0);
    }
    if (childPid < 0) {
        QLOG_ERROR << "fork failed!\n";
        return -1;
    }
    QLOG_INFO << "fork succeeded, returning pid " << childPid;
    return childPid;
}

int AmpLauncher::Join() {
    int status = -1;
    // Without a child, waitpid(-1) would reap whichever child came first.
    if (childPid > 0) {
        pid_t waited;
        do {
            waited = waitpid(childPid, &status, 0);
        } while (waited < 0 && errno == EINTR);
        if (waited != childPid) {
            QLOG_ERROR << "Problem waiting on child";
            status = -1;
        }
    }
    qx::logger::Logger::getLogger()->getStream(qlogSourceFile, __func__, __LINE__)
        << "child exiting with code " << status;
    return status;
}
