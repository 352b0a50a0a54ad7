// Reading the wall clock with a defined result when the read fails. On
// Debian's armhf build time_t has 32 bits: from 2038-01-19 time(),
// gettimeofday() and clock_gettime() fail with EOVERFLOW and leave their
// result untouched. A failed read is never taken as a date: callers get
// nothing and say so (a time stamp becomes a fixed text). Waits measure on
// the monotonic clock (std::chrono::steady_clock), which counts from boot,
// is never stepped and stays far inside any time_t.
#pragma once

#include <ctime>
#include <optional>

namespace Common {

// Seconds since the epoch; nothing when the clock cannot be read (errno says why).
std::optional<std::time_t> WallClockNow();

// The local calendar time of `when`; nothing when `when` is nothing or the C
// library cannot convert it.
std::optional<std::tm> LocalTime(std::optional<std::time_t> when);

}  // namespace Common
