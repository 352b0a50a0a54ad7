#include "quellon-net-common/quellon-net/unitidentity.h"

#include <fstream>

#include "common/logger/log.h"
#include "common/toolrunner.h"
#include "common/unitpath.h"

QLOG_SOURCE("unitidentity.cpp");

std::string GetMAC() {
    std::string mac;
    std::ifstream address(Common::UnitPath("/sys/class/net/eth0/address"));
    address >> mac;
    QLOG_INFO << "GetMAC mac_address: " << mac;
    return mac;
}

std::string GetSerialNumber() {
    const Common::ToolResult result = Common::ToolRunner::RunShell(
        "serial=`cat " + Common::ShellQuotedUnitPath("/etc/hostname") + "` && echo \"${serial##*-}\"");
    if (!result.started) {
        QLOG_ERROR << "Unable to open pipe to read device serial!";
        return "";
    }
    std::string serial;
    for (char c : result.output)
        if (c != '\n') serial += c;
    return serial;
}
