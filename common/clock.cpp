#include "common/clock.h"

namespace Common {

std::optional<std::time_t> WallClockNow() {
    // time()'s failure value; as a time it would be the last second of 1969.
    const std::time_t now = std::time(nullptr);
    if (now == static_cast<std::time_t>(-1)) return std::nullopt;
    return now;
}

std::optional<std::tm> LocalTime(std::optional<std::time_t> when) {
    std::tm local{};
    if (!when || !localtime_r(&*when, &local)) return std::nullopt;
    return local;
}

}  // namespace Common
