/*
 * Checks how Common::UnitPath and the shell-quoting helpers use the AMP_ROOT variable, and that
 * the tests themselves run under a unit root.
 */
#include "common/unitpath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/testsupport.h"

TEST(UnitPath, PrefixesAbsolutePathsOnlyWhenRootIsSet) {
    // An unset or empty root leaves paths unchanged, a trailing slash on the root does not double
    // the separator, and relative or empty paths are never prefixed.
    struct Case {
        const char* root;
        const char* path;
        const char* expected;
    } cases[] = {
        {nullptr, "/writeable/config", "/writeable/config"},
        {"", "/writeable/config", "/writeable/config"},
        {"/tmp/unit", "/writeable/config", "/tmp/unit/writeable/config"},
        {"/tmp/unit/", "/dev/mem", "/tmp/unit/dev/mem"},
        {"/tmp/unit", "lua/preamp.lua", "lua/preamp.lua"},
        {"/tmp/unit", "", ""},
    };
    for (const auto& c : cases) {
        qtest::ScopedEnv env("AMP_ROOT", c.root);
        EXPECT_EQ(Common::UnitPath(c.path), c.expected) << (c.root ? c.root : "(unset)") << " " << c.path;
    }
}

TEST(UnitPath, ShellQuotingKeepsOneWord) {
    qtest::ScopedEnv env("AMP_ROOT", "/tmp/it's here");
    // The whole path is single-quoted, and each inner quote becomes '\'' (close, escaped quote,
    // reopen), so the shell reads one word.
    EXPECT_EQ(Common::ShellQuotedUnitPath("/version"), "'/tmp/it'\\''s here/version'");
    EXPECT_EQ(Common::ShellQuote("a b"), "'a b'");
}

// On ARM the firmware opens the unit's own /dev/mem without AMP_ROOT; under
// the emulator that is the host's memory.
TEST(UnitPath, TestsRunUnderAUnitRootWithoutAMemoryDevice) {
    const char* root = std::getenv("AMP_ROOT");
    ASSERT_NE(root, nullptr);
    EXPECT_NE(std::string(root), "");
    // No /dev/mem exists under the root, so tests never open a real memory device.
    EXPECT_NE(access(Common::UnitPath("/dev/mem").c_str(), F_OK), 0);
}
