#include "common/unitpath.h"

#include <gtest/gtest.h>

#include "tests/support/testsupport.h"

TEST(UnitPath, PrefixesAbsolutePathsOnlyWhenRootIsSet) {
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
    EXPECT_EQ(Common::ShellQuotedUnitPath("/version"), "'/tmp/it'\\''s here/version'");
    EXPECT_EQ(Common::ShellQuote("a b"), "'a b'");
}
