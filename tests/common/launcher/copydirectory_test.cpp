#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logger/log.h"
#include "common/move_dir_contents.h"
#include "tests/support/testsupport.h"
#include "tests/support/unitlayout.h"

namespace fs = boost::filesystem;

namespace {

const std::uintmax_t kLimit = 1000000000;

// A space figure that depends on how many entries the parent folder holds:
// `available` while more than `crowded` entries remain, else the limit.
amp::SpaceQuery FreeWhenAtMost(size_t crowded, std::uintmax_t available) {
    return [=](const fs::path& destination) {
        size_t count = 0;
        for (fs::directory_iterator it(destination / ".."), end; it != end; ++it) ++count;
        fs::space_info info{};
        info.capacity = 4 * kLimit;
        info.free = info.available = count > crowded ? available : kLimit;
        return info;
    };
}

amp::SpaceQuery FixedFree(std::uintmax_t available) {
    return [=](const fs::path&) {
        fs::space_info info{};
        info.capacity = 4 * kLimit;
        info.free = info.available = available;
        return info;
    };
}

// Runs the copy in a child with the logger on the console and in a file
// under tmp/logs; the exit status is 0 for true, 1 for false, and the output
// holds the log's texts.
qtest::ChildResult RunCopy(const qtest::TempDir& tmp, const fs::path& source, const fs::path& destination,
                           const amp::SpaceQuery& space) {
    return qtest::RunInChild([&] {
        qx::logger::Logger::setup("test", tmp / "logs", 100000, qx::logger::Logger::eDebug,
                                  qx::logger::Logger::eDebug, qx::logger::Logger::eNone, false, "");
        return amp::CopyDirectoryContents(source, destination, space) ? 0 : 1;
    });
}

// The log file lines under `logs` whose text is `text`, without their time
// stamp and with the source line as N: "INFO:file.cpp[N]:Function():text".
std::vector<std::string> LogLines(const fs::path& logs, const std::string& text) {
    const std::regex line("^.*:(INFO|WARN|ERROR):([^\\[]+)\\[[0-9]+\\]:([^:]*\\(\\)):(.*)$");
    std::vector<std::string> found;
    for (fs::directory_iterator it(logs), end; it != end; ++it) {
        std::istringstream file(qtest::ReadFile(it->path().string()));
        std::string text_line;
        std::smatch m;
        while (std::getline(file, text_line))
            if (std::regex_match(text_line, m, line) && m[4] == text)
                found.push_back(m[1].str() + ":" + m[2].str() + "[N]:" + m[3].str() + ":" + m[4].str());
    }
    return found;
}

void MakeEntry(const fs::path& p, bool folder, std::time_t mtime) {
    if (folder) {
        fs::create_directories(p);
        qtest::WriteFile((p / "log.txt").string(), "old");
    } else {
        qtest::WriteFile(p.string(), "old");
    }
    fs::last_write_time(p, mtime);
}

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder), end; it != end; ++it)
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(CopyDirectoryContents, CopiesPlainFilesIntoNewFolderAndLogsSubfolderFailure) {
    qtest::TempDir tmp;
    qtest::WriteFile(tmp / "src/a.log", "alpha");
    qtest::WriteFile(tmp / "src/b.log", "beta");
    qtest::WriteFile(tmp / "src/nested/c.log", "gamma");
    const fs::path dest = tmp / "crashes/deeper/2017-06-30_14.05.09_crash";

    auto r = RunCopy(tmp, tmp / "src", dest, FixedFree(kLimit));
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(qtest::ReadFile((dest / "a.log").string()), "alpha");
    EXPECT_EQ(qtest::ReadFile((dest / "b.log").string()), "beta");
    EXPECT_FALSE(fs::exists(dest / "nested"));
    EXPECT_NE(r.output.find("copy_file"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("nested"), std::string::npos) << r.output;
    const std::string prefix = "INFO:move_dir_contents.cpp[N]:CopyDirectoryContents():";
    EXPECT_EQ(LogLines(tmp / "logs", "Capacity: 4000000000"),
              std::vector<std::string>{prefix + "Capacity: 4000000000"});
    EXPECT_EQ(LogLines(tmp / "logs", "Free: 1000000000"),
              std::vector<std::string>{prefix + "Free: 1000000000"});
    EXPECT_EQ(r.output.find("Not enough free space"), std::string::npos) << r.output;
}

TEST(CopyDirectoryContents, RefusesBadSourceOrExistingDestination) {
    qtest::TempDir tmp;
    qtest::WriteFile(tmp / "src/a.log", "alpha");
    qtest::WriteFile(tmp / "plain", "x");
    qtest::MakeDirs(tmp / "crashes/taken");
    struct Case {
        std::string source, destination, message;
        bool destinationCreated;
    } cases[] = {
        {tmp / "missing", tmp / "crashes/new1",
         "Source directory " + (tmp / "missing") + " does not exist or is not a directory.", false},
        {tmp / "plain", tmp / "crashes/new2",
         "Source directory " + (tmp / "plain") + " does not exist or is not a directory.", false},
        {tmp / "src", tmp / "crashes/taken",
         "Destination directory " + (tmp / "crashes/taken") + " already exists.", true},
    };
    for (const auto& c : cases) {
        auto r = RunCopy(tmp, c.source, c.destination, FixedFree(kLimit));
        ASSERT_TRUE(r.exited) << r.output;
        EXPECT_EQ(r.status, 1) << c.source;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_EQ(fs::exists(c.destination), c.destinationCreated) << c.destination;
    }
    EXPECT_TRUE(fs::is_empty(tmp / "crashes/taken"));
}

TEST(CopyDirectoryContents, EvictsOldestEntriesOnlyWhileSpaceIsShort) {
    qtest::TempDir tmp;
    qtest::WriteFile(tmp / "src/app.log", "new run");
    const fs::path crashes = tmp / "crashes";
    // Neighbours in the future: the new folder's own (older) time must not matter.
    const std::time_t base = std::time(nullptr) + 1000000;
    MakeEntry(crashes / "oldest \"run\" & co", true, base);
    MakeEntry(crashes / "stray.txt", false, base + 10);
    MakeEntry(crashes / "newer", true, base + 20);
    MakeEntry(crashes / "newest", true, base + 30);
    const fs::path dest = crashes / "fresh_crash";

    // Short while more than three entries (new folder included) remain: two removals.
    auto r = RunCopy(tmp, tmp / "src", dest, FreeWhenAtMost(3, kLimit - 1));
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Names(crashes), (std::vector<std::string>{"fresh_crash", "newer", "newest"}));
    EXPECT_EQ(qtest::ReadFile((dest / "app.log").string()), "new run");

    const std::string first =
        "Removing folder \"" + dest.string() + "/../oldest &\"run&\" && co\" to make space for new logs.";
    const std::string second =
        "Removing folder \"" + dest.string() + "/../stray.txt\" to make space for new logs.";
    size_t at1 = r.output.find(first), at2 = r.output.find(second);
    ASSERT_NE(at1, std::string::npos) << r.output;
    ASSERT_NE(at2, std::string::npos) << r.output;
    EXPECT_LT(at1, at2);
    // One query before the eviction and one after each removal.
    size_t warnings = 0;
    for (size_t at = 0;
         (at = r.output.find("Not enough free space to copy new logs, old logs must be removed.", at)) !=
         std::string::npos;
         ++at)
        ++warnings;
    EXPECT_EQ(warnings, 2u) << r.output;
    const std::string prefix = "INFO:move_dir_contents.cpp[N]:CopyDirectoryContents():";
    EXPECT_EQ(LogLines(tmp / "logs", "Capacity: 4000000000"),
              std::vector<std::string>(3, prefix + "Capacity: 4000000000"));
    EXPECT_EQ(LogLines(tmp / "logs", "Free: 999999999"),
              std::vector<std::string>(2, prefix + "Free: 999999999"));
    EXPECT_EQ(LogLines(tmp / "logs", "Free: 1000000000"),
              std::vector<std::string>{prefix + "Free: 1000000000"});
}

