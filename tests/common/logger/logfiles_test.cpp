#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/logger/log.h"
#include "tests/common/logger/childcheck.h"
#include "tests/support/testsupport.h"
#include "tests/support/unitlayout.h"

QLOG_SOURCE("logfiles_test.cpp");

using logtest::Logger;
namespace fs = std::filesystem;

namespace {

const char kNotADir[] =
    "The log directory is either not a directory or couldn't be created. Using default.\n";

std::string FileName(int n) { return n == 0 ? "amp.log" : "amp." + std::to_string(n) + ".log"; }

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++count;
    return count;
}

// Makes folder permissions count for root too, as they do for the unit's
// user: without these capabilities an unwritable folder stays unwritable.
void DropFileAccessOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    syscall(SYS_capget, &header, data);
    const unsigned mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective &= ~mask;
    data[0].permitted &= ~mask;
    syscall(SYS_capset, &header, data);
}

// A statement of exactly 100 bytes in the quiet file line, time stamp aside.
void LogNumbered(int i) {
    char text[16];
    snprintf(text, sizeof text, "n%04d ", i);
    Logger::getLogger()->getStream("f.cpp", "f", 1, Logger::eInfo) << text << std::string(60, 'x');
}

}  // namespace

TEST(LogFolder, ConfiguredFolderOrTheDefault) {
    struct Case {
        const char* name;
        std::string logdir;    // relative to the working directory
        std::string expected;  // where amp.log must be, relative to it
        std::string messages;  // on standard error
    } cases[] = {
        {"empty", "", "logout/amp.log", ""},
        {"symlinked", "linked", "real/amp.log", ""},
        {"nested missing", "a/b/c", "a/b/c/amp.log", ""},
        {"absolute", "ABS/abs", "abs/amp.log", ""},
        {"plain file", "plain", "logout/amp.log", kNotADir},
        {"uncreatable", "plain/sub", "logout/amp.log",
         std::string("Could not create log directory: plain/sub\n") + kNotADir},
        {"dangling link", "dangling", "logout/amp.log",
         std::string("Could not create log directory: dangling\n") + kNotADir},
        {"unwritable", "locked", "logout/amp.log",
         "The log directory locked is not writable. Using default.\n"},
    };
    for (const auto& c : cases) {
        qtest::TempDir tmp;
        qtest::MakeDirs(tmp / "real");
        fs::create_directory_symlink(tmp / "real", tmp / "linked");
        fs::create_symlink(tmp / "nowhere", tmp / "dangling");
        qtest::WriteFile(tmp / "plain", "not a folder");
        qtest::MakeDirs(tmp / "locked");
        chmod((tmp / "locked").c_str(), 0555);
        std::string logdir = c.logdir;
        if (logdir.rfind("ABS/", 0) == 0) logdir = tmp / logdir.substr(4);
        auto r = qtest::RunInChild([&] {
            DropFileAccessOverride();
            CHILD_CHECK(chdir(tmp.path().c_str()) == 0);
            // Rotations resolve the folder again for every name: said once all the same.
            Logger::setup("amp", logdir, 1000, Logger::eNone, Logger::eDebug, Logger::eNone, true, "");
            for (int i = 0; i < 30; ++i) LogNumbered(i);
            QLOG_INFO << "here";
            return 0;
        });
        ASSERT_TRUE(r.exited && r.status == 0) << c.name << ": " << r.output;
        EXPECT_EQ(r.output, c.messages) << c.name;
        std::string text = qtest::ReadFile(tmp / c.expected);
        EXPECT_NE(text.find(":INFO here\n"), std::string::npos) << c.name;
        const std::string older = c.expected.substr(0, c.expected.size() - 3) + "1.log";
        EXPECT_TRUE(qtest::Exists(tmp / older)) << c.name;
        EXPECT_EQ(qtest::ReadFile(tmp / "plain"), "not a folder") << c.name;
    }
}

