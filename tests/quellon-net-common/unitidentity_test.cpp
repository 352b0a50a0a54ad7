// The unit's serial number and MAC address as its device publishes them.
#include "quellon-net-common/quellon-net/unitidentity.h"

#include <gtest/gtest.h>

#include "tests/support/logcapture.h"
#include "tests/quellon-net-common/netrig.h"

namespace {

// Each case gives the rig a host name file; only a final newline is dropped, so "\r" survives, a
// name with no hyphen is kept whole and a trailing hyphen leaves an empty serial.
TEST(UnitIdentityTest, TheSerialNumberIsTheHostNameAfterItsLastHyphen) {
    const std::pair<const char*, const char*> cases[] = {
        {"preamp-0042\n", "0042"},
        {"preamp\n", "preamp"},
        {"a-b-c", "c"},
        {"preamp-\n", ""},
        {"unit-12 34\n", "12 34"},
        {"preamp-0042\r\n", "0042\r"},
        {"preamp-*\n", "*"},
    };
    for (const auto& [hostname, serial] : cases) {
        qtest::UnitRig unit("", hostname);
        EXPECT_EQ(serial, GetSerialNumber()) << hostname;
    }
}

TEST(UnitIdentityTest, AMissingHostNameGivesAnEmptySerialNumber) {
    qtest::UnitRig unit;
    // Removing the rig's host name file leaves GetSerialNumber nothing to read.
    std::remove(unit.Path("/etc/hostname").c_str());
    EXPECT_EQ("", GetSerialNumber());
}

TEST(UnitIdentityTest, TheMacAddressIsTheFirstWordOfTheKernelsAddressFile) {
    const std::pair<const char*, const char*> cases[] = {
        {"00:1a:2b:3c:4d:5e\n", "00:1a:2b:3c:4d:5e"},
        {"  00:11:22:33:44:55 trailing\n", "00:11:22:33:44:55"},
        {"\n", ""},
        {"", ""},  // no file
    };
    // An empty file text means no address file; GetMAC must also log its result exactly once.
    for (const auto& [file, mac] : cases) {
        qtest::UnitRig unit("", "preamp-1\n", file);
        qtest::LogCapture log;
        EXPECT_EQ(mac, GetMAC()) << file;
        EXPECT_EQ(1u, log.Count(std::string("GetMAC mac_address: ") + mac)) << file;
    }
}

}  // namespace