TEST(CopyDirectoryContents, SpaceLimitBoundaryAndNothingLeftToEvict) {
    struct Case {
        std::uintmax_t available;
        bool ok;
        bool oldKept;
    } cases[] = {{kLimit, true, true}, {kLimit - 1, false, false}};
    for (const auto& c : cases) {
        qtest::TempDir tmp;
        qtest::WriteFile(tmp / "src/app.log", "new run");
        MakeEntry(fs::path(tmp / "crashes") / "old", true, std::time(nullptr) - 100);
        const fs::path dest = tmp / "crashes/fresh_crash";

        auto r = RunCopy(tmp, tmp / "src", dest, FixedFree(c.available));
        ASSERT_TRUE(r.exited) << r.output;
        EXPECT_EQ(r.status, c.ok ? 0 : 1) << r.output;
        EXPECT_EQ(fs::exists(tmp / "crashes/old"), c.oldKept) << c.available;
        // The new folder is never evicted, even when nothing else is left;
        // a save that cannot be made leaves nothing under the folder's name.
        const std::vector<std::string> left =
            c.ok ? std::vector<std::string>{"fresh_crash", "old"} : std::vector<std::string>{};
        EXPECT_EQ(Names(tmp / "crashes"), left);
        EXPECT_EQ(fs::exists(dest / "app.log"), c.ok);
        EXPECT_EQ(
            r.output.find("Unable to find oldest file to remove, logs cannot be saved.") != std::string::npos,
            !c.ok)
            << r.output;
    }
}

