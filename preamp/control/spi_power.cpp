/*
 * Writes single bytes to the power register over its own SPI device and switches the audio box's
 * power line through a sysfs GPIO value file. spi_access_mutex is held by write_power_register for
 * the whole open, transfer and close, and lock_spi_mutex and unlock_spi_mutex let other code take
 * the same mutex. SetAudioBoxPower orders the line change and the PRU's PowerUp or PowerDown.
 */
#include "preamp/control/spi_power.h"

#include <linux/spi/spidev.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "common/logger/log.h"
#include "common/scopedlock.h"
#include "common/spiport.h"
#include "common/unitpath.h"
#include "preamp/control/pru.h"

QLOG_SOURCE("spi_power.cpp");

namespace amp {

TimedPThreadMutex spi_access_mutex(5000, "spi_access_mutex");

namespace {

const char* const kPowerDevice = "/dev/spidev1.1";
const char* const kAudioBoxPowerValue = "/sys/class/gpio/gpio49/value";

// One byte out, nothing read back; speed, word size, delay and chip-select
// change 0, so the device's own settings apply.
void power_spi_write(Common::SpiPort& port, char value) {
    unsigned retries = 0;
    // Repeats every millisecond until Transfer returns a non-negative result; retries only numbers
    // the error lines.
    for (;;) {
        spi_ioc_transfer transfer{};
        transfer.tx_buf = reinterpret_cast<uintptr_t>(&value);
        transfer.len = 1;
        if (port.Transfer(&transfer, 1) >= 0) break;
        int err = errno;
        QLOG_ERROR << "SPI Error " << err << ": " << strerror(err) << ", retries " << retries;
        ++retries;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    QLOG_INFO << "SPI data written";
}

// "echo V > <gpio value file>"; a failure is logged and not repeated.
void SetAudioBoxPowerLine(const char* value) {
    std::string command = std::string("echo ") + value + " > " + Common::ShellQuotedUnitPath(kAudioBoxPowerValue);
    if (std::system(command.c_str()) != 0) QLOG_ERROR << "Error setting audio box power!";
}

}  // namespace

void lock_spi_mutex() { spi_access_mutex.Lock(__FILE__, "lock_spi_mutex", __LINE__); }

void unlock_spi_mutex() { spi_access_mutex.Unlock(__FILE__, "unlock_spi_mutex", __LINE__); }

// Always returns 0: a failed open or transfer is retried here, not reported to the caller.
int write_power_register(char value) {
    Common::ScopedLock lock(spi_access_mutex);

    std::ostringstream hex;  // the byte as unsigned: 0x88 must not show as negative
    hex << std::hex << static_cast<unsigned>(static_cast<unsigned char>(value));
    QLOG_WARN << "Will write 0x" << hex.str() << " to " << kPowerDevice;
    Common::SpiPort port(kPowerDevice);
    unsigned retries = 0;
    // Open is retried every millisecond with the mutex held, so other users of spi_access_mutex
    // wait meanwhile.
    while (!port.Open()) {
        int err = errno;
        QLOG_ERROR << "SPI Error " << err << ": " << strerror(err) << ", retries " << retries;
        ++retries;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    QLOG_INFO << "SPI Device opened.";
    power_spi_write(port, value);
    port.Close();
    QLOG_INFO << "Done.";
    return 0;
}

void SetAudioBoxPower(bool on, PruInterface* pru) {
    QLOG_INFO << "SetAudioBoxPower: " << on;
    // On power-up the line goes to "0" and the PRU is powered up 25 ms later; on power-down the
    // PRU is powered down before the line goes to "1". A null pru switches only the line.
    if (on) {
        SetAudioBoxPowerLine("0");
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (pru) pru->PowerUp();
    } else {
        if (pru) pru->PowerDown();
        SetAudioBoxPowerLine("1");
    }
}

}  // namespace amp
