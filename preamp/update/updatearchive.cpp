/*
 * Checks an uncompressed tar archive header by header without unpacking it, then checks its
 * members as a set. ReadMembers walks the 512-byte headers, folds GNU long names, long links and
 * pax records into the next real member, checks each name, mode, type and link target, and seeks
 * past file data. CheckUpdateArchive then maps symbolic links by normalised name and refuses links
 * that lead out when followed through one another, members under a link, a link's name used twice,
 * and hard links that reach a link. The first refusal fills `problem` and returns false.
 */
#include "preamp/update/updatearchive.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <vector>

namespace amp {

namespace {

// The size of a tar header and the unit of member data, which is padded up to a multiple of it.
constexpr size_t kBlock = 512;
// Long names and pax records are small; a larger one is not an update.
constexpr uint64_t kMaxMetaSize = 1 << 20;

// What the checks over the whole archive need from a member: the name tar will use (the last one
// offered), its type flag and the last link target offered.
struct Member {
    std::string name;
    char type;
    std::string link;
};

// A field that fills all `n` bytes has no NUL and is taken whole, as a 100-byte name is.
std::string Field(const unsigned char* p, size_t n) {
    size_t len = 0;
    while (len < n && p[len] != 0) ++len;
    return std::string(reinterpret_cast<const char*>(p), len);
}

// Octal (optionally space-led, space- or NUL-ended) or GNU base-256.
bool ParseNumber(const unsigned char* p, size_t n, uint64_t& out) {
    out = 0;
    // Base-256 is marked by the top bit; only a first byte of exactly 0x80 is accepted, and the
    // bytes after it are read big-endian.
    if (p[0] & 0x80) {
        if (p[0] != 0x80) return false;  // negative, or too large for us
        for (size_t i = 1; i < n; ++i) {
            // Refuses before a shift could push set bits past 64: any value of 2^55 or more is
            // rejected.
            if (out >> 55) return false;
            out = (out << 8) | p[i];
        }
        return true;
    }
    size_t i = 0;
    while (i < n && p[i] == ' ') ++i;
    for (; i < n && p[i] != ' ' && p[i] != 0; ++i) {
        // Checking `out >> 60` before multiplying by 8 keeps the value within 64 bits; "0000644"
        // gives 420.
        if (p[i] < '0' || p[i] > '7' || (out >> 60)) return false;
        out = out * 8 + (p[i] - '0');
    }
    // After the digits only spaces and NULs may follow, so "12 3" is refused.
    for (; i < n; ++i)
        if (p[i] != ' ' && p[i] != 0) return false;
    return true;
}

bool ChecksumOk(const unsigned char* b) {
    uint64_t stored;
    if (!ParseNumber(b + 148, 8, stored)) return false;
    uint64_t usum = 0;
    int64_t ssum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        // The checksum field itself counts as eight spaces.
        unsigned char c = (i >= 148 && i < 156) ? ' ' : b[i];
        usum += c;
        ssum += static_cast<signed char>(c);
    }
    // Either sum is accepted, since some tars sum the bytes as signed.
    return stored == usum || static_cast<int64_t>(stored) == ssum;
}

bool AllZero(const unsigned char* b) {
    for (size_t i = 0; i < kBlock; ++i)
        if (b[i] != 0) return false;
    return true;
}

// "LEN key=value\n" records, LEN counting the whole record.
bool ParsePax(const std::string& data, std::map<std::string, std::string>& out) {
    size_t pos = 0;
    while (pos < data.size()) {
        size_t space = data.find(' ', pos);
        // The length needs at least one digit.
        if (space == std::string::npos || space == pos) return false;
        uint64_t len = 0;
        for (size_t i = pos; i < space; ++i) {
            // Stopping once `len` exceeds the data keeps the digits from overflowing.
            if (data[i] < '0' || data[i] > '9' || len > data.size()) return false;
            len = len * 10 + (data[i] - '0');
        }
        // For "18 path=a/b/c.txt\n", `len` 18 exceeds the 3 bytes of "18 ", ends within the data
        // and on the newline.
        if (len <= space - pos + 1 || pos + len > data.size() || data[pos + len - 1] != '\n') return false;
        // For the example above this takes 14 bytes from offset 3, "path=a/b/c.txt", without the
        // newline.
        std::string record = data.substr(space + 1, pos + len - space - 2);
        size_t eq = record.find('=');
        if (eq == std::string::npos) return false;
        // A later record with the same key replaces the earlier one.
        out[record.substr(0, eq)] = record.substr(eq + 1);
        pos += len;
    }
    return true;
}

// Empty and "." parts are dropped and ".." is kept: "./a//b/" gives {"a", "b"}.
std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// Joins the first `count` parts with '/'.
std::string Join(const std::vector<std::string>& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
    return out;
}

bool NameOk(const std::string& name, std::string& problem) {
    if (name.empty()) {
        problem = "a member has an empty name";
        return false;
    }
    if (name[0] == '/') {
        problem = "absolute member name " + name;
        return false;
    }
    for (const std::string& part : Components(name))
        if (part == "..") {
            problem = "member name with \"..\": " + name;
            return false;
        }
    return true;
}

// The magic bytes by which GNU tar recognises a compressed archive and
// unpacks what the compressor gives instead of the bytes checked here.
const std::string kCompressedStarts[] = {
    "\x1f\x9d",                  // compress
    "\x1f\x8b",                  // gzip
    "BZh",                       // bzip2
    "LZIP",                      // lzip
    "\xffLZMA",                  // lzma
    std::string("\x5d\0\0", 3),  // lzma
    "\x89LZO",                   // lzop
    "\xfd\x37zXZ",               // xz
    "\x28\xb5\x2f\xfd",          // zstd
};

// A file shorter than a magic cannot match it, since only the bytes read are compared.
bool LooksCompressed(std::ifstream& in) {
    char start[8] = {};
    in.read(start, sizeof(start));
    const std::string head(start, static_cast<size_t>(in.gcount()));
    // A file under 8 bytes leaves end-of-file set; without clear() the seek back would fail and
    // ReadMembers would not start at the first header.
    in.clear();
    in.seekg(0);
    for (const std::string& magic : kCompressedStarts)
        if (head.compare(0, magic.size(), magic) == 0) return true;
    return false;
}

// A symbolic link's target, followed from the link's own folder, must not
// climb above the top folder.
bool LinkTargetStaysInside(const std::string& name, const std::string& target) {
    // Depth starts at the number of folders above the link: for "a/b/l", "../../x" goes 1, 0, 1
    // and passes, while "../../../x" reaches -1.
    if (target.empty() || target[0] == '/') return false;
    long depth = static_cast<long>(Components(name).size()) - 1;
    for (const std::string& part : Components(target)) {
        depth += part == ".." ? -1 : 1;
        if (depth < 0) return false;
    }
    return true;
}

// Where a symbolic link leads once the archive's other links on the way are
// followed too, as the kernel follows them after unpacking (whatever the
// order of the members): false when it climbs above the top folder, or the
// links loop.
bool LeadsInside(const std::string& name, const std::string& target,
                 const std::map<std::string, std::string>& links) {
    // Fails once more than this many links have been followed, which ends any loop.
    constexpr int kMaxFollowed = 40;  // the kernel's own limit
    // `at` is the folder reached so far, and `ahead` holds the parts still to walk.
    std::vector<std::string> at = Components(name);
    at.pop_back();  // the link's own folder
    std::deque<std::string> ahead;
    int followed = 0;
    std::string next = target;
    for (;;) {
        if (next.empty() || next[0] == '/') return false;
        const std::vector<std::string> parts = Components(next);
        // A followed link's parts go in front of what remains of the path.
        ahead.insert(ahead.begin(), parts.begin(), parts.end());
        for (;;) {
            if (ahead.empty()) return true;
            const std::string part = ahead.front();
            ahead.pop_front();
            if (part == "..") {
                if (at.empty()) return false;
                at.pop_back();
                continue;
            }
            at.push_back(part);
            auto link = links.find(Join(at, at.size()));
            // A part that is no archive link just descends into it.
            if (link == links.end()) continue;
            if (++followed > kMaxFollowed) return false;
            // The target is walked from the link's own folder. With links {"a": "b", "b": "../x"},
            // "l" to "a/c" goes a to b to "..", which fails at the top.
            at.pop_back();
            next = link->second;
            break;
        }
    }
}

bool ReadMembers(std::ifstream& in, std::vector<Member>& members, std::string& problem) {
    unsigned char block[kBlock];
    std::string longName, longLink;
    bool haveLongName = false, haveLongLink = false;
    std::map<std::string, std::string> pax;
    // True only when a whole block was read.
    auto read = [&](unsigned char* b) { return static_cast<bool>(in.read(reinterpret_cast<char*>(b), kBlock)); };

    while (true) {
        if (!read(block)) {
            problem = "the archive ends without its end marker";
            return false;
        }
        if (AllZero(block)) {
            // tar stops at the end marker; a lone zero block followed by more
            // headers could hide members from this check.
            unsigned char next[kBlock];
            // End of file right after one zero block is accepted too; only a further non-zero
            // block is refused.
            if (read(next) && !AllZero(next)) {
                problem = "a lone zero block inside the archive";
                return false;
            }
            return true;
        }
        if (!ChecksumOk(block)) {
            problem = "not a tar archive (bad header checksum)";
            return false;
        }
        const char type = static_cast<char>(block[156]);
        uint64_t size;
        if (!ParseNumber(block + 124, 12, size)) {
            problem = "a member has an unreadable size";
            return false;
        }
        const bool isMeta = type == 'L' || type == 'K' || type == 'x' || type == 'g';
        // A pax size replaces the header size for the real member; up to 18 digits, so stoull
        // cannot overflow.
        if (!isMeta && pax.count("size")) {
            const std::string& s = pax["size"];
            size = 0;
            if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) {
                problem = "a member has an unreadable size";
                return false;
            }
            size = std::stoull(s);
        }
        std::string data;
        if (isMeta) {
            if (size > kMaxMetaSize) {
                problem = "an oversized extended header";
                return false;
            }
            // The read is rounded up to whole blocks so the stream lands on the next header, then
            // trimmed: a size of 600 reads 1024 and keeps 600.
            data.resize(static_cast<size_t>((size + kBlock - 1) / kBlock * kBlock));
            if (!data.empty() && !in.read(&data[0], static_cast<std::streamsize>(data.size()))) {
                problem = "the archive ends inside a header";
                return false;
            }
            data.resize(static_cast<size_t>(size));
        }
        switch (type) {
        case 'L':
            longName = Field(reinterpret_cast<const unsigned char*>(data.data()), data.size());
            haveLongName = true;
            continue;
        case 'K':
            longLink = Field(reinterpret_cast<const unsigned char*>(data.data()), data.size());
            haveLongLink = true;
            continue;
        case 'x':
            // Pax records gather in `pax` until the next real member uses them.
            if (!ParsePax(data, pax)) {
                problem = "a malformed extended header";
                return false;
            }
            continue;
        case 'g': {
            std::map<std::string, std::string> global;
            // Parsed only to be checked: a path, link path or size there would apply to every
            // later member.
            if (!ParsePax(data, global) || global.count("path") || global.count("linkpath") ||
                global.count("size")) {
                problem = "a global extended header that names members";
                return false;
            }
            continue;
        }
        default:
            break;
        }

        // '0' and NUL are plain files and '7' a contiguous one; '5' is a folder, '1' a hard link
        // and '2' a symbolic link.
        const bool regular = type == '0' || type == '\0' || type == '7';
        if (!regular && type != '5' && type != '1' && type != '2') {
            problem = std::string("unsupported member type '") + type + "'";
            return false;
        }
        uint64_t mode;
        if (!ParseNumber(block + 100, 8, mode)) {
            problem = "a member has an unreadable mode";
            return false;
        }
        // Only regular members have their data skipped below, so data anywhere else would be read
        // as headers.
        if (!regular && size != 0) {
            problem = "a link or folder member carries data";
            return false;
        }
        // Every name the header offers is checked, whichever one tar uses.
        std::vector<std::string> names;
        std::string headerName = Field(block, 100);
        // POSIX ustar headers carry a name prefix at offset 345; the GNU magic differs, so their
        // prefix is ignored.
        const bool posix = std::memcmp(block + 257, "ustar\0" "00", 8) == 0;
        std::string prefix = posix ? Field(block + 345, 155) : std::string();
        // The names go header, long name, pax path, so back() is the one tar uses.
        names.push_back(prefix.empty() ? headerName : prefix + "/" + headerName);
        if (haveLongName) names.push_back(longName);
        if (pax.count("path")) names.push_back(pax["path"]);
        std::vector<std::string> links{Field(block + 157, 100)};
        if (haveLongLink) links.push_back(longLink);
        if (pax.count("linkpath")) links.push_back(pax["linkpath"]);
        for (const std::string& n : names)
            if (!NameOk(n, problem)) return false;
        // tar unpacking as root keeps the modes.
        if (mode & 06000) {
            problem = "member " + names.back() + " has a set-id bit";
            return false;
        }
        if (type == '1' || type == '2') {
            for (const std::string& l : links) {
                // A hard link names an archive member, so it is checked as a name; a symbolic link
                // is checked from its own folder.
                if (type == '1' && !NameOk(l, problem)) return false;
                if (type == '2' && !LinkTargetStaysInside(names.back(), l)) {
                    problem = "link " + names.back() + " points outside: " + l;
                    return false;
                }
            }
        }
        members.push_back({names.back(), type, links.back()});
        // Long names and pax records apply to one member only.
        haveLongName = haveLongLink = false;
        pax.clear();

        if (regular) {
            // A size of 1 skips 512 bytes and a size of 1024 skips 1024.
            uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
            in.seekg(static_cast<std::streamoff>(padded), std::ios::cur);
            if (!in) {
                problem = "the archive ends inside a member";
                return false;
            }
        }
    }
}

}  // namespace

