// Runs the launcher program on a unit root with fake outside tools, and
// follows its detached process through its output.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"
#include "tests/support/unitlayout.h"

namespace launchertest {

// A unit root under a temporary folder, laid out as the unit's file systems
// (`writeable` of `writeableBytes`): the log link, the host name, the
// application folder, and fake ping, python and sync on PATH. The fake
// python runs its script with /bin/sh, so the application and the upload
// script are shell scripts written by the test.
class FakeUnit {
public:
    explicit FakeUnit(std::uint64_t writeableBytes = qtest::UnitLayout::kDefaultWriteableBytes);

    std::string Root(const std::string& unitPath = "") const { return tmp_.path() + "/root" + unitPath; }
    std::string Bin() const { return tmp_ / "bin"; }
    std::string Tmp(const std::string& rel) const { return tmp_ / rel; }
    qtest::UnitLayout& Layout() { return layout_; }

    void SetPingStatus(int status);
    void SetApplication(const std::string& body);
    // Lines recorded by a fake tool or script ("ping", "sync", "upload").
    std::vector<std::string> Records(const std::string& tool) const;

private:
    qtest::TempDir tmp_;
    qtest::UnitLayout layout_;
};

// One start of the launcher. The test process becomes a child subreaper, so
// the detached process and everything it leaves behind are adopted by the
// test and are killed and reaped when the run is destroyed.
class LauncherRun {
public:
    // `wrapper` is put in front of the program (e.g. setpriv with its options).
    LauncherRun(const FakeUnit& unit, const std::vector<std::string>& env = {},
                const std::vector<std::string>& wrapper = {});
    ~LauncherRun();

    // The first process's exit status (-1 on time-out or signal).
    int FirstStatus(int timeoutSec = 20);
    std::string Output() const;
    // Waits until the output holds `text` `count` times; false on time-out.
    bool WaitFor(const std::string& text, int timeoutSec, int count = 1);
    // Waits for the detached process to end by itself; its exit status, or -1.
    int DaemonStatus(int timeoutSec);

private:
    void KillAll();

    std::string outFile_;
    pid_t first_ = -1;
    pid_t daemon_ = -1;
    int firstStatus_ = -1;
    bool firstDone_ = false;
};

}  // namespace launchertest