TEST(CopyDirectoryContents, EqualTimesEvictTheFirstListedEntry) {
    qtest::TempDir tmp;
    qtest::WriteFile(tmp / "src/app.log", "x");
    const fs::path crashes = tmp / "crashes";
    const std::time_t when = std::time(nullptr) - 100;
    for (const char* name : {"a", "b", "c", "d"}) MakeEntry(crashes / name, true, when);
    std::vector<std::string> listed;
    for (fs::directory_iterator it(crashes), end; it != end; ++it)
        listed.push_back(it->path().filename().string());

    auto r = RunCopy(tmp, tmp / "src", crashes / "fresh", FreeWhenAtMost(4, kLimit - 1));
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(fs::exists(crashes / listed.front())) << r.output;
    for (size_t i = 1; i < listed.size(); ++i) EXPECT_TRUE(fs::exists(crashes / listed[i]));
}

// On the unit the logs lie in RAM and the crash folders on flash: two file
// systems, between which no file can be renamed or reflinked.
TEST(CopyDirectoryContents, CopiesWholeFilesAcrossFileSystems) {
    qtest::TempDir tmp;
    qtest::UnitLayout unit(tmp / "root");
    std::string big(208894, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    qtest::WriteFile(unit.Tmp() + "/amp-logs/preamp.log", big);
    qtest::WriteFile(unit.Tmp() + "/amp-logs/empty.log", "");
    const fs::path dest = unit.Writeable() + "/crashes/2017-03-05_14.02.09_crash";

    auto r = RunCopy(tmp, unit.Tmp() + "/amp-logs", dest, FixedFree(kLimit));
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(qtest::ReadFile((dest / "preamp.log").string()) == big);
    EXPECT_TRUE(fs::exists(dest / "empty.log"));
    EXPECT_EQ(Names(dest.parent_path()), std::vector<std::string>{dest.filename().string()});
}

// A partition far under 1e9 bytes keeps the newest folders: room is made for
// a quarter of its size, oldest first, and the new logs are saved whole.
TEST(CopyDirectoryContents, SmallPartitionEvictsOnlyWhatItNeeds) {
    qtest::TempDir tmp;
    qtest::UnitLayout unit(tmp / "root", 8 << 20);
    const std::string crashes = unit.Writeable() + "/crashes";
    // Three of them leave less than a quarter of the partition free.
    const std::string twoMiB((2 << 20) + (64 << 10), 'o');
    for (int i = 0; i < 3; ++i) {
        const std::string folder = crashes + "/old" + std::to_string(i);
        qtest::WriteFile(folder + "/preamp.log", twoMiB);
        fs::last_write_time(folder, std::time(nullptr) - 300 + i);
    }
    const std::string log(1 << 20, 'n');
    qtest::WriteFile(unit.Tmp() + "/amp-logs/preamp.log", log);

    auto r = RunCopy(tmp, unit.Tmp() + "/amp-logs", crashes + "/new_crash",
                     [](const fs::path& p) { return fs::space(p); });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Names(crashes), (std::vector<std::string>{"new_crash", "old1", "old2"})) << r.output;
    EXPECT_TRUE(qtest::ReadFile(crashes + "/new_crash/preamp.log") == log);
    EXPECT_NE(r.output.find("Removing folder"), std::string::npos) << r.output;
}

