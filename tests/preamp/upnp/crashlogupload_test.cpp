/*
 * Tests of the crash log upload, run against a throwaway unit root that AMP_ROOT points at. The
 * fixture puts fake sync and python tools first on PATH; they record their run order and python's
 * arguments, so each test can call the upload and then read back what was saved, handed over and
 * logged. The space query is passed in, which lets a test choose how much room the flash seems to
 * have. The concurrency and kill tests instead run crashlogupload_driver as a child process, with
 * a frozen clock or a kill point set through its environment.
 */
#include "preamp/upnp/crashlogupload.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"
#include "tests/support/unitlayout.h"

namespace fs = boost::filesystem;

namespace {

using Args = std::vector<std::string>;

// Reported as capacity, free and available alike by the queries below that mean "room enough".
const std::uintmax_t kEnough = 4000000000;

// Ignores the path it is asked about and reports kEnough in all three fields.
amp::SpaceQuery Plenty() {
    return [](const fs::path&) {
        fs::space_info info{};
        info.capacity = info.free = info.available = kEnough;
        return info;
    };
}

// "2017-03-05_14.02.09_crash" in shape: digits where the time stands.
bool TimeStampedFolder(const std::string& name) {
    // Each 'd' must be a digit and every other character must match exactly. Length is checked
    // first, so the loop never reads past either string. A suffixed name such as
    // "2017-03-05_14.02.09_2_crash" fails on length alone.
    const std::string shape = "dddd-dd-dd_dd.dd.dd_crash";
    if (name.size() != shape.size()) return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != shape[i])
            return false;
    return true;
}

// A unit root with a log folder and a host name, and fake sync and python
// tools that record their runs: python each run's arguments, both the order
// of the runs.
class CrashLogUploadTest : public ::testing::Test {
protected:
    // Runs after the members, so root already exists and AMP_ROOT and PATH are set. The records
    // folder must exist before python's mktemp writes into it.
    CrashLogUploadTest() {
        qtest::MakeDirs(root / "records");
        qtest::WriteFile(root / "tmp/amp-logs/preamp.log", "application log\n");
        qtest::WriteFile(root / "tmp/amp-logs/preamp.log.1", "older log\n");
        qtest::WriteFile(root / "etc/hostname", "preamp-0042\n");
        MakeSync("exit 0");
        MakePython("exit 0");
    }

    // Appends "sync" to root/order and then runs the test's own shell text, which lets a test set
    // the tool's exit status.
    void MakeSync(const std::string& then) {
        qtest::MakeFakeTool(tools.path(), "sync", "echo sync >> '" + (root / "order") + "'\n" + then);
    }
    // Each argument is written with a NUL after it into its own mktemp file, so spaces, quotes and
    // newlines survive and concurrent runs never share a record.
    void MakePython(const std::string& then) {
        qtest::MakeFakeTool(tools.path(), "python",
                            "f=$(mktemp '" + (root / "records") +
                                "/python.XXXXXX')\n"
                                "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$f\"\n"
                                "echo python >> '" +
                                (root / "order") + "'\n" + then);
    }

    // The arguments of every python run, in no particular order.
    std::vector<Args> PythonRuns() const {
        std::vector<Args> runs;
        for (fs::directory_iterator it(root / "records"), end; it != end; ++it) {
            const std::string record = qtest::ReadFile(it->path().string());
            Args args;
            // Splits a record at each NUL. Every argument ends in one, so nothing trails: "a\0b
            // c\0" gives {"a", "b c"}.
            for (size_t start = 0, nul; (nul = record.find('\0', start)) != std::string::npos;
                 start = nul + 1)
                args.push_back(record.substr(start, nul - start));
            runs.push_back(args);
        }
        return runs;
    }

    std::string Order() const { return qtest::ReadFile(root / "order"); }
    // The full path under the temporary root. The log lines expected below name it as
    // /writeable/crashes, without the root.
    std::string Crashes() const { return root / "writeable/crashes"; }