TEST(LogFolder, FileNamesAreNumbered) {
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        CHILD_CHECK(chdir(tmp.path().c_str()) == 0);
        Logger::setup("amp", "", 400000, Logger::eNone, Logger::eDebug, Logger::eNone, false, "");
        Logger* l = Logger::getLogger();
        CHILD_CHECK(l->getLogFilename(0) == tmp / "logout/amp.log");
        CHILD_CHECK(l->getLogFilename(1) == tmp / "logout/amp.1.log");
        CHILD_CHECK(l->getLogFilename(12) == tmp / "logout/amp.12.log");
        return 0;
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
}

// No folder can be had: neither set-up nor a statement throws, the console
// says once what failed, and when the folder can be made again the file
// starts with the count of the lines lost.
TEST(LogFolder, UnusableFoldersNeverThrowAndAreReportedOnce) {
    struct Case {
        const char* name;
        std::string logdir;   // relative to the working directory
        const char* blocker;  // what stands at "logout": "file" or "dangling"
        int size;             // a refused size makes set-up itself log
        const char* failure;  // the console's one line
    } cases[] = {
        {"default is a file", "", "file", 400000, "Could not create log directory: TMP/logout\n"},
        {"default is a dangling link", "", "dangling", 400000,
         "Could not create log directory: TMP/logout\n"},
        {"configured and default dangling, set-up logs", "logout", "dangling", 10,
         "Could not create log directory: TMP/logout\n"},
    };
    for (const auto& c : cases) {
        qtest::TempDir tmp;
        if (std::string(c.blocker) == "file")
            qtest::WriteFile(tmp / "logout", "x");
        else
            fs::create_symlink(tmp / "nowhere", tmp / "logout");
        auto r = qtest::RunInChild([&] {
            CHILD_CHECK(chdir(tmp.path().c_str()) == 0);
            try {
                Logger::setup("amp", c.logdir, c.size, Logger::eNone, Logger::eDebug, Logger::eNone, true,
                              "H\n");
                for (int i = 0; i < 5; ++i) QLOG_INFO << "lost " << i;
            } catch (const std::exception& e) {
                fprintf(stderr, "thrown: %s\n", e.what());
                return 1;
            }
            CHILD_CHECK(unlink((tmp / "logout").c_str()) == 0);
            QLOG_INFO << "later";
            return 0;
        });
        ASSERT_TRUE(r.exited && r.status == 0) << c.name << ": " << r.output;
        std::string failure = c.failure;
        failure.replace(failure.find("TMP"), 3, tmp.path());
        EXPECT_EQ(Occurrences(r.output, failure), 1u) << c.name << ": " << r.output;
        EXPECT_EQ(Occurrences(r.output, "Could not open log file " + tmp / "logout/amp.log: "), 1u)
            << c.name << ": " << r.output;
        const int lost = c.size == 10 ? 6 : 5;
        std::string text = logtest::StripStamps(qtest::ReadFile(tmp / "logout/amp.log"));
        EXPECT_EQ(
            text.rfind("H\n:WARN " + std::to_string(lost) + " log lines lost: Could not open log file ", 0),
            0u)
            << c.name << ": " << text;
        EXPECT_NE(text.find(":INFO later\n"), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(text.find("lost 4"), std::string::npos) << c.name;
    }
}

TEST(LogSize, BoundsAndTheirWarning) {
    struct Case {
        int size;
        bool refused;
    } cases[] = {{999, true}, {1000, false}, {1000000000, false}, {1000000001, true}, {-1, true}};
    for (const auto& c : cases) {
        qtest::TempDir tmp;
        auto r = qtest::RunInChild([&] {
            Logger::setup("amp", tmp / "logs", c.size, Logger::eNone, Logger::eDebug, Logger::eWarning, true,
                          "");
            if (!c.refused) CHILD_CHECK(!qtest::Exists(tmp / "logs"));  // setup alone creates nothing
            for (int i = 0; i < 30; ++i) LogNumbered(i);
            return 0;
        });
        ASSERT_TRUE(r.exited && r.status == 0) << c.size << ": " << r.output;
        std::string text = qtest::ReadFile(tmp / "logs/amp.log");
        std::string warning = "Warning: Max file size of " + std::to_string(c.size) +
                              " is disallowed. Must be in range 1E3 <= size <= 1E9. Defaulting to 1000000.";
        EXPECT_EQ(text.find(":WARN " + warning + "\n") != std::string::npos, c.refused) << c.size;
        // 30 lines of about 100 bytes exceed only the smallest limit.
        EXPECT_EQ(qtest::Exists(tmp / "logs/amp.1.log"), c.size == 1000) << c.size;
    }
}

TEST(LogSize, WarningNamesFileSettingsAndIsQueued) {
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        Logger::setup("amp", tmp / "logs", 10, Logger::eNone, Logger::eDebug, Logger::eWarning, false, "H\n");
        auto& q = Logger::getLogger()->queue();
        CHILD_CHECK(q.size() == 1 && q.front().priority == Logger::eWarning);
        return 0;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.output;
    // The refusal opened the file with this set-up's folder and header.
    std::string text = logtest::StripStamps(qtest::ReadFile(tmp / "logs/amp.log"));
    EXPECT_EQ(text.rfind("H\n:WARN:log.cpp[", 0), 0u) << text;
    EXPECT_NE(text.find("]:fileSettings():Warning: Max file size of 10 is"), std::string::npos);
}

TEST(LogCount, NegativeCountIsRefusedAndChangesNothing) {
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        Logger::setup("amp", tmp / "logs", 1000, Logger::eNone, Logger::eDebug, Logger::eNone, true, "");
        Logger::setMaxLogFileCount(2);
        for (int n : {-1, -100}) {
            try {
                Logger::setMaxLogFileCount(n);
                CHILD_CHECK(false);
            } catch (const std::runtime_error& e) {
                CHILD_CHECK(std::string(e.what()) ==
                            "QX::Logger: Invalid maxLogCount value: " + std::to_string(n));
            }
        }
        try {
            Logger::fileSettings(5000, -3);
            CHILD_CHECK(false);
        } catch (const std::runtime_error& e) {
            CHILD_CHECK(std::string(e.what()) == "QX::Logger: Invalid maxLogCount value: -3");
        }
        for (int i = 0; i < 60; ++i) LogNumbered(i);
        return 0;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.output;
    EXPECT_TRUE(qtest::Exists(tmp / "logs/amp.1.log"));
    EXPECT_FALSE(qtest::Exists(tmp / "logs/amp.2.log"));  // still two files kept
}

TEST(LogRotation, ShiftsOlderFilesByCount) {
    const std::string old0 = std::string(1000, '0');  // already at the limit
    struct Case {
        int count;
        std::vector<int> present;             // files there before the logger starts
        std::map<int, std::string> expected;  // file number -> content ("" = absent)
    } cases[] = {
        {3, {0, 1, 2, 3}, {{1, old0 + "H\n"}, {2, "old1"}, {3, "old3"}, {4, ""}}},
        {2, {0, 1, 2, 3}, {{1, old0 + "H\n"}, {2, "old2"}, {3, "old3"}}},
        {4, {0, 1, 2, 3}, {{1, old0 + "H\n"}, {2, "old1"}, {3, "old2"}, {4, ""}}},
        {10, {0, 1, 2, 3}, {{1, old0 + "H\n"}, {2, "old1"}, {3, "old2"}, {4, "old3"}, {5, ""}}},
        // The largest count shifts what is there without visiting every name it allows.
        {INT_MAX, {0, 1, 2, 3}, {{1, old0 + "H\n"}, {2, "old1"}, {3, "old2"}, {4, "old3"}, {5, ""}}},
        {INT_MAX, {0, 2, 10}, {{1, old0 + "H\n"}, {2, ""}, {3, "old2"}, {10, ""}, {11, "old10"}}},
        {3, {0}, {{1, old0 + "H\n"}, {2, ""}}},
        {3, {0, 2}, {{1, old0 + "H\n"}, {2, "old2"}, {3, ""}}},
        {1, {0, 1}, {{1, "old1"}, {2, ""}}},
        {0, {0}, {{1, ""}}},
    };
    for (const auto& c : cases) {
        qtest::TempDir tmp;
        for (int n : c.present)
            qtest::WriteFile(tmp / ("logs/" + FileName(n)), n == 0 ? old0 : "old" + std::to_string(n));
        auto r = qtest::RunInChild([&] {
            Logger::setup("amp", tmp / "logs", 1000, Logger::eNone, Logger::eDebug, Logger::eNone, true,
                          "H\n");
            Logger::setMaxLogFileCount(c.count);
            Logger::getLogger()->getStream("f.cpp", "f", 1) << "new";
            return 0;
        });
        ASSERT_TRUE(r.exited && r.status == 0) << r.output;
        std::string label =
            "count " + std::to_string(c.count) + " with " + std::to_string(c.present.size()) + " files";
        std::string now = qtest::ReadFile(tmp / "logs/amp.log");
        EXPECT_EQ(now.substr(0, 2), "H\n") << label;
        EXPECT_EQ(logtest::StripStamps(now.substr(2)), ":INFO new\n") << label;
        for (const auto& [n, content] : c.expected) {
            EXPECT_EQ(qtest::Exists(tmp / ("logs/" + FileName(n))), !content.empty())
                << label << " file " << n;
            EXPECT_EQ(qtest::ReadFile(tmp / ("logs/" + FileName(n))), content) << label << " file " << n;
        }
    }
}

// The header stands at the top of each file only: a logger made again after
// the one of the process ended (a statement from a later exit handler) goes
// on in the same file without a second header, and so does a reopening after
// a failed write. A file this process did not head gets it.
TEST(LogHeader, ReopeningTheProcesssOwnFileAddsNoSecondHeader) {
    qtest::TempDir tmp;
    qtest::WriteFile(tmp / "logs/amp.log", "earlier run\n");
    auto r = qtest::RunInChild([&]() -> int {
        // Registered before the logger exists, so it runs after the logger's own handler.
        atexit([] { Logger::getLogger()->getStream("f.cpp", "f", 1) << "at exit"; });
        Logger::setup("amp", tmp / "logs", 1000, Logger::eNone, Logger::eDebug, Logger::eNone, true, "H\n");
        Logger::getLogger()->getStream("f.cpp", "f", 1) << "first";
        Logger::killLogger();
        Logger::getLogger()->getStream("f.cpp", "f", 1) << "after the first end";
        exit(0);  // runs the exit handlers, which the child's own end skips
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.output;
    const std::string text = qtest::ReadFile(tmp / "logs/amp.log");
    EXPECT_EQ(Occurrences(text, "H\n"), 1u) << text;
    EXPECT_EQ(logtest::StripStamps(text),
              "earlier run\nH\n:INFO first\n:INFO after the first end\n:INFO at exit\n");
}

// After lines from several threads, each counted in and out of the file's
// descriptor, a killed logger lets its file go: no descriptor still names it.
TEST(LogHeader, KilledLoggerClosesTheFileItsThreadsWrote) {
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&]() -> int {
        Logger::setup("amp", tmp / "logs", 100000, Logger::eNone, Logger::eDebug, Logger::eNone, true, "");
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([] {
                for (int i = 0; i < 50; ++i) LogNumbered(i);
            });
        for (auto& th : threads) th.join();
        const fs::path file = fs::canonical(Logger::getLogger()->getLogFilename(0));
        auto descriptors = [&file] {
            int count = 0;
            for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
                std::error_code ec;
                if (fs::read_symlink(entry.path(), ec) == file) ++count;
            }
            return count;
        };
        CHILD_CHECK(descriptors() == 1);
        Logger::killLogger();
        CHILD_CHECK(descriptors() == 0);
        return 0;
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
}

// With one file kept, file 0 is started again at the limit instead of growing.
TEST(LogRotation, FilesStayNearTheLimitForEveryCount) {
    for (int count : {0, 1, 3}) {
        qtest::TempDir tmp;
        auto r = qtest::RunInChild([&] {
            Logger::setup("amp", tmp / "logs", 1000, Logger::eNone, Logger::eDebug, Logger::eNone, true,
                          "HEADER\n");
            Logger::setMaxLogFileCount(count);
            for (int i = 0; i < 100; ++i) LogNumbered(i);
            return 0;
        });
        ASSERT_TRUE(r.exited && r.status == 0) << r.output;
        int kept = count <= 1 ? 1 : count;
        for (int n = 0; n < kept; ++n) {
            std::string text = qtest::ReadFile(tmp / ("logs/" + FileName(n)));
            EXPECT_EQ(text.rfind("HEADER\n", 0), 0u) << "count " << count << " file " << n;
            EXPECT_LT(text.size(), 1000u + 100u) << "count " << count << " file " << n;
        }
        EXPECT_FALSE(qtest::Exists(tmp / ("logs/" + FileName(kept)))) << "count " << count;
        EXPECT_NE(qtest::ReadFile(tmp / "logs/amp.log").find("n0099 "), std::string::npos)
            << "count " << count;
    }
}

// Threads write file lines without waiting for one another while rotations
// happen under them: every file still starts with its header, no line is
// lost or split, and a file passes the limit by at most a line per thread.
TEST(LogRotation, ThreadsLoggingAcrossRotationsKeepHeadersAndEveryLine) {
    constexpr int kThreads = 4, kLines = 250, kFilesKept = 500;
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        Logger::setup("amp", tmp / "logs", 1000, Logger::eNone, Logger::eDebug, Logger::eNone, true,
                      "HEADER\n");
        Logger::setMaxLogFileCount(kFilesKept);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) LogNumbered(t * kLines + i);
            });
        for (auto& th : threads) th.join();
        return 0;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.output;
    std::vector<bool> seen(kThreads * kLines, false);
    int files = 0;
    for (int n = 0; qtest::Exists(tmp / ("logs/" + FileName(n))); ++n, ++files) {
        const std::string text = qtest::ReadFile(tmp / ("logs/" + FileName(n)));
        ASSERT_EQ(text.rfind("HEADER\n", 0), 0u) << "file " << n;
        EXPECT_LE(text.size(), 1000u + kThreads * 130u) << "file " << n;
        const std::string lines = logtest::StripStamps(text.substr(7));
        for (size_t pos = 0; pos < lines.size();) {
            const size_t end = lines.find('\n', pos);
            ASSERT_NE(end, std::string::npos) << "file " << n;
            const std::string line = lines.substr(pos, end - pos);
            int number = -1;
            ASSERT_EQ(sscanf(line.c_str(), ":INFO n%04d ", &number), 1) << "file " << n << ": " << line;
            ASSERT_EQ(line, ":INFO " + std::string(line.substr(6, 6)) + std::string(60, 'x')) << "file " << n;
            ASSERT_TRUE(number >= 0 && number < kThreads * kLines && !seen[number]) << line;
            seen[number] = true;
            pos = end + 1;
        }
    }
    EXPECT_GT(files, 50);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kThreads * kLines);
}