// A flash filled by something else: what does not fit is reported, never
// saved in part, and nothing is left under a name when nothing could be saved.
TEST(CopyDirectoryContents, FullFlashSavesOnlyWholeFilesAndSaysWhatFailed) {
    qtest::TempDir tmp;
    qtest::UnitLayout unit(tmp / "root", 8 << 20);
    const std::string crashes = unit.Writeable() + "/crashes";
    const std::string small(256 << 10, 's'), big(3 << 20, 'b');
    qtest::WriteFile(unit.Tmp() + "/amp-logs/small.log", small);
    qtest::WriteFile(unit.Tmp() + "/amp-logs/big.log", big);
    qtest::MakeDirs(crashes);
    // Room above a quarter of the partition, so nothing is evicted, but not
    // for both files.
    unit.FillWriteable((2 << 20) + (512 << 10));
    const amp::SpaceQuery real = [](const fs::path& p) { return fs::space(p); };

    auto r = RunCopy(tmp, unit.Tmp() + "/amp-logs", crashes + "/first_crash", real);
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("No space left on device"), std::string::npos) << r.output;
    EXPECT_EQ(Names(crashes + "/first_crash"), std::vector<std::string>{"small.log"}) << r.output;
    EXPECT_TRUE(qtest::ReadFile(crashes + "/first_crash/small.log") == small);

    // No room even once the older save is evicted: no folder is left at all.
    unit.FillWriteable();
    r = RunCopy(tmp, unit.Tmp() + "/amp-logs", crashes + "/second_crash", [](const fs::path& p) {
        fs::space_info info = fs::space(p);
        info.capacity = 4 * kLimit;  // as on a partition where a quarter is 1e9 bytes
        return info;
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("Unable to find oldest file to remove, logs cannot be saved."),
              std::string::npos);
    EXPECT_EQ(Names(crashes), std::vector<std::string>{});
}

// A flash with no room for one more entry still gives up its old folders:
// evicting one makes no new folder. The save's own folder takes the last
// entry the flash had.
TEST(CopyDirectoryContents, AFlashWithNoRoomForAnotherEntryStillEvicts) {
    qtest::TempDir tmp;
    qtest::UnitLayout unit(tmp / "root", 8 << 20);
    const std::string crashes = unit.Writeable() + "/crashes";
    for (int i = 0; i < 2; ++i) {
        const std::string folder = crashes + "/old" + std::to_string(i);
        qtest::WriteFile(folder + "/preamp.log", std::string(2 << 20, 'o'));
        fs::last_write_time(folder, std::time(nullptr) - 300 + i);
    }
    const std::string log(1 << 20, 'n');
    qtest::WriteFile(unit.Tmp() + "/amp-logs/preamp.log", log);
    unit.FillWriteable(1 << 20);
    struct statvfs entries {};
    ASSERT_EQ(0, statvfs(unit.Writeable().c_str(), &entries));
    const std::string limit = "nr_inodes=" + std::to_string(entries.f_files - entries.f_ffree + 1);
    ASSERT_EQ(0, mount("tmpfs", unit.Writeable().c_str(), "tmpfs", MS_REMOUNT, limit.c_str()))
        << strerror(errno);

    auto r = RunCopy(tmp, unit.Tmp() + "/amp-logs", crashes + "/new_crash",
                     [](const fs::path& p) { return fs::space(p); });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Names(crashes), (std::vector<std::string>{"new_crash", "old1"})) << r.output;
    EXPECT_TRUE(qtest::ReadFile(crashes + "/new_crash/preamp.log") == log);
}

// A save killed part-way never leaves a folder under the new name that lacks
// files or holds them in part.
TEST(CopyDirectoryContents, SaveKilledPartWayIsToldFromAWholeOne) {
    qtest::TempDir tmp;
    qtest::UnitLayout unit(tmp / "root", 256 << 20);
    const std::string logs = unit.Tmp() + "/amp-logs";
    const std::string piece(16 << 20, 'x');
    for (int i = 0; i < 6; ++i) qtest::WriteFile(logs + "/app." + std::to_string(i) + ".log", piece);
    const std::string crashes = unit.Writeable() + "/crashes";

    for (int kill = 0; kill < 3; ++kill) {
        const std::string dest = crashes + "/run" + std::to_string(kill) + "_crash";
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(amp::CopyDirectoryContents(logs, dest, FixedFree(kLimit)) ? 0 : 1);
        // Killed once the first file has begun to arrive, wherever it is put.
        qtest::WaitUntil([&] {
            boost::system::error_code ec;
            for (fs::directory_iterator it(crashes, ec), end; !ec && it != end; ++it)
                if (!fs::is_empty(it->path())) return true;
            return false;
        });
        ::kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        if (fs::exists(dest)) {
            EXPECT_EQ(Names(dest).size(), 6u) << dest;
            for (fs::directory_iterator it(dest), end; it != end; ++it)
                EXPECT_EQ(fs::file_size(it->path()), piece.size()) << it->path();
        }
        for (fs::directory_iterator it(crashes), end; it != end; ++it) fs::remove_all(it->path());
    }
}

