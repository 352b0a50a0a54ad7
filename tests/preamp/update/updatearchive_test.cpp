// The check that keeps every member of an update archive inside its folder.
#include "preamp/update/updatearchive.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace {

struct ArchiveSpec {
    std::string path;
    std::string format;   // tarfile's format constant
    std::string members;  // lines "kind[:mode] name [target]"
};

// Builds archives with Python's tarfile, all in one interpreter (a start is
// dear on a loaded machine), from lines "kind[:mode] name [target]": f (file),
// d (folder), l (symbolic link), h (hard link), c (character device), with an
// octal mode when one is given.
void MakeArchives(const std::vector<ArchiveSpec>& archives) {
    std::vector<std::string> command{
        "/usr/bin/python3", "-c",
        "import io, sys, tarfile\n"
        "kinds = {'f': tarfile.REGTYPE, 'd': tarfile.DIRTYPE, 'l': tarfile.SYMTYPE, 'h': tarfile.LNKTYPE,"
        " 'c': tarfile.CHRTYPE}\n"
        "args = sys.argv[1:]\n"
        "for path, format, members in zip(args[0::3], args[1::3], args[2::3]):\n"
        "    t = tarfile.open(path, 'w', format=getattr(tarfile, format))\n"
        "    for line in members.splitlines():\n"
        "        kind, name, *target = line.split(' ')\n"
        "        kind, _, mode = kind.partition(':')\n"
        "        i = tarfile.TarInfo(name); i.type = kinds[kind]\n"
        "        if mode: i.mode = int(mode, 8)\n"
        "        if target: i.linkname = target[0]\n"
        "        data = b'data\\n' if kind == 'f' else b''\n"
        "        i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
        "    t.close()\n"};
    for (const ArchiveSpec& a : archives) command.insert(command.end(), {a.path, a.format, a.members});
    qtest::ChildResult r = qtest::RunProgram(command);
    EXPECT_EQ(r.status, 0) << r.output;
}

std::string MakeArchive(const qtest::TempDir& dir, const std::string& members, const std::string& format) {
    const std::string path = dir / "test.tar";
    MakeArchives({{path, format, members}});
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
         "f 8416-update-1.3/lib/a.so.1\nl 8416-update-1.3/lib/a.so a.so.1\nl 8416-update-1.3/up "
         "../8416-update-1.3/lib\n"
         "h 8416-update-1.3/copy.py 8416-update-1.3/update-manager.py\nf ./top",
         "GNU_FORMAT", ""},
        {"an absolute name", "f /etc/passwd", "USTAR_FORMAT", "absolute member name /etc/passwd"},
        {"a name climbing out", "f a/../../x", "USTAR_FORMAT", "member name with \"..\": a/../../x"},
        {"a long GNU name climbing out", "f " + longUp, "GNU_FORMAT", "member name with \"..\": " + longUp},
        {"a long pax name that is absolute", "f " + longAbsolute, "PAX_FORMAT", "absolute member name /"},
        {"an absolute link", "l lib /etc", "USTAR_FORMAT", "link lib points outside: /etc"},
        {"a link climbing out", "l a/b/l ../../../x", "USTAR_FORMAT",
         "link a/b/l points outside: ../../../x"},
        {"a member under a link", "l l sub\nf l/file", "USTAR_FORMAT", "member l/file lies under a link"},
        {"a member written through a link that points at the top", "l s .\nl s/x ..", "USTAR_FORMAT",
         "member s/x lies under a link"},
        {"a second member of a link's name", "l a target\nf a", "USTAR_FORMAT",
         "link a is also another member"},
        {"a hard link to a link", "l a/b/l ../..\nh h a/b/l", "USTAR_FORMAT", "hard link h leads to a link"},
        {"a hard link climbing out", "h h ../x", "USTAR_FORMAT", "member name with \"..\": ../x"},
        {"a device node", "c dev/console", "USTAR_FORMAT", "unsupported member type '3'"},
        // Links are followed through the archive's other links, as the kernel follows them.
        {"a chain of links leading out", "d d\nl d/x ..\nl y d/x/../..", "USTAR_FORMAT",
         "link y points outside: d/x/../.."},
        {"a chain of links listed before its first link", "l y d/x/../..\nd d\nl d/x ..", "USTAR_FORMAT",
         "link y points outside: d/x/../.."},
        {"a chain of links that stays inside", "d a\nd a/b\nl a/b/up ..\nl z a/b/up/b", "USTAR_FORMAT", ""},
        {"links that point at each other", "l a b\nl b a", "USTAR_FORMAT", "link a points outside: b"},
        {"a set-user-id file", "f:4755 run", "USTAR_FORMAT", "member run has a set-id bit"},
        {"a set-group-id folder", "d:2755 bin", "GNU_FORMAT", "member bin/ has a set-id bit"},
        {"plain modes", "d:0755 bin\nf:0755 bin/run\nf:1644 sticky", "USTAR_FORMAT", ""},
    };
    qtest::TempDir dir;
    std::vector<ArchiveSpec> archives;
    for (const ArchiveCase& c : cases)
        archives.push_back({dir / (std::to_string(archives.size()) + ".tar"), c.format, c.members});
    MakeArchives(archives);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const ArchiveCase& c = cases[i];
        SCOPED_TRACE(c.name);
        std::string problem;
        bool ok = amp::CheckUpdateArchive(archives[i].path, problem);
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

