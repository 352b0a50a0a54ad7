// Room wake-up and standby, driven through a control point of the test's
// own with a fake ether-wake first on PATH: which devices are woken and how,
// which are sent SetStandby, how their answers end the wait, and (in a
// driver on a fast clock) the wait's time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/scopedlock.h"
#include "quellon-net-common/engine/resultcodes.h"
#include "quellon-net-common/quellon-net/quellonnetcontroller.h"
#include "quellon-net-common/quellon-net/servicetypes.h"
#include "tests/quellon-net-common/fakectrlpoint.h"
#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"

namespace {

using qtest::Announce;
using qtest::MakeMakersUnit;

class RoomWakeUpTest : public ::testing::Test {
protected:
    RoomWakeUpTest() {
        controller->SetRoom("Kitchen");
        MakeTool("exit 0");
    }
    ~RoomWakeUpTest() override { controller.reset(); }

    // The fake records each run: its argument count, then one argument a line.
    void MakeTool(const std::string& then) {
        qtest::MakeRecordingFakeTool(tools.path(), "ether-wake", Runs(), then);
    }
    std::string Runs() const { return tools / "runs"; }

    // A device that the control point found and described: its entry has a
    // device reference.
    qnet::DeviceReference Found(const std::string& uuid, const std::string& name, const std::string& room,
                                const std::string& mac, bool standbyAction = true) {
        qnet::DeviceReference device = MakeMakersUnit(uuid, "Friendly " + name, standbyAction);
        ctrlPoint->NotifyDeviceAdded(device);
        Announce(*ctrlPoint, device, name, room, mac);
        return device;
    }
    // A device known from its events alone: no device reference.
    void Heard(const std::string& uuid, const std::string& name, const std::string& room,
               const std::string& mac) {
        Announce(*ctrlPoint, MakeMakersUnit(uuid, "Friendly " + name), name, room, mac);
    }

    size_t Invoked() {
        Common::ScopedLock lock(ctrlPoint->GetLock());
        return ctrlPoint->invoked.size();
    }
    qnet::ActionReference InvokedAction(size_t i) {
        Common::ScopedLock lock(ctrlPoint->GetLock());
        return ctrlPoint->invoked.at(i).first;
    }

    qtest::LogCapture log;
    qtest::TempDir tools;
    qtest::ScopedPathPrepend path{tools.path()};
    std::shared_ptr<qtest::FakeCtrlPoint> ctrlPoint = std::make_shared<qtest::FakeCtrlPoint>();
    std::unique_ptr<QuellonNetController> controller = std::make_unique<QuellonNetController>(ctrlPoint);
};

TEST_F(RoomWakeUpTest, WakesTheValidDevicesOfTheRoomInUuidOrder) {
    Heard("uuid-c", "Amp C", "Kitchen", "00:11:22:33:44:cc");
    Found("uuid-a", "Amp A", "Kitchen", "00:11:22:33:44:AA");
    Heard("uuid-b", "Amp B", "Kitchen", "");                   // no MAC
    Heard("uuid-d", "Amp D", "kitchen", "00:11:22:33:44:dd");  // the room in other case
    Heard("uuid-e", "Amp E", "Hall", "00:11:22:33:44:ee");     // another room
    Heard("uuid-f", "Amp F", "Kitchen", "00:11:22:33:44");     // five octets
    Heard("uuid-g", "", "Kitchen", "00:11:22:33:44:77");       // no name

    qtest::LogCapture wake;
    controller->WakeUpRoom();

    EXPECT_EQ(qtest::ReadFile(Runs()), "1\n00:11:22:33:44:AA\n1\n00:11:22:33:44:cc\n");
    std::vector<std::string> lines;
    for (const qtest::LogLine& line : wake.Lines())
        if (line.level != "DEBUG") lines.push_back(line.level + " " + line.text);
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "INFO Waking up room: Kitchen", "INFO Executing command: ether-wake 00:11:22:33:44:AA",
                  "INFO Executing command: ether-wake 00:11:22:33:44:cc",
                  "WARN Not waking device Amp F: '00:11:22:33:44' is not a MAC address"}));
}

TEST_F(RoomWakeUpTest, TheToolRunsWithoutTheControlPointsLock) {
    Heard("uuid-a", "Amp A", "Kitchen", "00:11:22:33:44:aa");
    const std::string go = tools / "go";
    MakeTool("for i in $(seq 200); do [ -e '" + go + "' ] && break; sleep 0.05; done");
    std::thread wake([&] { controller->WakeUpRoom(); });
    ASSERT_TRUE(qtest::WaitUntil([&] { return qtest::Exists(Runs()); }));
    // While the tool runs (for ten seconds at most), events can be delivered.
    std::atomic<bool> took{false};
    std::thread event([&] {
        Common::ScopedLock lock(ctrlPoint->GetLock());
        took = true;
    });
    EXPECT_TRUE(qtest::WaitUntil([&] { return took.load(); }));
    qtest::WriteFile(go, "");
    wake.join();
    event.join();
}

