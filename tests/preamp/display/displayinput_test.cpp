// The display manager's timers and its decoding of the remote and the
// keyboard: what is queued, where the UPnP lock is passed, the exact log
// lines, and the quit event's emergency exit.
#include <gtest/gtest.h>

#include <vector>

#include "preamp/core/ampsubsystemmanager.h"
#include "tests/preamp/display/managerrig.h"
#include "tests/support/logcapture.h"

namespace {

using amp::Commands;
using amp::DisplayManager;
using amp::DisplayTimer;

const char* const kLateStart =
    "Timer was started afer the last SDL_GetTicks() call. Won't check if the timer has expired.";

// Fixture that drives the display manager's input handling against a tick count the test controls.
// It records every UPnP lock pass and every queued command, so each test can count exactly what
// one batch of events produced.
class DisplayInputTest : public qtest::ManagerRig {
protected:
    void SetUp() override {
        qtest::ManagerRig::SetUp();
        // Every timer start and every remote or key event reads its ticks from `now`. Tests move
        // time by assigning to `now`: with `now` at 1000, a started timer reports startTicks 1000.
        display().SetTickSource([this] { return now; });
        // Recorder forwards the two upper-layer hooks into the fixture's counters through a
        // reference to the fixture, so no real player layer is needed.
        struct Recorder final : amp::DisplayInputHooks {
            explicit Recorder(DisplayInputTest& test) : test(test) {}
            void PassUpnpLock() override { ++test.upnpPasses; }
            void QueueCommand(Commands c) override { test.queued.push_back(c); }
            DisplayInputTest& test;
        };
        display().ConnectInputHooks(std::make_unique<Recorder>(*this));
        Release(SDLK_SPACE);  // a release resets the process-wide hold count
        // Handling the release also passes the UPnP lock and starts the command timer.
        // HandleEvents discards those counts, so every test begins with zero passes and an empty
        // queue.
        HandleEvents();
    }

    // Both the event type and the key event's own type are set, since the handler may read either.
    // An ASSERT here only leaves Push, not the calling test.
    static void Push(Uint8 type, SDLKey key) {
        SDL_Event event{};
        event.type = type;
        event.key.type = type;
        event.key.keysym.sym = key;
        ASSERT_EQ(SDL_PushEvent(&event), 0);
    }
    static void Press(SDLKey key) { Push(SDL_KEYDOWN, key); }
    static void Release(SDLKey key) { Push(SDL_KEYUP, key); }
    // Handles everything pending, then clears the counters. Use it where only the manager's
    // resulting state matters, not what the handling reported.
    void HandleEvents() {
        display().HandleKeyPresses();
        upnpPasses = 0;
        queued.clear();
    }

