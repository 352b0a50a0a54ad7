// The room waker's queue: devices woken in order on its own thread, and a
// device still waiting never queued twice, so that standby toggled while the
// wake-up tool hangs cannot grow the queue.
#include "preamp/upnp/roomwaker.h"

#include <gtest/gtest.h>

#include "tests/support/testsupport.h"

namespace {

TEST(RoomWakerTest, ADeviceStillWaitingIsNotQueuedAgain) {
    qtest::TempDir dir;
    const std::string woken = dir / "woken", go = dir / "go";
    // Each run records its address, then hangs until the test lets it go.
    qtest::MakeFakeTool(dir.path(), "ether-wake",
                        "echo \"$@\" >> '" + woken + "'\nwhile [ ! -e '" + go + "' ]; do sleep 0.05; done");
    qtest::ScopedPathPrepend path(dir.path());
    const amp::RoomWaker::Device a{"A", "02:00:00:00:00:0a"}, b{"B", "02:00:00:00:00:0b"},
        last{"Last", "02:00:00:00:00:0f"};

    amp::RoomWaker waker;
    waker.Wake({a, b});
    ASSERT_TRUE(qtest::WaitUntil([&] { return qtest::Exists(woken); }, std::chrono::seconds(30)));
    // A is being woken and B waits: A is queued once more, B not again.
    for (int toggle = 0; toggle < 3; ++toggle) waker.Wake({a, b});
    waker.Wake({last});
    qtest::WriteFile(go, "");

    // The queue is worked in order, so the last device's run ends it.
    ASSERT_TRUE(qtest::WaitForText(woken, "0f"));
    EXPECT_EQ("02:00:00:00:00:0a\n02:00:00:00:00:0b\n02:00:00:00:00:0a\n02:00:00:00:00:0f\n",
              qtest::ReadFile(woken));
}

}  // namespace