// A folder that cannot be removed: a file system mounted inside it keeps it
// busy (as an immutable or damaged one would refuse too). It is unmounted
// wherever the folder was moved.
class BusyFolder {
public:
    explicit BusyFolder(const fs::path& folder) {
        const fs::path mount = folder / "mnt";
        fs::create_directories(mount);
        if (::mount("quellon-busy", mount.c_str(), "tmpfs", 0, "size=64k") != 0)
            throw std::runtime_error("cannot mount in " + folder.string());
        mounted_ = open(mount.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    ~BusyFolder() {
        umount2(("/proc/self/fd/" + std::to_string(mounted_)).c_str(), MNT_DETACH);
        close(mounted_);
    }

private:
    int mounted_;
};

bool AnyPartial(const fs::path& folder) {
    for (const std::string& name : Names(folder))
        if (name.find(".partial-") != std::string::npos) return true;
    return false;
}

// An old folder that cannot be removed never stops a save: it is skipped with
// one line, the next oldest goes, and a save that fails for want of room
// leaves nothing behind. What could be removed of it is gone, so it no longer
// carries a saved folder's name.
TEST(CopyDirectoryContents, AnEntryThatCannotBeRemovedIsSkipped) {
    qtest::TempDir tmp;
    qtest::UnitLayout unit(tmp / "root");
    const fs::path crashes = unit.Writeable() + "/crashes";
    const std::time_t base = std::time(nullptr) - 1000;
    MakeEntry(crashes / "busy", true, base);
    MakeEntry(crashes / "old", true, base + 10);
    MakeEntry(crashes / "new", true, base + 20);
    BusyFolder busy(crashes / "busy");
    fs::last_write_time(crashes / "busy", base);
    qtest::WriteFile(unit.Tmp() + "/amp-logs/app.log", "new run");

    // Short while more than three entries (new folder included) remain.
    auto r = RunCopy(tmp, unit.Tmp() + "/amp-logs", crashes / "first_crash", FreeWhenAtMost(3, kLimit - 1));
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<std::string> names = Names(crashes);
    ASSERT_EQ(names.size(), 3u) << r.output;
    EXPECT_EQ(names[0], "first_crash");
    EXPECT_EQ(names[1].rfind("first_crash.partial-", 0), 0u) << names[1];
    EXPECT_EQ(names[2], "new");
    const std::string givenUp = names[1];
    EXPECT_EQ(qtest::ReadFile((crashes / "first_crash/app.log").string()), "new run");
    EXPECT_EQ(qtest::CountOf(r.output, "Unable to remove \"" + (crashes / "first_crash/../busy").string() +
                                           "\", skipped: "),
              1u)
        << r.output;

    // Never room enough: all that can go goes, the save fails whole.
    r = RunCopy(tmp, unit.Tmp() + "/amp-logs", crashes / "second_crash", FixedFree(kLimit - 1));
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(Names(crashes), std::vector<std::string>{givenUp}) << r.output;
    EXPECT_NE(r.output.find("Unable to find oldest file to remove, logs cannot be saved."),
              std::string::npos);
}

// Any failure after the new folder was begun removes it: nothing under a
// ".partial-" name piles up on the flash.
TEST(CopyDirectoryContents, AFailedSaveLeavesNoPartialFolder) {
    qtest::TempDir tmp;
    qtest::UnitLayout unit(tmp / "root");
    const fs::path crashes = unit.Writeable() + "/crashes";
    qtest::WriteFile(unit.Tmp() + "/amp-logs/app.log", "new run");
    MakeEntry(crashes / "old", true, std::time(nullptr) - 100);
    const amp::SpaceQuery failing = [](const fs::path& p) -> fs::space_info {
        throw fs::filesystem_error("space", p,
                                   boost::system::error_code(EIO, boost::system::system_category()));
    };
    auto r = RunCopy(tmp, unit.Tmp() + "/amp-logs", crashes / "fresh_crash", failing);
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("Input/output error"), std::string::npos) << r.output;
    EXPECT_EQ(Names(crashes), std::vector<std::string>{"old"});
}

// The room made is that of the copy, not only a share of the partition: on
// a small flash with logs larger than its quarter, every save is whole.
TEST(CopyDirectoryContents, ASmallPartitionSavesEveryRunWhole) {
    qtest::TempDir tmp;
    qtest::UnitLayout unit(tmp / "root", 16 << 20);
    const std::string crashes = unit.Writeable() + "/crashes";
    // Rotated log files of 400000 bytes, 5.7 MiB in all.
    const std::string piece(400000, 'l');
    for (int i = 0; i < 15; ++i)
        qtest::WriteFile(unit.Tmp() + "/amp-logs/app." + std::to_string(i) + ".log", piece);
    const amp::SpaceQuery real = [](const fs::path& p) { return fs::space(p); };
    for (int save = 0; save < 5; ++save) {
        const std::string dest = crashes + "/run" + std::to_string(save) + "_crash";
        auto r = RunCopy(tmp, unit.Tmp() + "/amp-logs", dest, real);
        ASSERT_TRUE(r.exited) << r.output;
        EXPECT_EQ(r.status, 0) << "save " << save << "\n" << r.output;
        EXPECT_EQ(Names(dest).size(), 15u) << "save " << save;
        // Saves a second apart: the oldest is the first.
        fs::last_write_time(dest, std::time(nullptr) - 100 + save);
        EXPECT_FALSE(AnyPartial(crashes));
    }
}

// The eviction takes the entries as one listing gives them when it begins
// (a rescan per removal took 36 s among 2,000 old folders): what arrives
// while it runs, however old its time, is not its to remove.
TEST(CopyDirectoryContents, TheEvictionListsTheFolderOnce) {
    qtest::TempDir tmp;
    qtest::WriteFile(tmp / "src/app.log", "x");
    const fs::path crashes = tmp / "crashes";
    const std::time_t when = std::time(nullptr) - 100;
    for (const char* name : {"a", "b", "c"}) MakeEntry(crashes / name, true, when + (name[0] - 'a'));
    int queries = 0;
    const amp::SpaceQuery space = [&](const fs::path&) {
        // After the first removal another save's folder appears, older by its time.
        if (++queries == 2) MakeEntry(crashes / "arrived", true, when - 50);
        fs::space_info info{};
        info.capacity = 4 * kLimit;
        info.free = info.available = queries <= 2 ? kLimit - 1 : kLimit;
        return info;
    };
    auto r = RunCopy(tmp, tmp / "src", crashes / "fresh", space);
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Names(crashes), (std::vector<std::string>{"arrived", "c", "fresh"})) << r.output;
}