    // Starts at 1000 so that ticks just before a timer's start, such as 999, are still valid
    // unsigned values.
    uint32_t now = 1000;
    int upnpPasses = 0;
    std::vector<Commands> queued;
};

TEST(ShouldQueueRepeatingCommand, QueuesTheFirstThenEveryThirdThenEverySecondThenAll) {
    // Hold counts from 0 to 28 that queue a repeating command. Counts of 29 and above always
    // queue, and so do negative counts. 40 and 1000 already fall under the 29-and-above rule.
    const std::vector<int> queuedWithoutFlag = {0,  1,  5,  8,  11, 14, 16, 18, 20,
                                                22, 24, 26, 28, 29, 30, 31, 40, 1000};
    // Covers negative counts, the sparse early steps (every third from 5), the every-second steps
    // from 16, and the run from 29 onwards.
    for (int count = -3; count <= 40; ++count) {
        const bool expected =
            count < 0 || count >= 29 ||
            std::find(queuedWithoutFlag.begin(), queuedWithoutFlag.end(), count) != queuedWithoutFlag.end();
        EXPECT_EQ(amp::ShouldQueueRepeatingCommand(count, false), expected) << count;
        // With the second argument true, count 1 is the only one that changes: it no longer
        // queues, so a flagged key skips its first repeat.
        EXPECT_EQ(amp::ShouldQueueRepeatingCommand(count, true), expected && count != 1) << count;
    }
}

// Several keys share a command, a digit and a letter or arrow, and any key not in the table
// translates to ERROR_NUM_COMMANDS. These translations have no side effects, which the two checks
// after the loop confirm.
TEST_F(DisplayInputTest, KeysMapToTheirCommands) {
    using namespace amp;
    const struct {
        SDLKey key;
        Commands command;
    } cases[] = {
        {SDLK_SPACE, PAUSE},
        {SDLK_0, R5},
        {SDLK_q, R5},
        {SDLK_1, L1},
        {SDLK_UP, L1},
        {SDLK_2, L2},
        {SDLK_DOWN, L2},
        {SDLK_3, L3},
        {SDLK_RIGHT, L3},
        {SDLK_4, L4},
        {SDLK_LEFT, L4},
        {SDLK_5, L5},
        {SDLK_o, L5},
        {SDLK_7, R2},
        {SDLK_z, R2},
        {SDLK_9, R4},
        {SDLK_h, R4},
        {SDLK_n, NEXT},
        {SDLK_p, PREV},
        {SDLK_DELETE, DELETE_ALL},
        {SDLK_KP0, REMOTE_BACK},
        {SDLK_KP2, REMOTE_DOWN},
        {SDLK_KP4, REMOTE_LEFT},
        {SDLK_KP5, REMOTE_SELECT},
        {SDLK_KP6, REMOTE_RIGHT},
        {SDLK_KP8, REMOTE_UP},
        {SDLK_RIGHTBRACKET, ERROR_NUM_COMMANDS},
        {SDLK_KP1, ERROR_NUM_COMMANDS},
        {SDLK_BACKSPACE, ERROR_NUM_COMMANDS},
        {SDLK_UNKNOWN, ERROR_NUM_COMMANDS},
        {SDLK_b, ERROR_NUM_COMMANDS},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display().sdl_key_to_command(c.key), c.command) << c.key;
    }
    EXPECT_EQ(upnpPasses, 0);
    EXPECT_FALSE(display().GetVolumeSetTimer().running);
    // Pins the numeric values of the command enum. Renumbering the enum breaks compilation here
    // rather than silently changing what the table means.
    static_assert(PAUSE == 1 && R5 == 52 && L1 == 43 && R1 == 48 && REMOTE_UP == 53 && REMOTE_BACK == 58 &&
                      ERROR_NUM_COMMANDS == 61,
                  "the command numbers the key table gives");
}

// Unlike the plain table, translating some keys acts at once: 6 and a pass the UPnP lock, 8 and m
// start the volume set timer, and Escape sets the process-wide stop flag.
TEST_F(DisplayInputTest, SomeKeysActWhileTheyAreTranslated) {
    for (SDLKey key : {SDLK_6, SDLK_a}) {
        upnpPasses = 0;
        EXPECT_EQ(display().sdl_key_to_command(key), amp::R1);
        EXPECT_EQ(upnpPasses, 1);
    }
    for (SDLKey key : {SDLK_8, SDLK_m}) {
        // A duration of 0 lets the volume set timer expire at any later tick (see the expiry
        // test), so the update at now + 1 below stops it before the next key is tried.
        display().SetVolumeSetTimer(0);
        // Advancing five ticks shows that startTicks comes from the translation call itself and
        // not from an earlier start.
        now += 5;
        EXPECT_EQ(display().sdl_key_to_command(key), amp::R3);
        EXPECT_TRUE(display().GetVolumeSetTimer().running);
        EXPECT_EQ(display().GetVolumeSetTimer().startTicks, now);
        display().UpdateVolumeSetTimer(now + 1);  // stop it again
    }
    qtest::LogCapture log;
    EXPECT_EQ(display().sdl_key_to_command(SDLK_ESCAPE), amp::ERROR_NUM_COMMANDS);
    EXPECT_TRUE(amp::AmpSubsystemManager::stopFlag);
    EXPECT_EQ(log.Count("AmpSubsystemManager::SetStopFlag() called"), 1u);
    // stopFlag is static and outlives this test, so it is cleared here for the tests that follow.
    amp::AmpSubsystemManager::stopFlag = false;
}

TEST_F(DisplayInputTest, TimersStartStoppedWithHalfASecond) {
    // A newly made manager is used so that the fixture's SetUp, which already handled an event,
    // cannot have started any timer.
    auto fresh = MakeManager();
    for (const DisplayTimer* t :
         {&fresh->GetCommandTimer(), &fresh->GetStandbyTimer(), &fresh->GetScreenSelectTimer(),
          &fresh->GetVolumeSetTimer(), &fresh->GetBrightnessTimer(), &fresh->GetClearPlaylistTimer()}) {
        EXPECT_FALSE(t->running);
        EXPECT_EQ(t->durationMs, 500u);
    }
}

