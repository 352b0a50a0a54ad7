// Update package names, version texts and their comparison, the installed
// version and the serial number.
#include "common/updatepackage.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/testsupport.h"

namespace {

// A package name is found anywhere in the text and is case-sensitive.
TEST(UpdatePackage, NamesAndIndexes) {
    const struct {
        const char* text;
        bool names;
    } names[] = {
        {"8416-update-1.2.tar.gpg", true},  {"x 8416-update-1.2.tar.gpg y", true},
        {"8416-update-1.2xtarxgpg", true},  // the pattern's dots match any character
        {"8416-update-tar.gpg", false},     // ".*." needs a character before "tar"
        {"8416-update-1.2.tar.gz", false},  {"8416-UPDATE-1.2.tar.gpg", false},
    };
    for (const auto& c : names) EXPECT_EQ(Common::NamesUpdatePackage(c.text), c.names) << c.text;

    // From lines that mix a README and a CRLF ending, the result is 1.3; text that names no
    // package gives an empty version.
    EXPECT_EQ(Common::LatestPackageVersion("8416-update-1.2.tar.gpg\nREADME\n8416-update-1.3.tar.gpg\r\n"), "1.3");
    EXPECT_EQ(Common::LatestPackageVersion("<html>nothing</html>\n"), "");
    EXPECT_EQ(Common::UpdatePackageName("0.9"), "8416-update-0.9.tar.gpg");
}

TEST(UpdatePackage, OnlyNamesThatStayInTheirFolderAreUsable) {
    EXPECT_TRUE(Common::UpdatePackageNameUsable("8416-update-0.9.tar.gpg"));
    // Rejected names include a path step, a missing .gpg, a prefix before the name, a newline and
    // an embedded NUL. The last string has an explicit length, so the NUL is part of it rather
    // than ending it.
    const std::string bad[] = {"8416-update-../x.tar.gpg", "8416-update-0.9.tar", "x8416-update-0.9.tar.gpg",
                               "8416-update-\n.tar.gpg", std::string("8416-update-\0.tar.gpg", 20)};
    for (const std::string& name : bad) EXPECT_FALSE(Common::UpdatePackageNameUsable(name)) << name;
    EXPECT_TRUE(Common::UpdateVersionUsable("0.9"));
    EXPECT_FALSE(Common::UpdateVersionUsable(""));
    // An empty version or one with a path step is unusable.
    EXPECT_FALSE(Common::UpdateVersionUsable("../0.9"));
}

TEST(UpdatePackage, VersionsCompareAsNumbers) {
    EXPECT_TRUE(Common::IsNewerVersion("0.9", "0.81"));
    // Versions compare as decimal numbers, so "1.10" equals 1.1 and is not newer than 1.9; an
    // empty text is never newer.
    EXPECT_FALSE(Common::IsNewerVersion("1.10", "1.9"));  // 1.10 reads as 1.1
    EXPECT_FALSE(Common::IsNewerVersion("", "0.81"));
    // IsNewerVersion keeps enough precision to tell 1.00000001 from 1.0.
    EXPECT_TRUE(Common::IsNewerVersion("1.00000001", "1.0"));
    // The stick check reads package versions in single precision.
    EXPECT_EQ(Common::PackageVersionValue("8416-UPDATE-1.00000001.TAR.GPG"), 1.0f);
    // 1.0000001 is about one float step (about 1.19e-7) above 1.0, so it stays greater, while
    // 1.00000001 rounds to 1.0. The version is read from upper-case names too.
    EXPECT_GT(Common::PackageVersionValue("8416-update-1.0000001.tar.gpg"), 1.0f);
    // Only the first case-insensitive match is removed, here the one at position 1, and the later
    // ".tar.gpg" stays.
    EXPECT_EQ(Common::WithoutFirstNoCase("a.TAR.gpg.tar.gpg", ".tar.GPG"), "a.tar.gpg");
}

TEST(UnitIdentity, SerialNumberAndInstalledVersionComeFromTheUnitFiles) {
    qtest::TempDir root;
    qtest::ScopedEnv ampRoot("AMP_ROOT", root.path().c_str());
    qtest::MakeDirs(root / "etc");
    const struct {
        const char* hostname;  // nullptr: no file
        const char* serial;
    } cases[] = {
        {"preamp-0123\n", "0123"}, {"amp-12-ab\n", "ab"}, {"box\n", "box"}, {"preamp-0123\n\n\n", "0123"},
        {"preamp-0123", "0123"},   {"a-b\nc\n", "bc"},     {nullptr, ""},
    };
    // The serial is the hostname's text after its last '-' with line ends removed. So "amp-12-ab"
    // gives "ab", "a-b\nc\n" joins to "a-bc" and gives "bc", a name without '-' stays whole, and a
    // missing file gives "".
    for (const auto& c : cases) {
        if (c.hostname)
            qtest::WriteFile(root / "etc/hostname", c.hostname);
        else
            std::remove((root / "etc/hostname").c_str());
        EXPECT_EQ(Common::SerialNumber(), c.serial) << (c.hostname ? c.hostname : "(none)");
    }
    // With no version file the installed version is empty; with one, it is the first line only.
    EXPECT_EQ(Common::InstalledVersion(), "");
    qtest::WriteFile(root / "version", "0.81\nbuild 7\n");
    EXPECT_EQ(Common::InstalledVersion(), "0.81");
}

}  // namespace
