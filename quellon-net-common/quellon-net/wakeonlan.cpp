/*
 * Checks the form of a MAC text, then runs ether-wake through ToolRunner with a deadline and
 * stderr merged, logging why a run failed.
 */
#include "quellon-net-common/quellon-net/wakeonlan.h"

#include <cctype>
#include <cstring>

#include "common/logger/log.h"
#include "common/toolrunner.h"

QLOG_SOURCE("wakeonlan.cpp");

namespace qnet {

namespace {

const char* const kWakeTool = "ether-wake";

std::string Printable(const std::string& text) { return qx::logger::Logger::convertNonPrintables(text); }

// The status as wait() gives it: the exit status times 256, or the signal.
int WaitStatus(const Common::ToolResult& r) {
    // For example, exit status 1 gives 256.
    if (r.exited) return r.status << 8;
    if (r.signaled) return r.signal;
    return -1;
}

}  // namespace

bool IsWakeOnLanAddress(const std::string& mac) {
    // Seventeen characters means six two-digit octets plus five separators; the positions where i
    // % 3 == 2 (2, 5, 8, 11 and 14) must be ':'.
    if (mac.size() != 17) return false;
    for (size_t i = 0; i < mac.size(); ++i) {
        const bool separator = i % 3 == 2;
        // The cast keeps isxdigit's argument in unsigned char range, since a negative char is
        // undefined behavior there.
        if (separator ? mac[i] != ':' : !std::isxdigit(static_cast<unsigned char>(mac[i]))) return false;
    }
    return true;
}

bool WakeDevice(const std::string& name, const std::string& mac, std::chrono::milliseconds deadline) {
    if (!IsWakeOnLanAddress(mac)) {
        QLOG_WARN << "Not waking device " << Printable(name) << ": '" << Printable(mac)
                  << "' is not a MAC address";
        return false;
    }
    QLOG_DEBUG << "Waking up device: " << Printable(name);
    QLOG_INFO << "Executing command: " << kWakeTool << " " << mac;

    Common::ToolOptions options;
    options.deadline = deadline;
    options.mergeStderr = true;
    const Common::ToolResult r = Common::ToolRunner::Run({kWakeTool, mac}, options);
    if (r.Succeeded()) return true;
    if (!r.started) QLOG_WARN << kWakeTool << " could not be started: " << std::strerror(r.startError);
    if (r.timedOut) QLOG_WARN << kWakeTool << " did not end within " << deadline.count() << " ms";
    QLOG_WARN << "Error while calling wake on LAN command! err=" << WaitStatus(r);
    return false;
}

}  // namespace qnet