// Each timer expires only once strictly more than its duration has passed,
// and checks nothing when it was started after the caller's tick count.
TEST_F(DisplayInputTest, TimersExpireStrictlyAfterTheirDuration) {
    // Member pointers let one loop run the same ticks through four timers. zeroNeverExpires marks
    // the one timer (command) whose duration 0 keeps it running forever.
    struct Timer {
        const char* name;
        void (DisplayManager::*start)();
        void (DisplayManager::*set)(unsigned);
        void (DisplayManager::*update)(unsigned);
        const DisplayTimer& (DisplayManager::*get)() const;
        bool zeroNeverExpires;
    };
    const Timer timers[] = {
        {"command", &DisplayManager::StartCommandTimer, &DisplayManager::SetCommandTimer,
         &DisplayManager::UpdateCommandTimer, &DisplayManager::GetCommandTimer, true},
        {"screen select", &DisplayManager::StartScreenSelectTimer, &DisplayManager::SetScreenSelectTimer,
         &DisplayManager::UpdateScreenSelectTimer, &DisplayManager::GetScreenSelectTimer, false},
        {"volume set", &DisplayManager::StartVolumeSetTimer, &DisplayManager::SetVolumeSetTimer,
         &DisplayManager::UpdateVolumeSetTimer, &DisplayManager::GetVolumeSetTimer, false},
        {"clear playlist", &DisplayManager::StartClearPlaylistTimer, &DisplayManager::SetClearPlaylistTimer,
         &DisplayManager::UpdateClearPlaylistTimer, &DisplayManager::GetClearPlaylistTimer, false},
    };
    DisplayManager& d = display();
    for (const Timer& t : timers) {
        SCOPED_TRACE(t.name);
        // Reset for each timer because start reads the tick source: here every timer starts at
        // 1000.
        now = 1000;
        (d.*t.set)(500);
        (d.*t.start)();
        EXPECT_EQ((d.*t.get)().startTicks, 1000u);
        EXPECT_TRUE((d.*t.get)().running);
        qtest::LogCapture log;
        (d.*t.update)(999);
        // Tick 999 is before the start at 1000. The update only logs the late-start line and runs
        // no expiry check.
        EXPECT_EQ(log.Texts(), std::vector<std::string>{kLateStart});
        (d.*t.update)(1500);
        // 1500 − 1000 = 500 equals the duration, which is not yet expired. At 1501 the elapsed 501
        // exceeds it.
        EXPECT_TRUE((d.*t.get)().running);
        (d.*t.update)(1501);
        EXPECT_FALSE((d.*t.get)().running);

        (d.*t.set)(0);
        (d.*t.start)();
        (d.*t.update)(1000);
        // At duration 0, the update at the start tick itself never expires, since elapsed 0 is not
        // more than 0.
        EXPECT_TRUE((d.*t.get)().running);
        (d.*t.update)(1001);
        EXPECT_EQ((d.*t.get)().running, t.zeroNeverExpires);
        (d.*t.update)(0xFFFFFFFF);
        // 0xFFFFFFFF is the largest tick. For the command timer even this does not expire a
        // duration of 0.
        EXPECT_EQ((d.*t.get)().running, t.zeroNeverExpires);
    }
}

TEST_F(DisplayInputTest, TimerSpecialCases) {
    DisplayManager& d = display();
    qtest::LogCapture log;
    // Ticks stay at 1000, so with a 500 ms duration the command timer expires first at 1501. That
    // expiry logs once and stops the timer.
    d.SetCommandTimer(500);
    d.StartCommandTimer();  // the standby timer starts with it
    EXPECT_TRUE(d.GetStandbyTimer().running);
    d.UpdateCommandTimer(1501);
    EXPECT_EQ(log.Count("Command Timer Expired"), 1u);
    d.UpdateCommandTimer(5000);  // stopped: nothing more
    EXPECT_EQ(log.Count("Command Timer Expired"), 1u);

    // An expired standby timer stays running and passes the UPnP lock at
    // every check; a duration of 0 never expires.
    d.UpdateStandbyTimer(1500);
    // The standby timer started with the command timer at 1000 and keeps its initial 500 ms
    // duration, so 1500 is not past it.
    EXPECT_EQ(upnpPasses, 0);
    d.UpdateStandbyTimer(1501);
    d.UpdateStandbyTimer(1502);
    // One pass each for 1501 and 1502: expiry does not stop the standby timer.
    EXPECT_EQ(upnpPasses, 2);
    EXPECT_TRUE(d.GetStandbyTimer().running);
    // After the duration is set to 0, even tick 9999 adds no pass.
    d.SetStandbyTimer(0);
    d.UpdateStandbyTimer(9999);
    EXPECT_EQ(upnpPasses, 2);

    // The brightness timer is never started, so it never expires.
    d.StartBrightnessTimer();
    // StartBrightnessTimer leaves running false, so Update can never fire it.
    EXPECT_FALSE(d.GetBrightnessTimer().running);
    d.StartClearPlaylistTimer();
    d.StopClearPlaylistTimer();
    EXPECT_FALSE(d.GetClearPlaylistTimer().running);
}