    // The members are declared in dependency order: the capture first, root before the layout that
    // uses its path, and the environment last. Destruction runs in reverse, so PATH and AMP_ROOT
    // are restored before the temporary folders go.
    qtest::LogCapture log;
    qtest::TempDir root;
    qtest::UnitLayout layout{root.path()};
    qtest::TempDir tools;
    qtest::ScopedEnv ampRoot{"AMP_ROOT", root.path().c_str()};
    qtest::ScopedPathPrepend path{tools.path()};
};

TEST_F(CrashLogUploadTest, LogsAreSavedThenHandedToTheScript) {
    amp::UploadLogFilesThread(Plenty());

    const std::vector<Args> runs = PythonRuns();
    ASSERT_EQ(runs.size(), 1u) << log.Text();
    const Args& args = runs[0];
    // Script name, serial, parent folder, saved folder name and a last fixed word.
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[0], "upload_dir_to_s3.py");
    EXPECT_EQ(args[1], "0042");
    EXPECT_EQ(args[2], Crashes());
    EXPECT_TRUE(TimeStampedFolder(args[3])) << args[3];
    EXPECT_EQ(args[4], "preamp");
    // sync runs before python is launched, never after.
    EXPECT_EQ(Order(), "sync\npython\n");

    const std::string saved = Crashes() + "/" + args[3];
    EXPECT_EQ(qtest::ReadFile(saved + "/preamp.log"), "application log\n");
    EXPECT_EQ(qtest::ReadFile(saved + "/preamp.log.1"), "older log\n");

    EXPECT_EQ(log.Count("Uploading log files to S3!!"), 1u);
    // Count requires exactly one such line, so a repeated command log fails the test.
    EXPECT_EQ(log.Count("S3-cmd: python upload_dir_to_s3.py 0042 /writeable/crashes " + args[3] + " preamp"),
              1u)
        << log.Text();
    EXPECT_FALSE(log.Contains("ERROR"));
}

