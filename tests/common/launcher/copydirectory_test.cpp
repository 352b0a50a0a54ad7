#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/logger/log.h"
#include "common/move_dir_contents.h"
#include "tests/support/testsupport.h"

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
qtest::ChildResult RunCopy(const qtest::TempDir& tmp, const fs::path& source,
                           const fs::path& destination, const amp::SpaceQuery& space) {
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
    EXPECT_EQ(LogLines(tmp / "logs", "Free: 1000000000"), std::vector<std::string>{prefix + "Free: 1000000000"});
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

    const std::string first = "Removing folder \"" + dest.string() +
                              "/../oldest &\"run&\" && co\" to make space for new logs.";
    const std::string second =
        "Removing folder \"" + dest.string() + "/../stray.txt\" to make space for new logs.";
    size_t at1 = r.output.find(first), at2 = r.output.find(second);
    ASSERT_NE(at1, std::string::npos) << r.output;
    ASSERT_NE(at2, std::string::npos) << r.output;
    EXPECT_LT(at1, at2);
    // One query before the eviction and one after each removal.
    size_t warnings = 0;
    for (size_t at = 0; (at = r.output.find("Not enough free space to copy new logs, old logs must be removed.", at)) != std::string::npos; ++at)
        ++warnings;
    EXPECT_EQ(warnings, 2u) << r.output;
    const std::string prefix = "INFO:move_dir_contents.cpp[N]:CopyDirectoryContents():";
    EXPECT_EQ(LogLines(tmp / "logs", "Capacity: 4000000000"),
              std::vector<std::string>(3, prefix + "Capacity: 4000000000"));
    EXPECT_EQ(LogLines(tmp / "logs", "Free: 999999999"), std::vector<std::string>(2, prefix + "Free: 999999999"));
    EXPECT_EQ(LogLines(tmp / "logs", "Free: 1000000000"), std::vector<std::string>{prefix + "Free: 1000000000"});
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
        // The new folder is never evicted, even when nothing else is left.
        EXPECT_TRUE(fs::is_directory(dest));
        EXPECT_EQ(fs::exists(dest / "app.log"), c.ok);
        EXPECT_EQ(r.output.find("Unable to find oldest file to remove, logs cannot be saved.") !=
                      std::string::npos,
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
