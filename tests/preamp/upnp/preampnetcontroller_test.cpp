// The unit's listener with the error book, driven through a control point of
// the test's own: events of the maker's amplifiers reach both the room table
// and the book, and the book's readers take the control point's lock.
#include "preamp/upnp/preampnetcontroller.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/scopedlock.h"
#include "quellon-net-common/quellon-net/servicetypes.h"
#include "tests/quellon-net-common/fakectrlpoint.h"
#include "tests/quellon-net-common/roomtable.h"
#include "tests/support/testsupport.h"
#include "tests/support/unitlayout.h"

namespace {

using namespace std::chrono_literals;

// UUID of the one amplifier the fixture tests use; it keys the room table and the amplifier map,
// and is the first column of each book line.
const std::string kAmp = "uuid-amp-1";

// An amplifier of the maker's: Product, the maker's device service and the
// amplifier's error service.
qnet::DeviceReference Amplifier() {
    // The device offers the Product, device and amplifier services, so the events sent to each of
    // those three service ids have a service to arrive on.
    return qtest::MakeDevice(kAmp, "Amplifier",
                             {{PRODUCT_SERVICE_TYPE, PRODUCT_SERVICE_ID},
                              {QUELLONNETDEVICE_SERVICE_TYPE, QUELLONNETDEVICE_SERVICE_ID},
                              {QUELLONNETAMPLIFIER_SERVICE_TYPE, QUELLONNETAMPLIFIER_SERVICE_ID}});
}

// Members are built in declaration order: the temp root, its layout and AMP_ROOT exist before the
// controller is made. The controller gets a fixed clock, so every book timestamp reads
// "2017-Mar-05 14:02:09".
class PreampNetControllerTest : public ::testing::Test {
protected:
    std::string Book() const { return qtest::ReadFile(root / "writeable/amplifier_errors.csv"); }
    // The book is written on the controller's own thread.
    bool BookBecomes(const std::string& text) const {
        // Only the final file text counts, so a book still being written on the controller's
        // thread just makes the wait poll again.
        return qtest::WaitUntil([&] { return Book() == text; });
    }
    // Returns a fresh copy on every call, so each call to Amplifiers() queries the controller
    // again.
    AmplifierMap Amplifiers() const {
        AmplifierMap amps;
        controller->GetAmplifiers(amps);
        return amps;
    }

    // The amplifier found, named and numbered by its first events.
    void Announce(const qnet::DeviceReference& amp) {
        // The device is added first, and then its Product and device events give it the name
        // "Q-Amp 500" and the serial "0042", which together form the display name "Q-Amp
        // 500_0042".
        ctrlPoint->NotifyDeviceAdded(amp);
        ctrlPoint->NotifyEvent(amp, PRODUCT_SERVICE_ID,
                               {{"ManufacturerName", "Quellon Amplifiers"},
                                {"ProductName", "Q-Amp 500"},
                                {"ProductRoom", "Kitchen"}});
        ctrlPoint->NotifyEvent(amp, QUELLONNETDEVICE_SERVICE_ID,
                               {{"MAC", "00:11:22:33:44:55"}, {"Serial", "0042"}});
    }

