// The update check: the server's index and change log, the installed version
// and the fetch's hard time-out.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "preamp/control/preampsetting.h"
#include "tests/preamp/control/settingsrig.h"
#include "tests/preamp/update/patientfetches.h"
#include "tests/support/logcapture.h"

// Declared so that posix_spawn can hand the Python server the test's own environment, including
// the no_proxy set by its caller.
extern char** environ;

namespace {

using qtest::SettingsRig;

// Points the check at a host that no network answers; only the fake wget from ServeFromFolder
// serves it.
const char* const kServer = "update_server http://updates.test\n";

// A wget that answers from the rig's server/ folder as a server would.
void ServeFromFolder(SettingsRig& rig) {
    // The script logs each argument on its own line to wget.log. $4 is the address because the
    // check passes -qO-, -T and the deadline first, as the expected calls below show. A path
    // ending in / reads server/<path>index, so "amp/" serves server/amp/index. A missing file
    // makes the script exit 8 with no output.
    qtest::MakeFakeTool(rig.bin, "wget",
                        "printf '%s\\n' \"$@\" >> '" + (rig.root / "wget.log") + "'\n"
                        "p=${4#http://updates.test/}\n"
                        "case \"$p\" in */) p=\"${p}index\";; esac\n"
                        "f='" + (rig.root / "server") + "'/$p\n"
                        "[ -f \"$f\" ] || exit 8\n"
                        "cat \"$f\"\n");
}

// One scenario: what the server and the unit hold, and what the check must report.
struct CheckCase {
    const char* name;
    const char* index;      // nullptr: the server has no index
    const char* installed;  // nullptr: no /version file
    const char* changelog;  // nullptr: the server has no change log
    bool newer;
    // The version taken from the index even when it is not newer, e.g. "1.10" against an installed
    // 1.9; empty when the index names no .tar.gpg package.
    const char* latest;
    // The log is split at newlines, and a trailing newline leaves a last empty line:
    // "one\n\ntwo\n" gives {"one", "", "two", ""}. An empty or unfetchable log gives {""}, and a
    // check that finds nothing newer leaves the list empty.
    std::vector<std::string> lines;  // the change log after the check
};

TEST(UpdateCheck, ComparesVersionsAndFetchesTheChangeLog) {
    const CheckCase cases[] = {
        {"the last package named wins",
         "8416-update-1.2.tar.gpg\nREADME\n8416-update-1.3.tar.gpg\n8416-update-9.9.tar.gz\n", "0.81\n",
         "fix a\nfix b",
         true, "1.3", {"fix a", "fix b"}},
        {"0.9 is newer than 0.81", "8416-update-0.9.tar.gpg\n", "0.81\n", "one\n\ntwo\n", true, "0.9",
         {"one", "", "two", ""}},
        {"1.10 reads as 1.1, below 1.9", "8416-update-1.10.tar.gpg\n", "1.9\n", "x", false, "1.10", {}},
        {"the same version is up to date", "8416-update-0.81.tar.gpg\n", "0.81\nbuild 7\n", "x", false,
         "0.81", {}},
        {"an index without packages", "<html>nothing here</html>\n", "0.81\n", "x", false, "", {}},
        {"no index at all", nullptr, "0.81\n", "x", false, "", {}},
        {"no installed version counts as 0", "8416-update-0.5.tar.gpg\n", nullptr, "c", true, "0.5",
         {"c"}},
        {"an HTML listing",
         "<li><a href=\"8416-update-0.90.tar.gpg\">8416-update-0.90.tar.gpg</a></li>\n", "0.81\n", "",
         true, "0.90", {""}},
        {"a change log that cannot be fetched", "8416-update-2.0.tar.gpg\n", "0.81\n", nullptr, true,
         "2.0", {""}},
    };
    // Every check in the loop runs with PatientFetches in effect; the -T value expected below is
    // kFaultPatience counted in its own units.
    qtest::PatientFetches patient;
    const std::string deadline = std::to_string(qtest::kFaultPatience.count());
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh rig, so the files and log of one case cannot reach the next.
        SettingsRig rig(kServer);
        ServeFromFolder(rig);
        qtest::MakeDirs(rig.root / "server/amp");
        if (c.index) qtest::WriteFile(rig.root / "server/amp/index", c.index);
        if (c.changelog) qtest::WriteFile(rig.root / "server/amp/CHANGELOG", c.changelog);
        if (c.installed) qtest::WriteFile(rig.Path("/version"), c.installed);
        PreampSetting& s = rig.Make();
        // CheckForUpdates runs with the setting locked, and the results are read only after
        // Unlock.
        s.Lock();
        bool newer = s.CheckForUpdates();
        s.Unlock();
        EXPECT_EQ(newer, c.newer);
        EXPECT_EQ(qtest::LockedUpdates(s).internet_update_version, c.latest);
        EXPECT_EQ(qtest::LockedUpdates(s).update_ready, c.newer);
        EXPECT_EQ(qtest::LockedUpdates(s).internet_update_available, c.newer);
        EXPECT_EQ(qtest::LockedUpdates(s).changelog, c.lines);
        // Each fetch passes wget its fixed arguments, the deadline as its
        // network time-out and the address, one per argument.
        const std::string fetch = "-qO-\n-T\n" + deadline + "\nhttp://updates.test/amp/";
        // The index is always fetched once; the change log is fetched only when the index named a
        // newer version, so the log holds one or two calls.
        std::string expectedCalls = fetch + "\n";
        if (c.newer) expectedCalls += fetch + "CHANGELOG\n";
        EXPECT_EQ(qtest::ReadFile(rig.root / "wget.log"), expectedCalls);
    }
}

