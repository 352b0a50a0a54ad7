#pragma once
// How a log line looks: level names, the file line's prefix with its local
// ISO time stamp, numbers and escapes of non-printable bytes. Formatting
// never takes a lock but the C library's time-zone lock, once per second
// logged, and not even that in an emergency.

#include <sys/time.h>
#include <time.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <string_view>

#include "common/logger/log.h"

namespace qx {
namespace logger {
namespace detail {

// The part of `path` after its last slash; "" for null.
const char* BaseName(const char* path);
// The wall clock now; false when it cannot be read (on a 32-bit time_t
// from 2038-01-19 on: EOVERFLOW, `tv` untouched).
bool Now(struct timeval& tv);
// The time stamp of a line whose clock could not be read: a stamp's shape,
// and no date it could be taken for.
constexpr const char kUnknownTime[] = "0000-00-00T00:00:00";

// The local time's offset from UTC at `secs`, in seconds.
long LocalOffset(time_t secs);

void AppendNumber(LineBuffer& out, long long value);
// As a standard stream's default formats it ("%g", six digits).
void AppendFloating(LineBuffer& out, double value);
inline void AppendText(LineBuffer& out, const char* text) { out.append(text, std::strlen(text)); }

// The file line's start: "<time>:<LEVEL>:<file>[<line>]:<func>():", or in
// quiet mode "<time>:<LEVEL> ". No `ts`: the clock could not be read, and
// the time is kUnknownTime.
void AppendPrefix(LineBuffer& out, const struct timeval* ts, Logger::LogLevel level, std::string_view file,
                  std::string_view func, int line);

// "\xx" for a byte that is not printable ASCII.
void AppendHex(std::string& out, unsigned char c);
inline bool Printable(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

// printf-style text, cut at 4095 bytes; empty on a format error.
std::string Format(const char* fmt, va_list args);

}  // namespace detail
}  // namespace logger
}  // namespace qx