    qtest::TempDir root;
    qtest::UnitLayout layout{root.path()};
    qtest::ScopedEnv ampRoot{"AMP_ROOT", root.path().c_str()};
    std::shared_ptr<qtest::FakeCtrlPoint> ctrlPoint = std::make_shared<qtest::FakeCtrlPoint>();
    std::unique_ptr<PreampNetController> controller = std::make_unique<PreampNetController>(
        ctrlPoint, [] { return boost::posix_time::time_from_string("2017-03-05 14:02:09"); });
};

TEST_F(PreampNetControllerTest, AmplifierEventsFillTheRoomTableAndTheBook) {
    const qnet::DeviceReference amp = Amplifier();
    Announce(amp);
    // Only the flag set to "1" is expected in the book and the most recent error; Overtemp "0"
    // appears in neither.
    ctrlPoint->NotifyEvent(amp, QUELLONNETAMPLIFIER_SERVICE_ID, {{"Clip", "1"}, {"Overtemp", "0"}});

    const RoomDeviceMap table = qtest::RoomTable(*controller);
    ASSERT_EQ(table.count(kAmp), 1u);
    EXPECT_EQ(table.at(kAmp).deviceName, "Q-Amp 500");
    EXPECT_EQ(table.at(kAmp).deviceMAC, "00:11:22:33:44:55");

    ASSERT_EQ(Amplifiers().count(kAmp), 1u);
    // The display name is ProductName, then "_", then Serial: "Q-Amp 500" + "_" + "0042".
    EXPECT_EQ(Amplifiers().at(kAmp)->GetDisplayName(), "Q-Amp 500_0042");
    EXPECT_EQ(controller->GetMostRecentError(), "Q-Amp 500_0042 : Clip");
    // A book line holds the UUID, product, serial, flag, occurrence count and time, so one Clip
    // event gives a count of 1 at the fixed clock time.
    EXPECT_TRUE(BookBecomes("uuid-amp-1,Q-Amp 500,0042,Clip,1,2017-Mar-05 14:02:09\n")) << Book();
    controller->ClearMostRecentError();
    EXPECT_EQ(controller->GetMostRecentError(), "");

    // A serial of "0" takes the amplifier out of the book, not out of the room.
    ctrlPoint->NotifyEvent(amp, QUELLONNETDEVICE_SERVICE_ID, {{"Serial", "0"}});
    // The amplifier map is emptied while the room table keeps the device.
    EXPECT_TRUE(Amplifiers().empty());
    EXPECT_EQ(qtest::RoomTable(*controller).count(kAmp), 1u);
}

TEST_F(PreampNetControllerTest, LoadedBookGrowsWithNewOccurrences) {
    qtest::WriteFile(root / "writeable/amplifier_errors.csv",
                     "uuid-amp-1,Q-Amp 500,0042,DC,2,2017-Mar-01 08:00:00\n");
    // Reading the book creates the amplifier entry from its first column even though no device
    // event has been sent.
    controller->LoadErrors();
    ASSERT_EQ(Amplifiers().count(kAmp), 1u);

    const qnet::DeviceReference amp = Amplifier();
    // The event reaches the entry loaded from the book without Announce, and the old DC line
    // survives beside the new Clip line.
    ctrlPoint->NotifyEvent(amp, QUELLONNETAMPLIFIER_SERVICE_ID, {{"Clip", "1"}});
    EXPECT_TRUE(
        BookBecomes("uuid-amp-1,Q-Amp 500,0042,Clip,1,2017-Mar-05 14:02:09\n"
                    "uuid-amp-1,Q-Amp 500,0042,DC,2,2017-Mar-01 08:00:00\n"))
        << Book();
}

// Flash may be slow: an event's save never keeps the control point's lock, so
// the next event and the readers go on while the book is written.
TEST_F(PreampNetControllerTest, TheBookIsWrittenWithoutTheControlPointsLock) {
    qtest::TempDir tools;
    const std::string release = tools / "release";
    // The fake mv marks that it has started, then blocks until the release file exists, and only
    // then runs the real mv. This keeps the first save stalled partway through.
    qtest::MakeFakeTool(tools.path(), "mv",
                        "touch '" + (tools / "started") +
                            "'\n"
                            "while [ ! -e '" +
                            release + "' ]; do sleep 0.01; done\nexec /bin/mv \"$@\"");
    // The PATH prefix makes the controller's save find the fake mv before /bin/mv.
    qtest::ScopedPathPrepend path(tools.path());
    const qnet::DeviceReference amp = Amplifier();
    Announce(amp);

    ctrlPoint->NotifyEvent(amp, QUELLONNETAMPLIFIER_SERVICE_ID, {{"Clip", "1"}});
    ASSERT_TRUE(qtest::WaitUntil([&] { return qtest::Exists(tools / "started"); }));
    // This second event is sent while the first save is stalled, so it must not wait for that save
    // to finish.
    ctrlPoint->NotifyEvent(amp, QUELLONNETAMPLIFIER_SERVICE_ID, {{"DC", "1"}});
    EXPECT_EQ(controller->GetMostRecentError(), "Q-Amp 500_0042 : DC");
    // The stalled mv has not run, so nothing has reached the book path yet.
    EXPECT_EQ(Book(), "");
    qtest::WriteFile(release, "");
    // Only the newest book waiting is written after the one under way.
    EXPECT_TRUE(
        BookBecomes("uuid-amp-1,Q-Amp 500,0042,Clip,1,2017-Mar-05 14:02:09\n"
                    "uuid-amp-1,Q-Amp 500,0042,DC,1,2017-Mar-05 14:02:09\n"))
        << Book();
}

// Five devices that write the longest texts an event carries: the book keeps
// them cut to a real length, and the book's text is built on the writer's
// thread, so that a room-table query never waits for it.
TEST(PreampNetControllerAttack, LongTextsKeepTheBookSmallAndTheRoomTableAnswering) {
    qtest::TempDir root;
    qtest::UnitLayout layout{root.path()};
    qtest::ScopedEnv ampRoot{"AMP_ROOT", root.path().c_str()};
    auto ctrlPoint = std::make_shared<qtest::FakeCtrlPoint>();
    std::mutex mutex;
    std::condition_variable changed;
    bool building = false, release = false;
    // The third argument replaces the saver: it signals that building has started, waits for
    // release outside any controller lock, and then saves the snapshot it was given.
    PreampNetController controller(
        ctrlPoint, [] { return boost::posix_time::time_from_string("2017-03-05 14:02:09"); },
        [&](const AmplifierSnapshot& amps) {
            std::unique_lock<std::mutex> lock(mutex);
            building = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
            lock.unlock();
            amp::SaveErrorBook(amps);
        });

    // A name and a serial of 60000 characters each; the most recent error checked below expects 64
    // of each.
    const std::string name(60000, 'N'), serial(60000, 'S');
    std::vector<qnet::DeviceReference> amps;
    for (int i = 0; i < 5; ++i) {
        amps.push_back(
            qtest::MakeDevice("uuid-amp-" + std::to_string(i), "Amplifier",
                              {{PRODUCT_SERVICE_TYPE, PRODUCT_SERVICE_ID},
                               {QUELLONNETDEVICE_SERVICE_TYPE, QUELLONNETDEVICE_SERVICE_ID},
                               {QUELLONNETAMPLIFIER_SERVICE_TYPE, QUELLONNETAMPLIFIER_SERVICE_ID}}));
        ctrlPoint->NotifyDeviceAdded(amps.back());
        ctrlPoint->NotifyEvent(amps.back(), PRODUCT_SERVICE_ID,
                               {{"ManufacturerName", "Quellon Amplifiers"}, {"ProductName", name}});
        ctrlPoint->NotifyEvent(amps.back(), QUELLONNETDEVICE_SERVICE_ID,
                               {{"MAC", "00:11:22:33:44:5" + std::to_string(i)}, {"Serial", serial}});
    }
    qnet::EventVariables flags;
    // Each amplifier event carries 128 raised flags: 64 with keys of more than 900 characters and
    // 64 named Signal0 to Signal63.
    for (int key = 0; key < 64; ++key) flags.emplace_back(std::string(900, 'k') + std::to_string(key), "1");
    for (int key = 0; key < 64; ++key) flags.emplace_back("Signal" + std::to_string(key), "1");
    ctrlPoint->NotifyEvent(amps[0], QUELLONNETAMPLIFIER_SERVICE_ID, flags);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits up to 60 s for the saver to be entered. On timeout ASSERT ends the test early, so
        // it never hangs at release.
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return building; }));
    }
    // The writer's thread holds the book, unwritten: events and queries go on.
    const auto asked = std::chrono::steady_clock::now();
    // The query runs while the saver thread is blocked, so an answer here shows the room table
    // does not wait on the book.
    EXPECT_EQ(qtest::RoomTable(controller).size(), 5u);
    const auto answered = std::chrono::steady_clock::now();
    for (const auto& amp : amps) ctrlPoint->NotifyEvent(amp, QUELLONNETAMPLIFIER_SERVICE_ID, flags);
    // The last event goes to amps[4], and its last flag is Signal63. The name and serial are each
    // cut to 64 characters around "_".
    EXPECT_EQ(controller.GetMostRecentError(),
              std::string(64, 'N') + "_" + std::string(64, 'S') + " : Signal63");
    ::testing::Test::RecordProperty(
        "room_table_query_us",
        static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(answered - asked).count()));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Release is set under the mutex before notify_all, so the saver's wait predicate cannot
        // miss the change.
        release = true;
    }
    changed.notify_all();

    AmplifierMap held;
    controller.GetAmplifiers(held);
    AmplifierSnapshot expected;
    for (const auto& [uuid, amp] : held) expected.push_back(amp);
    // The expected file is rebuilt from the controller's current amplifiers with the same text
    // function the saver uses.
    const std::string text = amp::ErrorBookText(expected);
    EXPECT_TRUE(
        qtest::WaitUntil([&] { return qtest::ReadFile(root / "writeable/amplifier_errors.csv") == text; }));
    // There are 320 lines, 64 for each of the five amplifiers, although each amplifier received
    // 128 flags.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5 * 64);
    EXPECT_LE(text.size(), AmplifierErrorBook::kMaxBookBytes);
}