bool CheckUpdateArchive(const std::string& path, std::string& problem) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problem = "cannot open " + path;
        return false;
    }
    if (LooksCompressed(in)) {
        problem = "a compressed archive, which tar would unpack unchecked";
        return false;
    }
    std::vector<Member> members;
    if (!ReadMembers(in, members, problem)) return false;

    // Keys are normalised, so "./a//b" and "a/b" meet.
    std::map<std::string, std::string> links;  // normalised name: target
    std::map<std::string, int> seen;
    for (const Member& m : members) {
        std::string norm = Join(Components(m.name), Components(m.name).size());
        ++seen[norm];
        if (m.type == '2') {
            // A name such as "." or "./" normalises to empty and would replace the folder being
            // unpacked into.
            if (norm.empty()) {
                problem = "a link replaces the top folder";
                return false;
            }
            links[norm] = m.link;
        }
    }
    // Runs after the map is complete, so links that come later in the archive are followed too.
    for (const Member& m : members) {
        if (m.type == '2' && !LeadsInside(m.name, m.link, links)) {
            problem = "link " + m.name + " points outside: " + m.link;
            return false;
        }
    }
    // A member under a link of the archive, or a second member of a link's
    // name, could write wherever that link points.
    auto throughLink = [&](const std::string& name) {
        std::vector<std::string> parts = Components(name);
        // Only the folders above the name are checked: "a/b/c" checks "a" and "a/b".
        for (size_t i = 1; i < parts.size(); ++i)
            if (links.count(Join(parts, i))) return true;
        return false;
    };
    for (const Member& m : members) {
        std::string norm = Join(Components(m.name), Components(m.name).size());
        if (throughLink(m.name)) {
            problem = "member " + m.name + " lies under a link";
            return false;
        }
        // A link name seen twice means a link together with a file or another link of that name.
        if (links.count(norm) && seen[norm] > 1) {
            problem = "link " + m.name + " is also another member";
            return false;
        }
        if (m.type == '1') {
            std::string target = Join(Components(m.link), Components(m.link).size());
            if (links.count(target) || throughLink(m.link)) {
                problem = "hard link " + m.name + " leads to a link";
                return false;
            }
        }
    }
    return true;
}

}  // namespace amp
