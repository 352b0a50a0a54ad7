/*
 * Reads eth0's MAC address text from sysfs through Common::UnitPath, and forwards the serial
 * number to Common::SerialNumber.
 */
#include "quellon-net-common/quellon-net/unitidentity.h"

#include <fstream>

#include "common/logger/log.h"
#include "common/updatepackage.h"
#include "common/unitpath.h"

QLOG_SOURCE("unitidentity.cpp");

std::string GetMAC() {
    std::string mac;
    std::ifstream address(Common::UnitPath("/sys/class/net/eth0/address"));
    // The >> operator stops at whitespace, dropping the newline; if reading fails, mac stays
    // empty.
    address >> mac;
    QLOG_INFO << "GetMAC mac_address: " << mac;
    return mac;
}

std::string GetSerialNumber() { return Common::SerialNumber(); }
