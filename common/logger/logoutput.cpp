#include "common/logger/logoutput.h"

#include <errno.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "common/logger/logstate.h"

namespace qx {
namespace logger {
namespace detail {

namespace {

// Set when an emergency line waited for standard output's lock in vain:
// later ones do not wait.
std::atomic<bool> emergencyConsoleWaitFailed{false};

// Standard output's lock, so that a console line stays whole among other
// writers of the stream; in an emergency only if it is free soon.
bool LockStdout(bool inEmergency) {
    if (!inEmergency) {
        flockfile(stdout);
        return true;
    }
    const int limitMs = emergencyConsoleWaitFailed.load() ? 0 : kEmergencyWaitMs;
    for (int waited = 0;; ++waited) {
        if (ftrylockfile(stdout) == 0) return true;
        if (waited >= limitMs) break;
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
    }
    emergencyConsoleWaitFailed = true;
    return false;
}

}  // namespace

bool WriteAll(int fd, struct iovec* iov, int count) {
    while (count > 0) {
        // One part (a file line) goes by write(2): the kernel copies no vector.
        ssize_t n = count == 1 ? write(fd, iov->iov_base, iov->iov_len) : writev(fd, iov, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        while (count > 0 && static_cast<size_t>(n) >= iov->iov_len) {
            n -= static_cast<ssize_t>(iov->iov_len);
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + n;
            iov->iov_len -= static_cast<size_t>(n);
        }
    }
    return true;
}

bool WriteAll(int fd, const char* data, size_t size) {
    // Nearly always written whole by the first call.
    const ssize_t n = write(fd, data, size);
    if (n == static_cast<ssize_t>(size)) return true;
    if (n < 0 && errno != EINTR) return false;
    const size_t written = n < 0 ? 0 : static_cast<size_t>(n);
    struct iovec rest = {const_cast<char*>(data) + written, size - written};
    return WriteAll(fd, &rest, 1);
}

void SayOnConsole(const std::string& text) {
    if (!text.empty()) WriteAll(STDERR_FILENO, text.data(), text.size());
}

void WriteConsoleLine(struct iovec* parts, int count, bool inEmergency) {
    // Whatever the stream holds goes first, so lines keep their order.
    if (LockStdout(inEmergency)) {
        fflush_unlocked(stdout);
        WriteAll(fileno(stdout), parts, count);
        funlockfile(stdout);
    } else {
        WriteAll(STDOUT_FILENO, parts, count);
    }
}

}  // namespace detail
}  // namespace logger
}  // namespace qx
