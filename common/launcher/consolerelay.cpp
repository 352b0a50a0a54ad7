#include "common/launcher/consolerelay.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace launcher {

namespace {

// A pipe's default capacity: a read that fills it leaves more waiting, read
// at once, since the writer may be blocked on the full pipe.
constexpr size_t kChunk = 64 * 1024;

void WriteOn(int to, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(to, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void Pause() {
    const long long ns = std::chrono::nanoseconds(kConsoleGather).count();
    struct timespec pause = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

}  // namespace

void RelayConsole(int from, int to) {
    // On the heap: the relay may run on a thread with a small stack.
    std::vector<char> chunk(kChunk);
    while (true) {
        const ssize_t n = read(from, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        WriteOn(to, chunk.data(), static_cast<size_t>(n));
        if (static_cast<size_t>(n) < chunk.size()) Pause();
    }
}

}  // namespace launcher