// A failing disk must not push the older logs out: rotation waits for a
// file that really reached the limit.
TEST(LogRotation, FailingFileDoesNotRotateTheSet) {
    qtest::TempDir tmp;
    qtest::WriteFile(tmp / "logs/amp.1.log", "old1");
    qtest::WriteFile(tmp / "logs/amp.2.log", "old2");
    fs::create_symlink("/dev/full", tmp / "logs/amp.log");  // opens, every write fails
    auto r = qtest::RunInChild([&] {
        Logger::setup("amp", tmp / "logs", 1000, Logger::eWarning, Logger::eDebug, Logger::eWarning, true,
                      "H\n");
        Logger::setMaxLogFileCount(3);
        for (int i = 0; i < 50; ++i) QLOG_WARN << "disk full " << i;
        CHILD_CHECK(Logger::getLogger()->queue().size() == 50);
        return 0;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.output;
    EXPECT_NE(r.output.find("disk full 49"), std::string::npos);  // the console still works
    EXPECT_EQ(Occurrences(r.output,
                          "Could not write log file " + tmp / "logs/amp.log" + ": No space left on device"),
              1u)
        << r.output;
    EXPECT_TRUE(fs::is_symlink(tmp / "logs/amp.log"));
    EXPECT_EQ(qtest::ReadFile(tmp / "logs/amp.1.log"), "old1");
    EXPECT_EQ(qtest::ReadFile(tmp / "logs/amp.2.log"), "old2");
    EXPECT_FALSE(qtest::Exists(tmp / "logs/amp.3.log"));
}

// The launcher logs on flash, which fills up: the older logs stay, the
// failure is said once, and logging goes on once there is room again.
TEST(LogRotation, FullFlashKeepsTheOlderLogsAndIsSaidOnce) {
    qtest::TempDir tmp;
    qtest::UnitLayout unit(tmp / "root", 1 << 20);
    const std::string logs = unit.Writeable() + "/logout";
    qtest::WriteFile(logs + "/amp.1.log", "old1");
    qtest::WriteFile(logs + "/amp.2.log", "old2");
    auto r = qtest::RunInChild([&] {
        // Far above a page: writes fail before the file reaches the limit.
        Logger::setup("amp", logs, 100000, Logger::eWarning, Logger::eDebug, Logger::eWarning, true, "H\n");
        Logger::setMaxLogFileCount(3);
        QLOG_WARN << "before";
        unit.FillWriteable();
        for (int i = 0; i < 100; ++i) LogNumbered(i);
        CHILD_CHECK(qtest::ReadFile(logs + "/amp.1.log") == "old1");
        CHILD_CHECK(qtest::ReadFile(logs + "/amp.2.log") == "old2");
        unit.FreeWriteable();
        QLOG_WARN << "back";
        return 0;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.output;
    EXPECT_EQ(Occurrences(r.output, "No space left on device"), 1u) << r.output;
    const std::string current = qtest::ReadFile(logs + "/amp.log");
    EXPECT_NE(current.find("before"), std::string::npos) << current;
    EXPECT_NE(current.find("back"), std::string::npos) << current;
}

TEST(LogRotation, UnopenableFileIsRetriedWithoutRotating) {
    qtest::TempDir tmp;
    qtest::WriteFile(tmp / "logs/amp.1.log", "old1");
    qtest::MakeDirs(tmp / "logs/amp.log");  // cannot be opened as a file
    auto r = qtest::RunInChild([&] {
        Logger::setup("amp", tmp / "logs", 1000, Logger::eNone, Logger::eDebug, Logger::eNone, true, "H\n");
        for (int i = 0; i < 20; ++i) QLOG_INFO << "lost " << i;
        CHILD_CHECK(qtest::ReadFile(tmp / "logs/amp.1.log") == "old1");
        CHILD_CHECK(rmdir((tmp / "logs/amp.log").c_str()) == 0);
        QLOG_INFO << "back";
        return 0;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.output;
    // Said once on the console, counted in the file once it opens.
    const std::string failure = "Could not open log file " + tmp / "logs/amp.log" + ": Is a directory";
    EXPECT_EQ(Occurrences(r.output, failure), 1u) << r.output;
    EXPECT_EQ(logtest::StripStamps(qtest::ReadFile(tmp / "logs/amp.log")),
              "H\n:WARN 20 log lines lost: " + failure + "\n:INFO back\n");
    EXPECT_EQ(qtest::ReadFile(tmp / "logs/amp.1.log"), "old1");
}

// A rotation that cannot resolve a folder fails inside the statement's
// destructor: the statement must not throw, console and queue still work.
TEST(LogRotation, FolderErrorDuringRotationStaysInsideTheStatement) {
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        CHILD_CHECK(chdir(tmp.path().c_str()) == 0);
        Logger::setup("amp", tmp / "logs", 1000, Logger::eWarning, Logger::eDebug, Logger::eWarning, true,
                      "");
        QLOG_WARN << "first";
        // Both the folder and the default go bad under the open file.
        fs::remove_all(tmp / "logs");
        qtest::WriteFile(tmp / "logs", "now a file");
        qtest::WriteFile(tmp / "logout", "and so is this");
        for (int i = 0; i < 30; ++i) {
            auto s = Logger::getLogger()->getStream("f.cpp", "f", 1, Logger::eWarning);
            s << "line " << i << std::string(60, 'y');
            s.flush();
        }
        CHILD_CHECK(Logger::getLogger()->queue().size() == 31);
        return 0;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.output;
    EXPECT_NE(r.output.find("line 29"), std::string::npos);
    EXPECT_NE(r.output.find(kNotADir), std::string::npos);
}