TEST_F(PreampNetControllerTest, RemovingAnAmplifiersErrorChangesNothing) {
    const qnet::DeviceReference amp = Amplifier();
    Announce(amp);
    ctrlPoint->NotifyEvent(amp, QUELLONNETAMPLIFIER_SERVICE_ID, {{"Clip", "1"}});
    // The book text right after the event serves as the baseline; RemoveAmpError must leave it
    // unchanged.
    const std::string book = Book();

    controller->RemoveAmpError(kAmp);
    ASSERT_EQ(Amplifiers().count(kAmp), 1u);
    EXPECT_EQ(Amplifiers().at(kAmp)->GetErrors(),
              (AmpErrorMap{{"Clip", AmpErrorVector{{1, "2017-Mar-05 14:02:09"}}}}));
    EXPECT_EQ(controller->GetMostRecentError(), "Q-Amp 500_0042 : Clip");
    EXPECT_EQ(Book(), book);
}

TEST_F(PreampNetControllerTest, ReadersWaitForTheLockThatEventsRunUnder) {
    std::atomic<int> done{0};
    std::thread reader;
    {
        // The test takes the control point's lock, the one its events run under, before starting
        // the reader.
        Common::ScopedLock lock(ctrlPoint->GetLock());
        reader = std::thread([&] {
            AmplifierMap amps;
            controller->GetAmplifiers(amps);
            ++done;
            controller->GetMostRecentError();
            ++done;
            controller->ClearMostRecentError();
            ++done;
            controller->LoadErrors();
            ++done;
        });
        std::this_thread::sleep_for(50ms);
        // A count of 0 after 50 ms shows that GetAmplifiers, the first call, is blocked; the other
        // three calls can only run after it returns.
        EXPECT_EQ(done.load(), 0);
    }
    reader.join();
    // Once the lock is released, all four calls finish.
    EXPECT_EQ(done.load(), 4);
}

TEST_F(PreampNetControllerTest, NoEventReachesTheBookOnceTheControllerIsGone) {
    const qnet::DeviceReference amp = Amplifier();
    Announce(amp);
    // The controller is destroyed while the control point lives on, so an event sent later has no
    // listener left to write the book.
    controller.reset();
    ctrlPoint->NotifyEvent(amp, QUELLONNETAMPLIFIER_SERVICE_ID, {{"Clip", "1"}});
    // Neither a book file nor an empty file may appear.
    EXPECT_FALSE(qtest::Exists(root / "writeable/amplifier_errors.csv"));
}

}  // namespace