// The rig configures remote address 7, and the high byte of the code word is compared with it.
// 0x0712 has address 0x07, and the whole code is logged in hex without leading zeros as 712.
TEST_F(DisplayInputTest, RemoteEventsWithTheConfiguredAddressStartTheCommandTimer) {
    DisplayManager& d = display();  // remote address 7
    // The last handled count is process-wide, so this first call syncs it to the counter word that
    // construction cleared.
    d.HandleRemote();  // the last count handled is the process's: bring it to the cleared counter
    upnpPasses = 0;

    now = 4242;
    pru_.SetWord(kRemoteCode, 0x0712);
    pru_.SetWord(kRemoteCounter, 17);
    qtest::LogCapture log;
    d.HandleRemote();
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"New remote count: 17 value: 712"});
    // One accepted remote event yields three lock passes.
    EXPECT_EQ(upnpPasses, 3);
    EXPECT_TRUE(d.GetCommandTimer().running);
    EXPECT_EQ(d.GetCommandTimer().startTicks, 4242u);
    // Starting the command timer also starts the standby timer, as in TimerSpecialCases.
    EXPECT_TRUE(d.GetStandbyTimer().running);

    // The same counter again is nothing new.
    d.HandleRemote();
    // Only a counter different from the last handled one counts as new, so this repeat logs
    // nothing and passes nothing.
    EXPECT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(upnpPasses, 3);
}

TEST_F(DisplayInputTest, RemoteEventsWithAnotherAddressAreOnlyLogged) {
    DisplayManager& d = display();
    // Address 0x06 differs from the configured 7.
    pru_.SetWord(kRemoteCode, 0x0612);
    // A counter with the top bit set is logged as unsigned decimal, 2147483649, not as a negative
    // number.
    pru_.SetWord(kRemoteCounter, 0x80000001);
    now = 5555;
    qtest::LogCapture log;
    d.HandleRemote();
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"New remote count: 2147483649 value: 612",
                                                     "Invalid remote address detected: 0x6",
                                                     "Was expecting address: 0x7"}));
    EXPECT_EQ(log.Lines()[1].level, "WARN");
    EXPECT_EQ(upnpPasses, 0);
    // A rejected address neither passes the lock nor restarts the command timer at 5555.
    EXPECT_NE(d.GetCommandTimer().startTicks, 5555u);
    d.HandleRemote();  // handled all the same
    // The counter is recorded as handled even though its address was rejected, so the same counter
    // logs nothing more.
    EXPECT_EQ(log.Lines().size(), 3u);
}

// Each of the three events (a motion event, a press and a release) passes the lock once and
// restarts the command timer at 777, whether or not its key maps to a command.
TEST_F(DisplayInputTest, EveryEventStartsTheCommandTimerAndPassesTheUpnpLock) {
    now = 777;
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    ASSERT_EQ(SDL_PushEvent(&motion), 0);
    Press(SDLK_RIGHTBRACKET);  // otherwise ignored
    Release(SDLK_RIGHTBRACKET);
    display().HandleKeyPresses();
    EXPECT_EQ(upnpPasses, 3);
    EXPECT_TRUE(display().GetCommandTimer().running);
    EXPECT_EQ(display().GetCommandTimer().startTicks, 777u);
    EXPECT_FALSE(display().IsKeyDown(SDLK_RIGHTBRACKET));
    EXPECT_TRUE(queued.empty());
}

