#include "preamp/upnp/crashlogupload.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cctype>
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

const std::uintmax_t kEnough = 4000000000;

amp::SpaceQuery Plenty() {
    return [](const fs::path&) {
        fs::space_info info{};
        info.capacity = info.free = info.available = kEnough;
        return info;
    };
}

// "2017-03-05_14.02.09_crash" in shape: digits where the time stands.
bool TimeStampedFolder(const std::string& name) {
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
    CrashLogUploadTest() {
        qtest::MakeDirs(root / "records");
        qtest::WriteFile(root / "tmp/amp-logs/preamp.log", "application log\n");
        qtest::WriteFile(root / "tmp/amp-logs/preamp.log.1", "older log\n");
        qtest::WriteFile(root / "etc/hostname", "preamp-0042\n");
        MakeSync("exit 0");
        MakePython("exit 0");
    }

    void MakeSync(const std::string& then) {
        qtest::MakeFakeTool(tools.path(), "sync", "echo sync >> '" + (root / "order") + "'\n" + then);
    }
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
            for (size_t start = 0, nul; (nul = record.find('\0', start)) != std::string::npos;
                 start = nul + 1)
                args.push_back(record.substr(start, nul - start));
            runs.push_back(args);
        }
        return runs;
    }

    std::string Order() const { return qtest::ReadFile(root / "order"); }
    std::string Crashes() const { return root / "writeable/crashes"; }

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
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[0], "upload_dir_to_s3.py");
    EXPECT_EQ(args[1], "0042");
    EXPECT_EQ(args[2], Crashes());
    EXPECT_TRUE(TimeStampedFolder(args[3])) << args[3];
    EXPECT_EQ(args[4], "preamp");
    EXPECT_EQ(Order(), "sync\npython\n");

    const std::string saved = Crashes() + "/" + args[3];
    EXPECT_EQ(qtest::ReadFile(saved + "/preamp.log"), "application log\n");
    EXPECT_EQ(qtest::ReadFile(saved + "/preamp.log.1"), "older log\n");

    EXPECT_EQ(log.Count("Uploading log files to S3!!"), 1u);
    EXPECT_EQ(log.Count("S3-cmd: python upload_dir_to_s3.py 0042 /writeable/crashes " + args[3] + " preamp"),
              1u)
        << log.Text();
    EXPECT_FALSE(log.Contains("ERROR"));
}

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
    EXPECT_FALSE(qtest::Exists("pwned"));
    EXPECT_FALSE(qtest::Exists("pwned2"));
}

// The script is handed only a folder that is there: a save that made none
// is said in the log instead.
TEST_F(CrashLogUploadTest, ASaveThatFailedIsNotUploaded) {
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
        EXPECT_EQ(Order(), "sync\n");
        EXPECT_TRUE(PythonRuns().empty());
        EXPECT_EQ(failure.Occurrences("Logs not saved in /writeable/crashes/"), 1u) << failure.Text();
        EXPECT_FALSE(failure.Contains("S3-cmd"));
        fs::remove(root / "order");
    }
}

TEST_F(CrashLogUploadTest, EveryFailureIsLoggedAndTheUploadStillRuns) {
    {
        SCOPED_TRACE("sync and script fail");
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
        qtest::ScopedEnv onlyTools("PATH", tools.path().c_str());
        qtest::LogCapture failure;
        amp::UploadLogFilesThread(Plenty());
        EXPECT_EQ(failure.Count("ERROR calling s3 command!"), 1u);
    }
}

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

TEST_F(CrashLogUploadTest, StartReturnsWhileTheUploadRuns) {
    const std::string go = root / "go";
    const std::string finished = root / "finished";
    // Waits for "go", for ten seconds at most.
    MakePython("for i in $(seq 200); do [ -e '" + go + "' ] && break; sleep 0.05; done\ntouch '" + finished +
               "'");
    amp::StartLogFilesUpload();
    ASSERT_TRUE(qtest::WaitUntil([&] { return PythonRuns().size() == 1; }));
    EXPECT_FALSE(qtest::Exists(finished));
    qtest::WriteFile(go, "");
    EXPECT_TRUE(qtest::WaitUntil([&] { return qtest::Exists(finished); }));
}

// Runs the driver with `count` uploads at once, the clock frozen at one second.
qtest::ChildResult RunUploadsAt(const std::string& when, int count) {
    std::vector<std::unique_ptr<qtest::ScopedEnv>> env;
    std::vector<std::string> settings = qtest::FaketimeEnvironment(when);
    settings.push_back("TZ=UTC");
    for (const std::string& setting : settings) {
        const size_t eq = setting.find('=');
        env.push_back(
            std::make_unique<qtest::ScopedEnv>(setting.substr(0, eq), setting.substr(eq + 1).c_str()));
    }
    return qtest::RunProgram({qtest::BinaryDir() + "/bin/crashlogupload_driver", std::to_string(count)});
}

TEST_F(CrashLogUploadTest, UploadsInOneSecondNeverShareAFolder) {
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

}  // namespace