// tar decompresses what starts with a compressor's magic bytes, unless its
// first block is a POSIX header. A gzip file whose header hides a valid old
// style tar header (and the end marker) reads as an empty plain archive to a
// checker that ignores the magic, while tar unpacks the compressed one.
TEST(UpdateArchive, RefusesWhatTarWouldDecompress) {
    qtest::TempDir dir;
    const std::string inner = MakeArchive(dir, "f ../evil", "USTAR_FORMAT");
    const std::string polyglot = dir / "polyglot.tar";
    qtest::ChildResult made = qtest::RunProgram(
        {"/usr/bin/python3", "-c",
         "import gzip, struct, sys\n"
         "body = gzip.compress(open(sys.argv[1], 'rb').read())[10:]\n"
         "# gzip header with an extra field: 12 bytes, then the field up to 1536 bytes.\n"
         "head = bytearray(b'\\x1f\\x8b\\x08\\x04' + bytes(6) + struct.pack('<H', 1536 - 12))\n"
         "block = bytearray(512); block[:12] = head\n"
         "block[100:108] = b'0000644\\0'; block[108:116] = b'0000000\\0'; block[116:124] = b'0000000\\0'\n"
         "block[124:136] = b'00000000000\\0'; block[136:148] = b'00000000000\\0'; block[156:157] = b'0'\n"
         "block[148:156] = b' ' * 8\n"
         "block[148:156] = b'%06o\\0 ' % sum(block)\n"
         "open(sys.argv[2], 'wb').write(bytes(block) + bytes(1024) + body)\n",
         inner, polyglot});
    ASSERT_EQ(made.status, 0) << made.output;
    // GNU tar sees the compressed archive inside.
    qtest::ChildResult listed = qtest::RunProgram({"tar", "-t", "-f", polyglot});
    ASSERT_NE(listed.output.find("../evil"), std::string::npos) << listed.output;

    std::string problem;
    EXPECT_FALSE(amp::CheckUpdateArchive(polyglot, problem));
    EXPECT_EQ(problem, "a compressed archive, which tar would unpack unchecked");

    const struct {
        const char* name;
        std::string start;
    } magics[] = {{"gzip", "\x1f\x8b"},
                  {"compress", "\x1f\x9d"},
                  {"bzip2", "BZh"},
                  {"lzip", "LZIP"},
                  {"lzma", std::string("\x5d\0\0", 3)},
                  {"lzma alone", "\xffLZMA"},
                  {"lzop", "\x89LZO"},
                  {"xz", "\xfd\x37zXZ"},
                  {"zstd", "\x28\xb5\x2f\xfd"}};
    for (const auto& m : magics) {
        SCOPED_TRACE(m.name);
        qtest::WriteFile(dir / "compressed", m.start + std::string(4096, '\0'));
        EXPECT_FALSE(amp::CheckUpdateArchive(dir / "compressed", problem));
        EXPECT_EQ(problem, "a compressed archive, which tar would unpack unchecked");
    }
}

}  // namespace
