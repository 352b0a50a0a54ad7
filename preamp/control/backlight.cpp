#include "preamp/control/backlight.h"

#include <fstream>

#include "common/unitpath.h"

namespace amp {

namespace {

const char* const kDutyFile = "/sys/class/pwm/pwmchip1/pwm0/duty_cycle";

}  // namespace

int BacklightDuty(int percent) { return static_cast<int>((100 - percent) / 100.0 * 90000.0); }

void WriteBacklightDuty(int duty) {
    std::ofstream pwm(Common::UnitPath(kDutyFile), std::ios::out | std::ios::trunc);
    if (pwm) pwm << duty;
}

}  // namespace amp