// A second check that finds nothing clears the recorded version and returns false, but it leaves
// both offer flags set by the first check.
TEST(UpdateCheck, AFoundUpdateStaysOfferedWhenALaterCheckFindsNothing) {
    qtest::PatientFetches patient;
    SettingsRig rig(kServer);
    ServeFromFolder(rig);
    qtest::WriteFile(rig.root / "server/amp/index", "8416-update-0.9.tar.gpg\n");
    qtest::WriteFile(rig.Path("/version"), "0.81\n");
    PreampSetting& s = rig.Make();
    s.Lock();
    EXPECT_TRUE(s.CheckForUpdates());
    // With the index gone, the fake wget exits 8 and prints nothing.
    std::filesystem::remove(rig.root / "server/amp/index");
    EXPECT_FALSE(s.CheckForUpdates());
    s.Unlock();
    EXPECT_EQ(qtest::LockedUpdates(s).internet_update_version, "");
    EXPECT_TRUE(qtest::LockedUpdates(s).update_ready);
    EXPECT_TRUE(qtest::LockedUpdates(s).internet_update_available);
}

TEST(UpdateCheck, AMissingWgetChangesNothing) {
    SettingsRig rig(kServer);
    PreampSetting& s = rig.Make();
    std::filesystem::remove(rig.bin + "/wget");
    // PATH now holds only rig.bin, so no system wget can stand in for the removed fake.
    qtest::ScopedEnv path("PATH", rig.bin.c_str());
    qtest::LogCapture log;
    s.Lock();
    EXPECT_FALSE(s.CheckForUpdates());
    s.Unlock();
    EXPECT_TRUE(log.Contains("Unable to open pipe to read update version!"));
    EXPECT_FALSE(qtest::LockedUpdates(s).update_ready);
}