// Saves in the same second, in this process or before it, never share a folder.
TEST(CrashFolderNameTest, NamedAfterTheLocalTime) {
    qtest::TempDir crashes;
    {
        qtest::ScopedEnv tz("TZ", "CET-1");
        tzset();
        // 2017-03-05 13:02:09 UTC is 14:02:09 an hour east.
        EXPECT_EQ(amp::NewCrashFolderName(crashes.path(), 1488718929), "2017-03-05_14.02.09_crash");
        EXPECT_EQ(amp::NewCrashFolderName(crashes.path(), 1488718930), "2017-03-05_14.02.10_crash");
        EXPECT_EQ(amp::NewCrashFolderName(crashes.path(), 1488718930), "2017-03-05_14.02.10_2_crash");
        qtest::MakeDirs(crashes / "2017-03-05_14.02.10_3_crash");
        EXPECT_EQ(amp::NewCrashFolderName(crashes.path(), 1488718930), "2017-03-05_14.02.10_4_crash");
        EXPECT_EQ(amp::NewCrashFolderName(crashes.path(), 1488718931), "2017-03-05_14.02.11_crash");
        // A clock that could not be read: no date, numbered alike.
        EXPECT_EQ(amp::NewCrashFolderName(crashes.path(), std::nullopt), "0000-00-00_00.00.00_crash");
        EXPECT_EQ(amp::NewCrashFolderName(crashes.path(), std::nullopt), "0000-00-00_00.00.00_2_crash");
    }
    tzset();
}