TEST_F(DisplayInputTest, AKeyQueuesItsCommandOnceForEachPress) {
    // The same key seen down again without a release is treated as held. Only the first down
    // queues NEXT, because NEXT is not a repeating command.
    for (int i = 0; i < 5; ++i) Press(SDLK_n);  // held: auto-repeated key downs
    display().HandleKeyPresses();
    EXPECT_EQ(queued, std::vector<Commands>{amp::NEXT});
    EXPECT_TRUE(display().IsKeyDown(SDLK_n));

    Release(SDLK_n);
    Press(SDLK_n);
    // DELETE's key down is tracked, but it queues nothing in this batch; only the two NEXT presses
    // appear.
    Press(SDLK_DELETE);
    display().HandleKeyPresses();
    EXPECT_EQ(queued, (std::vector<Commands>{amp::NEXT, amp::NEXT}));

    Release(SDLK_n);
    display().HandleKeyPresses();
    EXPECT_FALSE(display().IsKeyDown(SDLK_n));
    EXPECT_TRUE(display().IsKeyDown(SDLK_DELETE));
}

TEST_F(DisplayInputTest, AHeldRepeatingKeyQueuesAtTheRepeatSteps) {
    // REMOTE_UP repeats: the hold count goes from 0 to 31 across the 32 downs, and each count is
    // run through ShouldQueueRepeatingCommand with the flag false.
    for (int i = 0; i < 32; ++i) Press(SDLK_KP8);
    display().HandleKeyPresses();
    std::vector<Commands> expected;
    for (int count = 0; count < 32; ++count)
        if (amp::ShouldQueueRepeatingCommand(count, false)) expected.push_back(amp::REMOTE_UP);
    EXPECT_EQ(queued, expected);
    EXPECT_EQ(queued.size(), 2u + 4u + 7u + 3u);  // 0,1; 5,8,11,14; 16..28 even; 29,30,31
}

TEST_F(DisplayInputTest, TheStandbyKeyActsOnItsRelease) {
    qtest::LogCapture log;
    // q maps to R5, the standby command. Its key down only logs that it is waiting, and nothing is
    // queued.
    Press(SDLK_q);
    display().HandleKeyPresses();
    EXPECT_TRUE(queued.empty());
    EXPECT_EQ(log.Count("Waiting for key to be released to execute standby command..."), 1u);
    EXPECT_EQ(upnpPasses, 1);  // the event's own pass
    Release(SDLK_q);
    display().HandleKeyPresses();
    // The release adds a pass of its own on top of the event's pass. The standby action still does
    // not go through QueueCommand.
    EXPECT_EQ(upnpPasses, 3);  // the event's pass and the release's
    EXPECT_TRUE(queued.empty());
}

TEST_F(DisplayInputTest, WithoutTheUpperLayersTheDecodingStillRuns) {
    // With no hooks connected, every path that would pass the lock or queue a command must still
    // run: a lock-passing key, the standby release, an accepted remote code and an expiring
    // standby timer.
    display().ConnectInputHooks(nullptr);
    Press(SDLK_6);
    Press(SDLK_q);
    Release(SDLK_q);
    display().HandleKeyPresses();
    pru_.SetWord(kRemoteCode, 0x0700);
    // Incrementing the counter makes the remote event new, so it is accepted with address 0x07.
    pru_.SetWord(kRemoteCounter, pru_.Word(kRemoteCounter) + 1);
    display().HandleRemote();
    display().SetStandbyTimer(1);
    display().UpdateStandbyTimer(now + 10);
    EXPECT_TRUE(display().GetCommandTimer().running);
}

TEST_F(DisplayInputTest, AQuitEventEndsTheProcessThroughTheEmergencyShutdown) {
    qtest::LogCapture log;
    // The quit handling ends the process, so it runs in a child. The child only returns 0 if
    // HandleKeyPresses comes back.
    qtest::ChildResult child = qtest::RunInChild([this] {
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
        display().HandleKeyPresses();
        return 0;
    });
    ASSERT_TRUE(child.exited) << child.output;
    // An exit status holds only 8 bits, so the exit code −69 reads back as 187, which the cast
    // computes.
    EXPECT_EQ(child.status, static_cast<uint8_t>(-69));
    EXPECT_EQ(log.Count("Received SDL_QUIT event, exiting..."), 1u);
    EXPECT_EQ(log.Count("About to exit."), 1u);
}

}  // namespace
