/*
 * Programs the Ethernet switch over SPI at construction, then polls it on its own thread for
 * wake-on-LAN magic packets that take the preamplifier out of standby. Every register access goes
 * through SpiWrite or SpiRead, which open the device, run one transfer under the "netmon" lock and
 * close it again. Per-port wake registers are reached indirectly: a control write picks the port
 * and the direction, an address write picks the indirect register, and the data register then
 * carries the value. A reported packet is cleared on the switch and passed on as
 * PreampSetting::SetStandby(false) under the settings lock.
 */
#include "preamp/control/networkmonitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "common/logger/log.h"
#include "common/logger/logsources.h"
#include "common/scopedlock.h"
#include "common/spiport.h"
#include "common/toolrunner.h"
#include "common/unitpath.h"
#include "preamp/control/preampsetting.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/core/managedinstance.h"

QLOG_SOURCE(qx::logger::sources::kNetworkMonitor);

namespace amp {

namespace {

const char* const kSwitchDevice = "/dev/spidev1.0";
const int kNetmonWaitMs = 5000;
// Upper bound on one SpiRead and the size of its shared buffer; longer requests are cut to this
// length.
const unsigned kMaxReadLen = 32;
const int kWatchdogPeriodMs = 60000;

// Switch registers.
const unsigned short kRegPort1Ctrl = 29;
const unsigned short kRegPort2Ctrl = 45;
const unsigned short kRegPort3Ctrl = 61;
const unsigned short kRegPort5Ctrl = 82;
const unsigned short kRegGlobalCtrl = 14;
const unsigned short kRegMac = 104;
const unsigned short kRegIndirectCtrl = 110;  // 0x80 + port to write, 0x90 + port to read
const unsigned short kRegIndirectAddr = 111;
const unsigned short kRegIndirectData = 160;
const unsigned short kRegIntStatus = 124;
const unsigned short kRegIntEnable = 125;

// Indirect registers and values.
const unsigned char kIndWrite = 0x80;
// Added to a port number to form the indirect control value: reading port 3 writes 0x93, and
// writing port 0 writes 0x80.
const unsigned char kIndRead = 0x90;
const unsigned char kIndMagicEnable = 7;
const unsigned char kIndWakeStatus = 3;  // per port; for port 0 the PME output control
const unsigned char kMagicPacketBit = 0x04;
const unsigned char kPmeEnable = 2;
const unsigned char kAllPorts = 0x1F;

// Formats six bytes as colon-separated, upper-case, two-digit hex, e.g. {0x0A, 0x1B, 0, 0, 0,
// 0xFF} gives "0A:1B:00:00:00:FF"; the caller must pass at least six bytes.
std::string MacText(const unsigned char* mac) {
    std::ostringstream s;
    s << std::hex << std::uppercase << std::setfill('0');
    for (int i = 0; i < 6; ++i) {
        if (i) s << ':';
        s << std::setw(2) << static_cast<unsigned>(mac[i]);
    }
    return s.str();
}

// The MAC address of eth0 as the kernel prints it, or "" when unreadable.
std::string ReadEth0Address() {
    // Only a command that fails to start is reported here; any output, including an empty one,
    // goes to the caller, whose parse rejects anything that does not split into six parts.
    const Common::ToolResult cat =
        Common::ToolRunner::RunShell("cat " + Common::ShellQuotedUnitPath("/sys/class/net/eth0/address"));
    if (!cat.started) {
        QLOG_ERROR << "Unable to open pipe to read MAC address";
        return "";
    }
    return cat.output;
}

}  // namespace

// The whole register set-up runs inside the constructor, on the constructing thread, so it is
// finished by the time the object exists.
NetworkMonitor::NetworkMonitor(std::chrono::milliseconds pollPeriod)
    : Common::Thread("NetworkMonitor", false, Common::stack::kWorker),
      pollPeriod(pollPeriod),
      mutex(kNetmonWaitMs, "netmon") {
    ConfigureNetworkSwitch();
}

// StopRunning called from the destructor resolves to this class's override, so the pause between
// polls is woken before the base class joins the thread.
NetworkMonitor::~NetworkMonitor() { StopRunning(); }

// Passes the caller's place on so the mutex records its holder; Common::ScopedLock calls this in
// SpiWrite and SpiRead, and each lock covers exactly one open, transfer and close.
void NetworkMonitor::Lock(const char* file, const char* function, int line) {
    mutex.LockFor({file, function, line}, __FILE__, "Lock", __LINE__);
}

void NetworkMonitor::Unlock() { mutex.Unlock(__FILE__, "Unlock", __LINE__); }

// The write frame is a header byte from 0x40 with the register bits above the seventh, then the
// low register bits shifted left one, then the value. For register 160: 160>>7 is 1 and
// (160<<1)&0xFF is 64, giving 0x41, 0x40, value.
int NetworkMonitor::SpiWrite(unsigned short reg, unsigned char value) {
    unsigned char frame[3] = {static_cast<unsigned char>(0x40 | (reg >> 7)),
                              static_cast<unsigned char>((reg << 1) & 0xFF), value};
    spi_ioc_transfer transfer{};
    transfer.tx_buf = reinterpret_cast<uintptr_t>(frame);
    transfer.len = sizeof(frame);

    Common::ScopedLock lock(*this);
    Common::SpiPort port(kSwitchDevice);
    if (!port.Open()) {
        QLOG_ERROR << "SPI Error: " << strerror(errno);
        return 1;
    }
    const int result = port.Transfer(&transfer, 1);
    if (result < 0) {
        const int err = errno;
        QLOG_ERROR << "SPI Error " << err << ": " << strerror(err);
    }
    port.Close();
    // Every caller in this file ignores the result, so a failed write shows only in the log.
    return result;
}

// Sends a two-byte header built like SpiWrite's but from 0x60, then clocks in len bytes in a
// second transfer; for register 104 the header is 0x60, 0xD0.
int NetworkMonitor::SpiRead(unsigned short reg, unsigned short len, unsigned char* data) {
    if (len > kMaxReadLen) {
        QLOG_WARN << "SPI reads are limited to 32 bytes at a time, truncating.";
        len = kMaxReadLen;
    }
    // Header out and registers in share one buffer, as on the unit.
    unsigned char buffer[kMaxReadLen] = {};
    buffer[0] = static_cast<unsigned char>(0x60 | (reg >> 7));
    buffer[1] = static_cast<unsigned char>((reg << 1) & 0xFF);
    spi_ioc_transfer transfers[2] = {};
    transfers[0].tx_buf = reinterpret_cast<uintptr_t>(buffer);
    transfers[0].len = 2;
    // The receive transfer writes over the header bytes in the same buffer, which were already
    // sent by the first transfer.
    transfers[1].rx_buf = reinterpret_cast<uintptr_t>(buffer);
    transfers[1].len = len;

    Common::ScopedLock lock(*this);
    Common::SpiPort port(kSwitchDevice);
    if (!port.Open()) {
        QLOG_ERROR << "SPI Error: " << strerror(errno);
        // On a failed open, data is left untouched, so the caller sees whatever it stored there
        // beforehand.
        return 1;
    }
    const int result = port.Transfer(transfers, 2);
    if (result < 0) {
        const int err = errno;
        QLOG_ERROR << "SPI Error " << err << ": " << strerror(err);
    }
    port.Close();
    std::memcpy(data, buffer, len);
    return result;
}

// Reads the six MAC registers from kRegMac in one read and logs them after the caller's prefix.
void NetworkMonitor::LogSwitchMac(const char* what) {
    unsigned char mac[6] = {};
    SpiRead(kRegMac, sizeof(mac), mac);
    QLOG_INFO << what << MacText(mac);
}

// Each step that can be read back is checked, and a mismatch is only logged; nothing is retried or
// reported to the caller.
void NetworkMonitor::ConfigureNetworkSwitch() {
    LogSwitchMac("Original switch MAC: ");

    // Port 5 takes no part in the unit's traffic: receive and transmit off.
    for (unsigned short reg : {kRegPort1Ctrl, kRegPort2Ctrl, kRegPort3Ctrl, kRegPort5Ctrl}) SpiWrite(reg, 0);
    // Zero goes to the control registers of ports 1, 2, 3 and 5, but only port 5's is read back.
    unsigned char value = 0;
    SpiRead(kRegPort5Ctrl, 1, &value);
    if (value != 0) QLOG_ERROR << "Unable to disable port 5 Rx/Tx!";

    SpiWrite(kRegGlobalCtrl, 8);

    // The text is split on colons; strtoul takes the leading hex digits of each part and stops at
    // anything else, so a trailing newline on the last part does no harm. An empty address gives
    // one part and is logged instead of written.
    const std::string macText = ReadEth0Address();
    std::vector<std::string> parts;
    std::string::size_type from = 0;
    for (;;) {
        const std::string::size_type colon = macText.find(':', from);
        parts.push_back(macText.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
        if (colon == std::string::npos) break;
        from = colon + 1;
    }
    // The same log line is used for any count other than six, fewer parts as well as more.
    if (parts.size() != 6) {
        QLOG_ERROR << "mac_bytes was too large: " << macText;
    } else {
        // Bytes go to kRegMac through kRegMac+5 in order, e.g. part "1b" becomes 0x1B in register
        // 105.
        for (unsigned short i = 0; i < 6; ++i)
            SpiWrite(kRegMac + i, static_cast<unsigned char>(strtoul(parts[i].c_str(), nullptr, 16) & 0xFF));
    }
    LogSwitchMac("Modified switch MAC: ");

    // Each indirect write is three SPI accesses in this order: control (write flag plus port),
    // indirect address, then data.
    for (unsigned char p = 1; p <= 3; ++p) {
        SpiWrite(kRegIndirectCtrl, kIndWrite + p);
        SpiWrite(kRegIndirectAddr, kIndMagicEnable);
        SpiWrite(kRegIndirectData, 4);
    }
    // The read-back selects the same indirect register with the read flag before reading the data
    // register; a failed open leaves value at its earlier contents.
    for (unsigned char p = 1; p <= 3; ++p) {
        SpiWrite(kRegIndirectCtrl, kIndRead + p);
        SpiWrite(kRegIndirectAddr, kIndMagicEnable);
        SpiRead(kRegIndirectData, 1, &value);
        if (value == 4)
            QLOG_INFO << "Magic Packet detect enabled, port " << static_cast<int>(p);
        else
            QLOG_ERROR << "Unable to set magic packet detect enable for port " << static_cast<int>(p)
                       << "! (val = " << static_cast<int>(value) << ")";
    }

    // Writes the magic-packet bit to each port's wake status, the same write RunLoop uses to clear
    // a reported packet.
    for (unsigned char p = 1; p <= 3; ++p) {
        SpiWrite(kRegIndirectCtrl, kIndWrite + p);
        SpiWrite(kRegIndirectAddr, kIndWakeStatus);
        SpiWrite(kRegIndirectData, kMagicPacketBit);
    }
    // Port number 0 (kIndWrite alone) selects the PME output control, which is then read back to
    // confirm.
    SpiWrite(kRegIndirectCtrl, kIndWrite);
    SpiWrite(kRegIndirectAddr, kIndWakeStatus);
    SpiWrite(kRegIndirectData, kPmeEnable);
    SpiWrite(kRegIndirectCtrl, kIndRead);
    SpiWrite(kRegIndirectAddr, kIndWakeStatus);
    SpiRead(kRegIndirectData, 1, &value);
    if (value == kPmeEnable)
        QLOG_INFO << "PME output pin enabled";
    else
        QLOG_ERROR << "Unable to set PME output pin enable! (val = " << static_cast<int>(value) << ")";

    SpiWrite(kRegIntEnable, kAllPorts);
    SpiRead(kRegIntEnable, 1, &value);
    if (value == kAllPorts)
        QLOG_INFO << "Port interrupts enabled";
    else
        QLOG_ERROR << "Unable to enable port interrupts! (val = " << static_cast<int>(value) << ")";

    // Writing all five bits is expected to clear the status register, so success is a read of 0.
    SpiWrite(kRegIntStatus, kAllPorts);
    SpiRead(kRegIntStatus, 1, &value);
    if (value == 0)
        QLOG_INFO << "Interrupt status register cleared";
    else
        QLOG_ERROR << "Unable to clear interrupt status register! (val = " << static_cast<int>(value) << ")";
}

// A set magic-packet bit raises the flag, and a clear bit never lowers it, so a packet seen on the
// first polled port survives the second port's poll.
void NetworkMonitor::PollPort(unsigned char port) {
    unsigned char status = 0;
    SpiWrite(kRegIndirectCtrl, kIndRead + port);
    SpiWrite(kRegIndirectAddr, kIndWakeStatus);
    SpiRead(kRegIndirectData, 1, &status);
    if (status & kMagicPacketBit) SetMagicPacket(true);
}

// keepRunning is checked before the first poll, so a monitor stopped before its thread ran never
// touches the switch.
void NetworkMonitor::RunLoop() {
    QLOG_INFO << "Starting network monitor";
    if (!GetKeepRunning()) return;
    do {
        if (resetWatchdog) {
            QLOG_WARN << "Resetting watchdog timer for 60 seconds.";
            watchdog.stop();
            watchdog.set_period(kWatchdogPeriodMs);
            watchdog.start();
            resetWatchdog = false;
        }
        PollPort(3);
        PollPort(4);
        // The flag is lowered only after both ports are cleared and standby has been left, all in
        // the same pass.
        if (magicPacket) {
            // Clear both ports, whichever reported the packet.
            for (unsigned char p : {3, 4}) {
                SpiWrite(kRegIndirectCtrl, kIndWrite + p);
                SpiWrite(kRegIndirectAddr, kIndWakeStatus);
                SpiWrite(kRegIndirectData, kMagicPacketBit);
            }
            // Lock order: main configuration, then settings (taken by the guard).
            ManagedInstanceLock<PreampSetting> settingsLock;
            // The settings lock is held across SetStandby(false), which waits a second, so every
            // other settings user waits with this pass.
            PreampSetting* settings = AmpSubsystemManager::Instance()->preampSetting.get();
            if (settings->GetStandby()) settings->SetStandby(false);
            SetMagicPacket(false);
        }
        // With the predicate, wait_for returns at once if a stop already came, otherwise after
        // pollPeriod or on StopRunning's notify; the loop condition then ends the run.
        std::unique_lock<std::mutex> pause(pauseMutex);
        pauseEnd.wait_for(pause, pollPeriod, [this] { return !GetKeepRunning(); });
    } while (GetKeepRunning());
}

// The flag is cleared under pauseMutex so the change cannot fall between the loop's check and its
// wait; the mutex is released before the join, since the loop needs it to leave wait_for.
void NetworkMonitor::StopRunning() {
    {
        std::lock_guard<std::mutex> pause(pauseMutex);
        SetKeepRunning(false);
    }
    pauseEnd.notify_all();
    Common::Thread::StopRunning();
}

void NetworkMonitor::SetMagicPacket(bool value) {
    QLOG_INFO << "Set magic packet: " << (value ? 1 : 0);
    magicPacket = value;
}

bool NetworkMonitor::GetMagicPacket() { return magicPacket; }

// Reports only whether the path can be opened for reading; the file's content is never read.
bool NetworkMonitor::PCWakeOnLan(const char* path) {
    const int fd = open(Common::UnitPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

}  // namespace amp