TEST_F(RoomWakeUpTest, StandbyWithoutAValidDeviceEndsAtOnce) {
    Heard("uuid-a", "Amp A", "Kitchen", "00:11:22:33:44:aa");  // valid, but no device reference
    Found("uuid-b", "Amp B", "Hall", "00:11:22:33:44:bb");     // another room
    Found("uuid-c", "Amp C", "Kitchen", "");                   // no MAC
    qtest::LogCapture standby;
    controller->TurnOffRoom();
    EXPECT_EQ(Invoked(), 0u);
    EXPECT_EQ(standby.Texts(), std::vector<std::string>{"All room devices have been turned off"});
}

TEST_F(RoomWakeUpTest, EveryAnswerEndsTheWaitForItsDevice) {
    Found("uuid-b", "Amp B", "Kitchen", "00:11:22:33:44:bb");
    Found("uuid-a", "Amp A", "Kitchen", "00:11:22:33:44:aa");
    Heard("uuid-c", "Amp C", "Kitchen", "00:11:22:33:44:cc");  // nothing to send to

    qtest::LogCapture standby;
    std::thread turnOff([&] { controller->TurnOffRoom(); });
    ASSERT_TRUE(qtest::WaitUntil([&] { return Invoked() == 2; }));
    for (size_t i = 0; i < 2; ++i) {
        const qnet::ActionReference action = InvokedAction(i);
        EXPECT_EQ(action->GetDevice()->GetUUID(), i == 0 ? "uuid-a" : "uuid-b");
        EXPECT_EQ(action->GetActionDesc().name, "SetStandby");
        EXPECT_EQ(action->GetService().GetServiceType(), PRODUCT_SERVICE_TYPE);
        EXPECT_EQ(action->GetInputArguments(),
                  (std::vector<std::pair<std::string, std::string>>{{"Value", "true"}}));
    }
    ctrlPoint->NotifyActionResponse(qnet::kSuccess, InvokedAction(0), nullptr);
    // A refusal counts as an answer.
    InvokedAction(1)->SetError(501, "Action Failed");
    ctrlPoint->NotifyActionResponse(qnet::kFailure, InvokedAction(1), nullptr);
    turnOff.join();

    std::vector<std::string> expected = {"Turning off device: Amp A",
                                         "Invoking SetStandby",
                                         "Turning off device: Amp B",
                                         "Invoking SetStandby",
                                         "Got SetStandby response from Friendly Amp A",
                                         "Got SetStandby response from Friendly Amp B",
                                         "All room devices have been turned off"};
    EXPECT_EQ(standby.Texts(), expected);
}

TEST_F(RoomWakeUpTest, StandbyRefusesToWaitWithTheLockHeld) {
    Common::ScopedLock lock(ctrlPoint->GetLock());
    EXPECT_THROW(controller->TurnOffRoom(), std::logic_error);
}

// The console lines of a driver run, colours taken off.
std::vector<std::string> ConsoleLines(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    std::string line, plain;
    while (std::getline(in, line)) {
        plain.clear();
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\x1b') {
                i = line.find('m', i);
                if (i == std::string::npos) break;
                continue;
            }
            plain += line[i];
        }
        lines.push_back(plain);
    }
    return lines;
}

// The wait counts on the monotonic clock: a wall clock that cannot be read
// (or past 2038, where time_t has 32 bits) ends it all the same. The clocks
// run ten times as fast; the monotonic one too, but past 2038, where it
// stays the real one as on the unit.
TEST(RoomStandbyTimeOutTest, DevicesThatNeverAnswerAreListedAndForgotten) {
    const std::pair<const char*, std::vector<std::string>> clocks[] = {
        {"running clock", qtest::FaketimeEnvironment("+0 x10")},
        {"wall clock fails", qtest::FailingClockEnvironment("+0 x10")},
        {"clock past 2038", qtest::Past2038Environment("@2040-01-01 00:00:00")},
    };
    for (auto [name, env] : clocks) {
        SCOPED_TRACE(name);
        qtest::TempDir logs;
        if (env != clocks[2].second) env.push_back("FAKETIME_DONT_FAKE_MONOTONIC=0");
        const qtest::ChildResult run =
            qtest::RunProgram({qtest::BinaryDir() + "/bin/roomstandby_driver", logs.path()}, "", 30, env);
        ASSERT_TRUE(run.exited && run.status == 0) << run.output;

        const std::vector<std::string> expected = {
            "Turning off device: Amp A",
            "Invoking SetStandby",
            "Turning off device: Amp B",
            "Invoking SetStandby",
            "Turning off device: Amp C",
            "TurnOffRoom() could not create action 'SetStandby' for device 'Amp C': -1",
            "Timed out while waiting for these devices to respond to SetStandby command:",
            "uuid-a",
            "uuid-b",
            "uuid-c",
            "All room devices have been turned off",
            "late answer",
            "Got SetStandby response from Friendly Amp A",
            "second round",
            "All room devices have been turned off",
        };
        std::vector<std::string> lines;
        for (const std::string& line : ConsoleLines(run.output))
            if (std::find(expected.begin(), expected.end(), line) != expected.end()) lines.push_back(line);
        EXPECT_EQ(lines, expected) << run.output;
    }
}

}  // namespace
