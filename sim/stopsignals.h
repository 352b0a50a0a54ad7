// The signals that end a simulator program: SIGTERM, and SIGINT unless it was
// ignored when the program started (a background job of a console that keeps
// Ctrl-C for itself). Blocked in the calling thread, before any other thread
// starts, so that only sigwait or a signalfd sees them.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace qsim {

inline sigset_t BlockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    struct sigaction interrupt {};
    sigaction(SIGINT, nullptr, &interrupt);
    if (interrupt.sa_handler != SIG_IGN) sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

}  // namespace qsim