// The serial is whatever follows the last '-' of the host name, without its newline, or the whole
// name if it has no '-'. Shell metacharacters must reach python as one argument and never run.
TEST_F(CrashLogUploadTest, SerialNumberIsOneArgumentWhateverTheHostName) {
    struct Case {
        const char* hostname;
        const char* serial;
    } cases[] = {
        {"preamp-0042\n", "0042"},
        {"preamp\n", "preamp"},
        {"unit-a-0042 1;$(touch pwned) `touch pwned2` 'q\"\n", "0042 1;$(touch pwned) `touch pwned2` 'q\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hostname);
        // Cleared between cases, so that PythonRuns sees only this case's run.
        fs::remove_all(root / "records");
        qtest::MakeDirs(root / "records");
        qtest::WriteFile(root / "etc/hostname", c.hostname);
        amp::UploadLogFilesThread(Plenty());
        const std::vector<Args> runs = PythonRuns();
        ASSERT_EQ(runs.size(), 1u);
        ASSERT_EQ(runs[0].size(), 5u);
        EXPECT_EQ(runs[0][1], c.serial);
    }
    EXPECT_FALSE(qtest::Exists(root / "pwned"));
    // The markers are checked both under the root and in the working directory, wherever an
    // injected command would have run.
    EXPECT_FALSE(qtest::Exists("pwned"));
    EXPECT_FALSE(qtest::Exists("pwned2"));
}

// The script is handed only a folder that is there: a save that made none
// is said in the log instead.
TEST_F(CrashLogUploadTest, ASaveThatFailedIsNotUploaded) {
    // Spoils are never undone, so the second case also runs without the log folder.
    struct Case {
        const char* name;
        std::function<void()> spoil;
    } cases[] = {
        {"no log folder", [&] { fs::remove_all(root / "tmp/amp-logs"); }},
        {"crashes is a file", [&] { qtest::WriteFile(Crashes(), "x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        qtest::LogCapture failure;
        amp::UploadLogFilesThread(Plenty());
        // sync still runs when the save fails; python does not.
        EXPECT_EQ(Order(), "sync\n");
        EXPECT_TRUE(PythonRuns().empty());
        EXPECT_EQ(failure.Occurrences("Logs not saved in /writeable/crashes/"), 1u) << failure.Text();
        EXPECT_FALSE(failure.Contains("S3-cmd"));
        // Cleared so that the next case's Order starts empty.
        fs::remove(root / "order");
    }
}

TEST_F(CrashLogUploadTest, EveryFailureIsLoggedAndTheUploadStillRuns) {
    {
        SCOPED_TRACE("sync and script fail");
        // A non-zero exit from each tool must not stop the other: both run, and each logs one
        // error.
        MakeSync("exit 1");
        MakePython("exit 2");
        qtest::LogCapture failure;
        amp::UploadLogFilesThread(Plenty());
        EXPECT_EQ(Order(), "sync\npython\n");
        EXPECT_EQ(failure.Count("sync ERROR"), 1u);
        EXPECT_EQ(failure.Count("ERROR calling s3 command!"), 1u);
    }
    {
        SCOPED_TRACE("no python at all");
        fs::remove(tools / "python");
        // PATH is narrowed to the tools folder for this block only, so that no real python can be
        // found.
        qtest::ScopedEnv onlyTools("PATH", tools.path().c_str());
        qtest::LogCapture failure;
        amp::UploadLogFilesThread(Plenty());
        EXPECT_EQ(failure.Count("ERROR calling s3 command!"), 1u);
    }
}

// The old folders' mtimes rank them as their names do, and the mtimes are set explicitly after
// writing.
TEST_F(CrashLogUploadTest, OldestSavedFoldersMakeRoomAndTheNewOneStays) {
    struct Old {
        const char* name;
        std::time_t mtime;
    } old[] = {{"2017-01-01_10.00.00_crash", 1483264800},
               {"2016-01-01_10.00.00_crash", 1451642400},
               {"2018-01-01_10.00.00_crash", 1514800800}};
    for (const Old& o : old) {
        qtest::WriteFile(Crashes() + "/" + o.name + "/preamp.log", "old\n");
        fs::last_write_time(Crashes() + "/" + o.name, o.mtime);
    }
    // Short of room until two entries are gone.
    int answers = 0;
    // The first two queries report 1000 bytes and every later one kEnough. With one eviction per
    // short answer, the two oldest by mtime go and the newest old folder stays, as the expected
    // set checks.
    amp::UploadLogFilesThread([&](const fs::path&) {
        fs::space_info info{};
        info.capacity = kEnough;
        info.free = info.available = ++answers <= 2 ? 1000 : kEnough;
        return info;
    });

    std::set<std::string> left;
    for (fs::directory_iterator it(Crashes()), end; it != end; ++it)
        left.insert(it->path().filename().string());
    const std::vector<Args> runs = PythonRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(left, (std::set<std::string>{"2018-01-01_10.00.00_crash", runs[0][3]}));
    EXPECT_EQ(qtest::ReadFile(Crashes() + "/" + runs[0][3] + "/preamp.log"), "application log\n");
}

// The fake python polls for "go" 200 times at 0.05 s, about ten seconds, and only then touches
// "finished".
TEST_F(CrashLogUploadTest, StartReturnsWhileTheUploadRuns) {
    const std::string go = root / "go";
    const std::string finished = root / "finished";
    // Waits for "go", for ten seconds at most.
    MakePython("for i in $(seq 200); do [ -e '" + go + "' ] && break; sleep 0.05; done\ntouch '" + finished +
               "'");
    amp::StartLogFilesUpload();
    // The upload has reached python while "finished" is still absent, so Start returned before the
    // upload ended.
    ASSERT_TRUE(qtest::WaitUntil([&] { return PythonRuns().size() == 1; }));
    EXPECT_FALSE(qtest::Exists(finished));
    qtest::WriteFile(go, "");
    EXPECT_TRUE(qtest::WaitUntil([&] { return qtest::Exists(finished); }));
}

// Runs the driver with `count` uploads at once, the clock frozen at one second.
qtest::ChildResult RunUploadsAt(const std::string& when, int count) {
    // The scoped settings are held until RunProgram returns and are restored when the vector is
    // destroyed. Each "NAME=value" is split at its first '='.
    std::vector<std::unique_ptr<qtest::ScopedEnv>> env;
    std::vector<std::string> settings = qtest::FaketimeEnvironment(when);
    // A fixed zone, so that the folder names follow the faked time exactly.
    settings.push_back("TZ=UTC");
    for (const std::string& setting : settings) {
        const size_t eq = setting.find('=');
        env.push_back(
            std::make_unique<qtest::ScopedEnv>(setting.substr(0, eq), setting.substr(eq + 1).c_str()));
    }
    return qtest::RunProgram({qtest::BinaryDir() + "/bin/crashlogupload_driver", std::to_string(count)});
}

TEST_F(CrashLogUploadTest, UploadsInOneSecondNeverShareAFolder) {
    // Three uploads in one process and then one in another, all in the same frozen second. They
    // must produce four distinct folders: the plain name, then suffixes _2, _3 and _4.
    qtest::ChildResult first = RunUploadsAt("2017-03-05 14:02:09", 3);
    ASSERT_TRUE(first.exited && first.status == 0) << first.output;
    // A later process finds the folders of the earlier one.
    qtest::ChildResult second = RunUploadsAt("2017-03-05 14:02:09", 1);
    ASSERT_TRUE(second.exited && second.status == 0) << second.output;

    std::set<std::string> folders;
    for (const Args& args : PythonRuns()) {
        ASSERT_EQ(args.size(), 5u);
        folders.insert(args[3]);
        EXPECT_EQ(qtest::ReadFile(Crashes() + "/" + args[3] + "/preamp.log"), "application log\n") << args[3];
    }
    EXPECT_EQ(folders, (std::set<std::string>{"2017-03-05_14.02.09_crash", "2017-03-05_14.02.09_2_crash",
                                              "2017-03-05_14.02.09_3_crash", "2017-03-05_14.02.09_4_crash"}));
}

// A link planted at the crash folder never turns the eviction or the
// launcher's sweep loose on its target: the link is replaced by a folder,
// and nothing outside it is removed.
TEST_F(CrashLogUploadTest, ALinkAtTheCrashFolderRemovesNothingOutsideIt) {
    // In the second case the link points at writeable itself, so the partial folder sits beside
    // config and the old logs.
    const std::string writeable = root / "writeable";
    struct Case {
        const char* name;
        std::string target;
    } cases[] = {{"a folder of logs elsewhere", writeable + "/elsewhere"}, {"the flash itself", writeable}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Crashes());
        for (int i = 0; i < 6; ++i)
            qtest::WriteFile(writeable + "/elsewhere/old" + std::to_string(i) + ".log", "kept\n");
        qtest::WriteFile(writeable + "/config", "kept\n");
        // A leftover partial save inside the link target, there to tempt the unfinished-save
        // sweep.
        qtest::MakeDirs(c.target + "/2017-01-01_10.00.00_crash.partial-AbCdEf");
        const auto Files = [&] {
            std::set<std::string> files;
            // Collects every path under writeable except those under the crash folder path itself.
            for (fs::recursive_directory_iterator it(writeable), end; it != end; ++it)
                if (it->path().string().compare(0, Crashes().size(), Crashes()) != 0)
                    files.insert(it->path().string());
            return files;
        };
        const std::set<std::string> before = Files();
        fs::create_symlink(c.target, Crashes());

        amp::RemoveUnfinishedSaves(Crashes());
        // Never room enough: a save whose eviction ran through the link
        // removed all that the target held.
        amp::UploadLogFilesThread([](const fs::path&) {
            fs::space_info info{};
            info.capacity = kEnough;
            info.free = info.available = 1000;
            return info;
        });

        // symlink_status does not follow links, so this checks that a real folder has replaced the
        // link.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(Crashes())));
        std::set<std::string> after = Files();
        EXPECT_EQ(after, before);
    }
}

// Two uploads at once on the unit's small flash, where each save must evict
// an old folder, killed at each removal or renaming of their saves in turn
// (the first, the second, ... until a run ends on its own): no folder under a
// saved folder's name ever lacks a log, and the script is handed only whole
// folders. Removed under its own name, an old folder lost its logs one by
// one; saves side by side took each other's room.
TEST(CrashLogUploadKills, NoSavedFolderIsEverIncomplete) {
    // Each log is 200 KiB, so one save of ten logs is about 2 MB on the 8 MiB flash.
    const int kLogs = 10;
    const std::string log(200 << 10, 'l');
    std::vector<std::string> faults;
    bool ranThrough = false;
    // Each pass kills the child one step later in a fresh root. The loop stops at the first run
    // that exits on its own, or after 200 passes.
    for (long killAt = 1; !ranThrough && killAt <= 200; ++killAt) {
        qtest::TempDir root;
        qtest::UnitLayout layout(root.path(), 8 << 20);
        const std::string crashes = layout.Writeable() + "/crashes";
        for (int i = 0; i < kLogs; ++i) {
            const std::string name = "/preamp.log." + std::to_string(i);
            qtest::WriteFile(layout.Tmp() + "/amp-logs" + name, log);
            // Three old saves leave less room than one more.
            for (int old = 0; old < 3; ++old)
                qtest::WriteFile(crashes + "/2016-01-0" + std::to_string(old + 1) + "_10.00.00_crash" + name,
                                 log);
        }
        for (int old = 0; old < 3; ++old)
            fs::last_write_time(crashes + "/2016-01-0" + std::to_string(old + 1) + "_10.00.00_crash",
                                1451642400 + 86400 * old);
        qtest::WriteFile(root / "etc/hostname", "preamp-0042\n");
        qtest::MakeDirs(root / "records");
        qtest::MakeDirs(root / "bin");
        qtest::MakeFakeTool(root / "bin", "sync", "exit 0");
        // Says, in one record written whole, how many whole logs the folder
        // it is handed holds.
        qtest::MakeFakeTool(root / "bin", "python",
                            "n=$(find \"$3/$4\" -type f -size " + std::to_string(log.size()) +
                                "c | wc -l)\n"
                                "t=$(mktemp '" +
                                (root / "record.XXXXXX") +
                                "')\n"
                                "echo \"$4 $n\" > \"$t\"\n"
                                "mv \"$t\" '" +
                                (root / "records") + "/'");

        std::vector<std::string> env = qtest::KillAtEnvironment(killAt);
        env.push_back("AMP_ROOT=" + root.path());
        env.push_back("PATH=" + (root / "bin") + ":" + std::getenv("PATH"));
        const qtest::ChildResult run =
            qtest::RunProgram({qtest::BinaryDir() + "/bin/crashlogupload_driver", "2"}, "", 60, env);
        // Any end other than a normal exit or the planned SIGKILL fails at once.
        ASSERT_TRUE(run.exited || (run.signaled && run.signal == SIGKILL)) << run.output;
        ranThrough = run.exited;
        const std::string at = "killed at " + std::to_string(killAt) + ": ";

        for (fs::directory_iterator it(crashes), end; it != end; ++it) {
            const std::string name = it->path().filename().string();
            // Unfinished saves are allowed to be incomplete, so they are skipped.
            if (name.find(".partial-") != std::string::npos) continue;
            size_t whole = 0;
            for (fs::directory_iterator file(it->path()), none; file != none; ++file)
                whole += fs::file_size(file->path()) == log.size();
            if (whole != kLogs) faults.push_back(at + name + " holds " + std::to_string(whole) + " logs");
        }
        size_t uploads = 0;
        for (fs::directory_iterator it(root / "records"), end; it != end; ++it, ++uploads) {
            const std::string record = qtest::ReadFile(it->path().string());
            // A record reads "<folder> <count>\n". Folder names hold no space, so the text after
            // the first space must be "10\n".
            if (record.substr(record.find(' ') + 1) != std::to_string(kLogs) + "\n")
                faults.push_back(at + "uploaded " + record);
        }
        // Only an uninterrupted run must have handed both saves to the script.
        if (ranThrough) {
            EXPECT_EQ(uploads, 2u) << run.output;
        }
    }
    EXPECT_TRUE(ranThrough);
    std::string all;
    for (const std::string& fault : faults) all += fault + "\n";
    EXPECT_TRUE(faults.empty()) << all;
}

}  // namespace
