// The display's backlight: the duty cycle of its PWM channel.
#pragma once

namespace amp {

// The duty cycle (ns of the 90000 ns period spent off) for a brightness in
// percent; below 0 % it is the duty of 0 %, above 100 % that of 100 %.
int BacklightDuty(int percent);

// Writes the duty cycle to /sys/class/pwm/pwmchip1/pwm0/duty_cycle; a file
// that cannot be opened is left alone.
void WriteBacklightDuty(int duty);

}  // namespace amp
