#include "preamp/control/backlight.h"

#include <algorithm>
#include <fstream>

#include "common/unitpath.h"

namespace amp {

namespace {

const char* const kDutyFile = "/sys/class/pwm/pwmchip1/pwm0/duty_cycle";

}  // namespace

int BacklightDuty(int percent) {
    // A brightness beyond 0..100 % is taken as its nearer end: the duty stays
    // within the period, and the arithmetic within an int.
    const int bounded = std::min(std::max(percent, 0), 100);
    return static_cast<int>((100 - bounded) / 100.0 * 90000.0);
}

void WriteBacklightDuty(int duty) {
    std::ofstream pwm(Common::UnitPath(kDutyFile), std::ios::out | std::ios::trunc);
    if (pwm) pwm << duty;
}

}  // namespace amp