// Runs a real HTTP server on loopback for the test's lifetime.
class LocalHttpServer {
public:
    // Python binds port 0 on loopback, so the kernel picks the port. It writes the number to a
    // .tmp file and renames it, so once portFile exists it holds the whole number. When the spawn
    // fails, the wait is skipped and the test rejects an empty port().
    explicit LocalHttpServer(const std::string& folder, const std::string& portFile) {
        const char* script =
            "import functools, http.server, sys\n"
            "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
            "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), h)\n"
            "open(sys.argv[2] + '.tmp', 'w').write(str(s.server_address[1]))\n"
            "import os; os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n"
            "s.serve_forever()\n";
        std::vector<std::string> args = {"/usr/bin/python3", "-c", script, folder, portFile};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // argv[0] is a full path, so posix_spawn does no PATH search.
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        if (pid_ > 0) qtest::WaitUntil([&] { return qtest::Exists(portFile); });
        port_ = qtest::ReadFile(portFile);
    }
    // Ends the server and reaps it, so no child outlives the test.
    ~LocalHttpServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::string port_;
};

TEST(UpdateCheck, AgainstALocalServerWithTheRealWget) {
    // Without this, a proxy from the environment could take the loopback requests.
    qtest::ScopedEnv noProxy("no_proxy", "*");
    qtest::PatientFetches patient;
    SettingsRig rig;
    std::filesystem::remove(rig.bin + "/wget");  // the system's wget
    qtest::MakeDirs(rig.root / "www/amp");
    qtest::WriteFile(rig.root / "www/amp/8416-update-0.95.tar.gpg", "package");
    qtest::WriteFile(rig.root / "www/amp/CHANGELOG", "Louder\nFaster\n");
    qtest::WriteFile(rig.Path("/version"), "0.81\n");
    LocalHttpServer server(rig.root / "www", rig.root / "port");
    ASSERT_FALSE(server.port().empty());
    // The port is known only after the server starts, so the config is written then and reloaded
    // before Make.
    qtest::WriteFile(rig.Path("/writeable/config"),
                     "update_server http://127.0.0.1:" + server.port() + "\n");
    rig.ReloadConfig();
    PreampSetting& s = rig.Make();
    s.Lock();
    EXPECT_TRUE(s.CheckForUpdates());
    s.Unlock();
    EXPECT_EQ(qtest::LockedUpdates(s).internet_update_version, "0.95");
    // The index here is the HTML listing from SimpleHTTPRequestHandler; the trailing newline of
    // the change log adds the final "".
    EXPECT_EQ(qtest::LockedUpdates(s).changelog, (std::vector<std::string>{"Louder", "Faster", ""}));
}

// A server that takes the connection and never answers: wget would wait and
// retry for minutes; the check gives up at its deadline, the firmware's own.
TEST(UpdateCheck, ASilentServerTimesOut) {
    qtest::ScopedEnv noProxy("no_proxy", "*");
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A backlog lets the kernel complete wget's connection without accept(), so wget connects but
    // never gets a reply.
    ASSERT_EQ(listen(listener, 8), 0);
    socklen_t len = sizeof addr;
    // Reads back the port the kernel chose for port 0.
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    // No PatientFetches here, so the check uses its own deadline, which the log below gives as 5
    // s.
    SettingsRig rig("update_server " + url + "\n");
    std::filesystem::remove(rig.bin + "/wget");
    qtest::WriteFile(rig.Path("/version"), "0.81\n");
    PreampSetting& s = rig.Make();
    qtest::LogCapture log;
    s.Lock();
    EXPECT_FALSE(s.CheckForUpdates());
    s.Unlock();
    // Closed only after the check returns, so the connection stays open and silent for the whole
    // check.
    close(listener);
    EXPECT_TRUE(log.Contains("Update server did not answer within 5 s: " + url + "/amp/"));
    EXPECT_TRUE(log.Contains("Software is up to date."));
    // The time-out leaves no version recorded and nothing offered.
    EXPECT_EQ(qtest::LockedUpdates(s).internet_update_version, "");
    EXPECT_FALSE(qtest::LockedUpdates(s).update_ready);
}

}  // namespace
