// The check that keeps every member of an update archive inside its folder.
#include "preamp/update/updatearchive.h"

#include <gtest/gtest.h>

#include "tests/support/testsupport.h"

namespace {

// Builds an archive with Python's tarfile from lines "kind name [target]":
// f (file), d (folder), l (symbolic link), h (hard link), c (character device).
std::string MakeArchive(const qtest::TempDir& dir, const std::string& members, const std::string& format) {
    const std::string path = dir / "test.tar";
    qtest::ChildResult r = qtest::RunProgram(
        {"/usr/bin/python3", "-c",
         "import io, sys, tarfile\n"
         "t = tarfile.open(sys.argv[1], 'w', format=getattr(tarfile, sys.argv[2]))\n"
         "kinds = {'f': tarfile.REGTYPE, 'd': tarfile.DIRTYPE, 'l': tarfile.SYMTYPE, 'h': tarfile.LNKTYPE,"
         " 'c': tarfile.CHRTYPE}\n"
         "for line in sys.argv[3].splitlines():\n"
         "    kind, name, *target = line.split(' ')\n"
         "    i = tarfile.TarInfo(name); i.type = kinds[kind]\n"
         "    if target: i.linkname = target[0]\n"
         "    data = b'data\\n' if kind == 'f' else b''\n"
         "    i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
         "t.close()\n",
         path, format, members});
    EXPECT_EQ(r.status, 0) << r.output;
    return path;
}

struct ArchiveCase {
    const char* name;
    std::string members;
    const char* format;   // tarfile's format constant
    std::string problem;  // the reason starts with this; empty: accepted
};

TEST(UpdateArchive, KeepsEveryMemberInsideTheFolder) {
    const std::string longDir(120, 'd');
    const std::string longUp = longDir + "/../../x";
    const std::string longAbsolute = "/" + longDir + "/x";
    const ArchiveCase cases[] = {
        {"a package with folders, links inside and a hard link",
         "d 8416-update-1.3/\nf 8416-update-1.3/update-manager.py\nd 8416-update-1.3/lib\n"
         "f 8416-update-1.3/lib/a.so.1\nl 8416-update-1.3/lib/a.so a.so.1\nl 8416-update-1.3/up ../8416-update-1.3/lib\n"
         "h 8416-update-1.3/copy.py 8416-update-1.3/update-manager.py\nf ./top",
         "GNU_FORMAT", ""},
        {"an absolute name", "f /etc/passwd", "USTAR_FORMAT", "absolute member name /etc/passwd"},
        {"a name climbing out", "f a/../../x", "USTAR_FORMAT", "member name with \"..\": a/../../x"},
        {"a long GNU name climbing out", "f " + longUp, "GNU_FORMAT", "member name with \"..\": " + longUp},
        {"a long pax name that is absolute", "f " + longAbsolute, "PAX_FORMAT", "absolute member name /"},
        {"an absolute link", "l lib /etc", "USTAR_FORMAT", "link lib points outside: /etc"},
        {"a link climbing out", "l a/b/l ../../../x", "USTAR_FORMAT", "link a/b/l points outside: ../../../x"},
        {"a member under a link", "l l sub\nf l/file", "USTAR_FORMAT", "member l/file lies under a link"},
        {"a member written through a link that points at the top", "l s .\nl s/x ..", "USTAR_FORMAT",
         "member s/x lies under a link"},
        {"a second member of a link's name", "l a target\nf a", "USTAR_FORMAT", "link a is also another member"},
        {"a hard link to a link", "l a/b/l ../..\nh h a/b/l", "USTAR_FORMAT", "hard link h leads to a link"},
        {"a hard link climbing out", "h h ../x", "USTAR_FORMAT", "member name with \"..\": ../x"},
        {"a device node", "c dev/console", "USTAR_FORMAT", "unsupported member type '3'"},
    };
    for (const ArchiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        qtest::TempDir dir;
        std::string problem;
        bool ok = amp::CheckUpdateArchive(MakeArchive(dir, c.members, c.format), problem);
        EXPECT_EQ(ok, c.problem.empty()) << problem;
        EXPECT_EQ(problem.substr(0, c.problem.size()), c.problem);
    }
}

TEST(UpdateArchive, RefusesWhatIsNotAPlainTarArchive) {
    qtest::TempDir dir;
    std::string problem;
    EXPECT_FALSE(amp::CheckUpdateArchive(dir / "missing.tar", problem));

    qtest::WriteFile(dir / "page.tar", std::string(2048, 'x'));
    EXPECT_FALSE(amp::CheckUpdateArchive(dir / "page.tar", problem));
    EXPECT_EQ(problem, "not a tar archive (bad header checksum)");

    // tar stops at the first zero block: a member hidden behind a lone one is refused.
    const std::string good = MakeArchive(dir, "f ok", "USTAR_FORMAT");
    std::string bytes = qtest::ReadFile(good);
    const std::string evil = qtest::ReadFile(MakeArchive(dir, "f ../evil", "USTAR_FORMAT"));
    std::string hidden = bytes.substr(0, 1024) + std::string(512, '\0') + evil;
    qtest::WriteFile(dir / "hidden.tar", hidden);
    EXPECT_FALSE(amp::CheckUpdateArchive(dir / "hidden.tar", problem));
    EXPECT_EQ(problem, "a lone zero block inside the archive");

    // Cut inside a member: tar would fail part-way through.
    qtest::WriteFile(dir / "cut.tar", bytes.substr(0, 600));
    EXPECT_FALSE(amp::CheckUpdateArchive(dir / "cut.tar", problem));
}

}  // namespace
