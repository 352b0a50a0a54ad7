#pragma once
// The logger's writes: whole writes that resume after a partial write or an
// interruption, the library's own messages on standard error, and console
// lines that stay whole among other writers of standard output.

#include <sys/uio.h>

#include <cstddef>
#include <string>

namespace qx {
namespace logger {
namespace detail {

// Write all of `iov` (or `data`); false with errno set on a failure.
bool WriteAll(int fd, struct iovec* iov, int count);
bool WriteAll(int fd, const char* data, size_t size);

// The library's own messages go to standard error unbuffered, without the
// stream's lock.
void SayOnConsole(const std::string& text);

// One console line on standard output, after whatever the stream holds; in
// an emergency the stream's lock is waited for only a short time.
void WriteConsoleLine(struct iovec* parts, int count, bool inEmergency);

}  // namespace detail
}  // namespace logger
}  // namespace qx
