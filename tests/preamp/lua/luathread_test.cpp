// The Lua thread: the entry points in their order, the run flag, the locks
// a failed call leaves held, one thread at a time, and the end of the
// process when the script cannot run.
#include "preamp/lua/luathread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/scopedlock.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/core/emergencyshutdown.h"
#include "preamp/core/signal_handler.h"
#include "preamp/display/displaymanager.h"
#include "tests/preamp/lua/luarig.h"
#include "tests/support/testsupport.h"

namespace {

using std::chrono::seconds;

// Every entry point logs its name with the script state's own mark (the
// count of states so far, kept in a file), so that the lines of two threads
// can be told apart.
const char* const kLoggingScript = R"(
    local f = io.open("lua/states", "r")
    local n = f and tonumber(f:read("*a")) or 0
    if f then f:close() end
    f = io.open("lua/states", "w"); f:write(n + 1); f:close()
    mark = "state" .. (n + 1)
    function SetupDisplay() SDL.SetVideoMode(64, 48, 16, 0); Log("SetupDisplay " .. mark) end
    function PreampSetup() Log("PreampSetup " .. mark) end
    function PreampMain() Log("PreampMain " .. mark); SDL.Delay(%d); Log("Returning " .. mark) end
)";

std::string LoggingScript(int delayMs) {
    char text[512];
    std::snprintf(text, sizeof text, kLoggingScript, delayMs);
    return text;
}

class LuaThreadTest : public qtest::LuaRig {
protected:
    void SetUp() override {
        LuaRig::SetUp();
        char* cwd = getcwd(nullptr, 0);
        oldCwd = cwd;
        std::free(cwd);
        ASSERT_EQ(chdir(unit->root.path().c_str()), 0);
        qtest::MakeDirs("lua");
    }

    void TearDown() override {
        StopLuaThread();
        try {
            AwaitLuaThreadEnd("TearDown");
        } catch (const std::runtime_error& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_EQ(chdir(oldCwd.c_str()), 0);
        LuaRig::TearDown();
    }

    static void WriteScript(const std::string& text) { qtest::WriteFile("lua/preamp.lua", text); }

    // Signals the process while a script call draws (defined with its cases).
    void ExpectTheDrawingStopsAtTheSignal(const char* until);

    // The parent's display manager waits for its image download thread,
    // which a forked child does not have: a child drops it unreleased and
    // starts from a fresh one (kept reachable, so no leak is reported).
    void FreshDisplay() {
        amp::AmpSubsystemManager* manager = amp::AmpSubsystemManager::Instance();
        static auto* parents = new boost::shared_ptr<amp::DisplayManager>();
        parents->swap(manager->displayManager);
        manager->displayManager.reset(
            new amp::DisplayManager(unit->root / "skins/8416/", skinConfig, *manager->config));
    }

    // The texts logged since the capture that start with `prefix`.
    static std::vector<std::string> Starting(const qtest::LogCapture& capture, const std::string& prefix) {
        std::vector<std::string> found;
        for (const std::string& text : capture.Texts())
            if (text.compare(0, prefix.size(), prefix) == 0) found.push_back(text);
        return found;
    }

    std::string oldCwd;
};

TEST_F(LuaThreadTest, EntryPointsRunInOrderUntilTheFlagIsCleared) {
    WriteScript(LoggingScript(2));
    qtest::LogCapture capture;
    StartLuaThread();
    ASSERT_TRUE(qtest::WaitUntil([&] { return Starting(capture, "PreampMain").size() >= 3; }));
    StopLuaThread();
    AwaitLuaThreadEnd("the test");
    const std::vector<std::string> texts = capture.Texts();
    auto at = [&](const std::string& prefix) {
        for (size_t i = 0; i < texts.size(); ++i)
            if (texts[i].compare(0, prefix.size(), prefix) == 0) return i;
        return texts.size();
    };
    EXPECT_LT(at("SetupDisplay"), at("PreampSetup"));
    EXPECT_LT(at("PreampSetup"), at("PreampMain"));
    EXPECT_LT(at("PreampMain"), at("Stopping Lua thread..."));
    EXPECT_EQ(Starting(capture, "SetupDisplay").size(), 1u);
    EXPECT_EQ(Starting(capture, "PreampSetup").size(), 1u);
    // Stopped means stopped: no call starts after the end.
    const size_t calls = Starting(capture, "PreampMain").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Starting(capture, "PreampMain").size(), calls);
    EXPECT_EQ(capture.Count("Lua thread stopped"), 1u);
}

TEST_F(LuaThreadTest, FailedEntryPointsAreLoggedAndTheThreadGoesOn) {
    WriteScript("function PreampSetup() error('setup broke') end\n");
    qtest::LogCapture capture;
    StartLuaThread();
    ASSERT_TRUE(capture.WaitFor("Problem calling lua PreampMain!", qtest::kFaultPatience, 2));
    StopLuaThread();
    AwaitLuaThreadEnd("the test");
    EXPECT_EQ(capture.Count("Problem calling lua SetupDisplay!"), 1u);
    EXPECT_EQ(capture.Count("Problem calling lua PreampSetup!"), 1u);
    EXPECT_TRUE(capture.Contains("Couldn't find global function 'PreampMain'"));
    for (const qtest::LogLine& line : capture.Lines()) {
        if (line.text == "Problem calling lua SetupDisplay!" || line.text == "Problem calling lua PreampSetup!" ||
            line.text == "Problem calling lua PreampMain!") {
            EXPECT_EQ(line.level, "ERROR") << line.text;
            EXPECT_EQ(line.function, "LuaThreadFunc") << line.text;
            EXPECT_EQ(line.file, "pythoninterface.cpp") << line.text;
        }
    }
}

TEST_F(LuaThreadTest, AScriptThatOpensNoVideoModeGetsErrorLinesNotACrash) {
    SDL_Quit();
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    WriteScript("function PreampMain() Log('PreampMain ran'); SDL.Delay(2) end\n");
    qtest::LogCapture capture;
    StartLuaThread();
    ASSERT_TRUE(capture.WaitFor("PreampMain ran", qtest::kFaultPatience));
    StopLuaThread();
    AwaitLuaThreadEnd("the test");
    EXPECT_TRUE(capture.Contains("image0.png', but was unable to load it as an image file!")) << capture.Text();
}

TEST_F(LuaThreadTest, AStopDuringSetUpStillFinishesSetUpButCallsNoMain) {
    WriteScript(R"(
        function SetupDisplay() SDL.Delay(300); Log("SetupDisplay done") end
        function PreampSetup() Log("PreampSetup done") end
        function PreampMain() Log("PreampMain ran") end
    )");
    qtest::LogCapture capture;
    StartLuaThread();
    StopLuaThread();
    AwaitLuaThreadEnd("the test");
    EXPECT_EQ(capture.Count("SetupDisplay done"), 1u);
    EXPECT_EQ(capture.Count("PreampSetup done"), 1u);
    EXPECT_EQ(capture.Count("PreampMain ran"), 0u);
}

TEST_F(LuaThreadTest, AScriptErrorInsideALockBracketLeavesNoLockHeld) {
    WriteScript(R"(
        function PreampMain()
            if broke then SDL.Delay(5); return end
            broke = true
            local config = GetConfigLock()
            local settings = GetPreampSettingLock()
            settings:SetMute(true)
            error("broke inside the bracket")
        end
    )");
    qtest::LogCapture capture;
    StartLuaThread();
    ASSERT_TRUE(
        capture.WaitFor("Releasing the main configuration lock that the script still held after the failed "
                        "call of PreampMain",
                        qtest::kFaultPatience));
    // Another thread takes both at once: without the release it would wait
    // out the 8 s limit and throw.
    const auto start = std::chrono::steady_clock::now();
    {
        Common::ScopedLock lock(*settings);
        EXPECT_TRUE(settings->GetMute());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
    const std::vector<std::string> warnings = Starting(capture, "Releasing the ");
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "Releasing the PreampSetting lock that the script still held after the failed call of "
                  "PreampMain",
                  "Releasing the main configuration lock that the script still held after the failed call "
                  "of PreampMain",
              }));
    EXPECT_EQ(capture.Count("Problem calling lua PreampMain!"), 1u);
}

TEST_F(LuaThreadTest, OneThreadAtATime) {
    WriteScript(LoggingScript(100));
    qtest::LogCapture capture;
    StartLuaThread();
    ASSERT_TRUE(qtest::WaitUntil([&] { return !Starting(capture, "PreampMain").empty(); }));
    // Running: a second start and a wait for the end are refused at once.
    EXPECT_THROW(StartLuaThread(), std::runtime_error);
    EXPECT_THROW(AwaitLuaThreadEnd("CleanupSubsystems"), std::runtime_error);
    EXPECT_EQ(capture.Count("CleanupSubsystems: the Lua thread is running (StopLuaThread first)"), 1u);
    // Finishing: the next start waits for the first thread's end.
    StopLuaThread();
    StartLuaThread();
    ASSERT_TRUE(qtest::WaitUntil([&] {
        return Starting(capture, "PreampMain").size() >= 2 && Starting(capture, "SetupDisplay").size() == 2;
    }));
    StopLuaThread();
    AwaitLuaThreadEnd("the test");
    // The state's mark of each entry-point line, in log order.
    std::vector<std::string> marks;
    for (const std::string& text : capture.Texts()) {
        for (const std::string entry : {"SetupDisplay ", "PreampSetup ", "PreampMain ", "Returning "})
            if (text.compare(0, entry.size(), entry) == 0) marks.push_back(text.substr(entry.size()));
    }
    ASSERT_FALSE(marks.empty());
    // All lines of the first state come before any of the second.
    const std::string first = marks.front();
    size_t lastOfFirst = 0;
    size_t firstOfSecond = marks.size();
    for (size_t i = 0; i < marks.size(); ++i) {
        if (marks[i] == first) lastOfFirst = i;
        if (marks[i] != first && firstOfSecond == marks.size()) firstOfSecond = i;
    }
    EXPECT_LT(lastOfFirst, firstOfSecond);
    EXPECT_LT(firstOfSecond, marks.size());
}

TEST_F(LuaThreadTest, StartBeforeTheDisplayManagerExistsIsRefused) {
    WriteScript(LoggingScript(1));
    amp::AmpSubsystemManager::Instance()->displayManager.reset();
    qtest::LogCapture capture;
    try {
        StartLuaThread();
        ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "StartLuaThread: there is no display manager (CreateSubsystems first)");
    }
    EXPECT_EQ(capture.Count("StartLuaThread: there is no display manager (CreateSubsystems first)"), 1u);
}

TEST_F(LuaThreadTest, StopWithoutAThreadOnlyLogs) {
    qtest::LogCapture capture;
    StopLuaThread();
    AwaitLuaThreadEnd("the test");
    EXPECT_EQ(capture.Texts(), (std::vector<std::string>{"Stopping Lua thread...", "Lua thread stopped"}));
    for (const qtest::LogLine& line : capture.Lines()) {
        EXPECT_EQ(line.function, "StopLuaThread") << line.text;
        EXPECT_EQ(line.file, "pythoninterface.cpp") << line.text;
    }
}

// Runs `body` in a child after writing `script`; the child's status.
qtest::ChildResult InChild(const std::string& script, const std::function<int()>& body) {
    qtest::WriteFile("lua/preamp.lua", script);
    return qtest::RunInChild(body);
}

TEST_F(LuaThreadTest, AScriptThatCannotLoadEndsTheProcessThroughTheEmergencyShutdown) {
    qtest::LogCapture capture;
    qtest::ChildResult r = InChild("this is not lua", [] {
        StartLuaThread();
        sleep(20);
        return 1;
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 187) << r.output;
    EXPECT_TRUE(capture.Contains("Error running lua script: lua/preamp.lua:1:")) << capture.Text();
    EXPECT_TRUE(
        capture.Contains("LuaThread caught an std::exception exception! Shutting down... (what=\"Error "
                         "running lua script: "))
        << capture.Text();
    EXPECT_TRUE(capture.Contains("Stopping Lua thread before quitting..."));
}

// The step is there from the start: a shutdown before any subsystem exists
// stops the Lua thread too.
TEST_F(LuaThreadTest, AnEmergencyShutdownBeforeAnySubsystemStopsTheLuaThread) {
    qtest::LogCapture capture;
    qtest::ChildResult r = qtest::RunInChild([] {
        amp::AmpSubsystemManager::EmergencyShutdown();
        return 1;
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 187) << r.output;
    const std::vector<std::string> texts = capture.Texts();
    auto at = [&texts](const std::string& text) { return std::find(texts.begin(), texts.end(), text); };
    ASSERT_NE(at("Lua thread stopped"), texts.end()) << capture.Text();
    EXPECT_LT(at("Stopping Lua thread before quitting..."), at("Stopping Lua thread..."));
    EXPECT_LT(at("Stopping Lua thread..."), at("Lua thread stopped"));
    EXPECT_LT(at("Lua thread stopped"), at("Stopping SDL before quitting..."));
}

// The script's recursion through a C function overflows the thread's stack:
// the handler still runs (on the signal stack), says what happened and
// ends the process through the emergency shutdown.
TEST_F(LuaThreadTest, AScriptThatOverflowsTheStackEndsInTheEmergencyShutdown) {
    qtest::LogCapture capture;
    qtest::ChildResult r = InChild(R"(
        function SetupDisplay() SDL.SetVideoMode(64, 48, 16, 0) end
        local function deeper(s) return (string.gsub(s, ".", deeper)) end
        function PreampMain() deeper("x") end
    )",
                                   [this] {
                                       FreshDisplay();
                                       amp::SignalHandler handler;
                                       StartLuaThread();
                                       sleep(60);
                                       return 1;
                                   });
    ASSERT_TRUE(r.exited) << (r.signaled ? "killed by signal " + std::to_string(r.signal) : "hung") << "\n"
                          << r.output.substr(r.output.size() > 3000 ? r.output.size() - 3000 : 0);
    EXPECT_EQ(r.status, 187) << r.output.substr(r.output.size() > 3000 ? r.output.size() - 3000 : 0);
    EXPECT_TRUE(capture.Contains("Got Signal #11(SIGSEGV)")) << capture.Text();
    EXPECT_TRUE(capture.Contains("Stopping SDL before quitting..."));
    EXPECT_TRUE(capture.Contains("About to exit."));
}

// The script's recursion through C functions runs on the Lua thread's own
// stack: each level of string.gsub with a function holds an 8 KiB buffer on
// the C stack, so 40 levels need more than the unit's default thread stack
// (128 KiB) and well under a third of the Lua thread's.
TEST_F(LuaThreadTest, TheScriptRecursesThroughCFunctionsDeeperThanADefaultThreadStack) {
    qtest::LogCapture capture;
    qtest::ChildResult r =
        InChild(R"(
        function SetupDisplay() SDL.SetVideoMode(64, 48, 16, 0) end
        local function deeper(n) if n > 0 then string.gsub("x", ".", function() deeper(n - 1) end) end end
        function PreampMain() deeper(40); Log("40 levels deep and back"); SDL.Delay(2) end
    )",
                [this, &capture] {
                    FreshDisplay();
                    StartLuaThread();
                    return capture.WaitFor("40 levels deep and back", qtest::kFaultPatience) ? 0 : 1;
                });
    ASSERT_TRUE(r.exited) << "killed by signal " << r.signal << "\n"
                          << r.output.substr(r.output.size() > 3000 ? r.output.size() - 3000 : 0);
    EXPECT_EQ(r.status, 0) << capture.Text();
}

// The screen and a picture of its size, for the scripts that draw.
const char* const kScreenAndPicture = R"(
        function SetupDisplay()
            screen = SDL.SetVideoMode(320, 240, 32, 0)
            picture = SDL.CreateRGBSurface(0, 320, 240, 32, 0xFF0000, 0xFF00, 0xFF, 0)
        end
    )";

// A fatal signal while the script draws: SDL is shut down only once the
// drawing has stopped, and the exit runs no static destructor under the
// Lua thread. The crash showed in about four runs of ten.
TEST_F(LuaThreadTest, AFatalSignalWhileTheScriptDrawsEndsWith187) {
    const std::string script = std::string(kScreenAndPicture) + R"(
        local n = 0
        function PreampMain()
            n = n + 1
            SDL.FillRect(picture, nil, n)
            for i = 1, 10 do SDL.BlitSurface(picture, nil, screen, nil) end
            SDL.Flip(screen)
            Log("frame " .. n)
        end
    )";
    std::mt19937 rng(8416);
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        qtest::LogCapture capture;
        const unsigned delayUs = rng() % 50000;
        qtest::ChildResult r = InChild(script, [&] {
            FreshDisplay();
            amp::SignalHandler handler;
            StartLuaThread();
            while (!capture.Contains("frame 3")) usleep(1000);
            usleep(delayUs);
            kill(getpid(), run % 2 ? SIGTERM : SIGINT);
            sleep(60);
            return 1;
        });
        ASSERT_TRUE(r.exited) << (r.signaled ? "killed by signal " + std::to_string(r.signal) : "hung")
                              << "\n"
                              << r.output.substr(r.output.size() > 3000 ? r.output.size() - 3000 : 0);
        EXPECT_EQ(r.status, 187) << r.output.substr(r.output.size() > 3000 ? r.output.size() - 3000 : 0);
        EXPECT_TRUE(capture.Contains("About to exit."));
    }
}

// The UPnP step of a running application, which may take up to 3 s: it
// gives a script that still draws time to draw after SDL_Quit, and waits for
// that (which a stopped thread never does) no longer than a moment.
class DrawingOutlastingStep final : public amp::EmergencyUpnpCleanUp {
public:
    explicit DrawingOutlastingStep(const qtest::LogCapture& capture) : capture(capture) {}
    void CleanUpUpnp() noexcept override {
        qtest::WaitUntil(
            [this] {
                const std::string text = capture.Text();
                const size_t quit = text.find("Stopping SDL before quitting...");
                return quit != std::string::npos && text.find("drew", quit) != std::string::npos;
            },
            std::chrono::milliseconds(300));
    }

private:
    const qtest::LogCapture& capture;
};

// A script call that draws longer than the Lua step waits, or never returns
// (until `until` holds): in each of 20 runs the thread stops at its next
// drawing call, before SDL is shut down under it. It drew on the freed screen
// in most runs.
void LuaThreadTest::ExpectTheDrawingStopsAtTheSignal(const char* until) {
    const char* const kScript = R"(
        local n = 0
        function PreampMain()
            local start = SDL.GetTicks()
            repeat
                n = n + 1
                SDL.FillRect(picture, nil, n)
                SDL.BlitSurface(picture, nil, screen, nil)
                SDL.Flip(screen)
                Log("drew " .. n)
            until %s
        end
    )";
    const std::vector<std::string> steps = {"Emergency shutdown backtrace:",
                                            "Stopping Lua thread before quitting...",
                                            "Stopping SDL before quitting...",
                                            "Cleaning up UpnpSubsystem before quitting...",
                                            "AmpSubsystemManager::SetStopFlag() called",
                                            "About to exit."};
    {
        char script[1024];
        std::snprintf(script, sizeof script, kScript, until);
        const std::string drawing = std::string(kScreenAndPicture) + script;
        for (int run = 0; run < 20; ++run) {
            SCOPED_TRACE(std::string("until ") + until + ", run " + std::to_string(run));
            qtest::LogCapture capture;
            qtest::ChildResult r = InChild(drawing, [&] {
                FreshDisplay();
                amp::SignalHandler handler;
                static DrawingOutlastingStep* step = nullptr;
                step = new DrawingOutlastingStep(capture);
                amp::ConnectEmergencyUpnpCleanUp(step);
                StartLuaThread();
                if (!capture.WaitFor("drew 3", qtest::kFaultPatience)) return 1;
                raise(SIGTERM);
                sleep(60);
                return 2;
            });
            const std::string tail = r.output.substr(r.output.size() > 3000 ? r.output.size() - 3000 : 0);
            ASSERT_TRUE(r.exited) << (r.signaled ? "killed by signal " + std::to_string(r.signal) : "hung")
                                  << "\n"
                                  << tail;
            ASSERT_EQ(r.status, 187) << tail;
            std::vector<std::string> logged;
            for (const std::string& text : capture.Texts())
                if (std::find(steps.begin(), steps.end(), text) != steps.end()) logged.push_back(text);
            EXPECT_EQ(logged, steps) << tail;
        }
    }
}

TEST_F(LuaThreadTest, ADrawingCallLongerThanTheWaitStopsAtItsNextDrawing) {
    ExpectTheDrawingStopsAtTheSignal("SDL.GetTicks() - start > 3000");
}

TEST_F(LuaThreadTest, ADrawingCallThatNeverReturnsStopsAtItsNextDrawing) {
    ExpectTheDrawingStopsAtTheSignal("false");
}

TEST_F(LuaThreadTest, TheProcessEndsNormallyWithTheThreadRunningOrEnded) {
    const std::string script = LoggingScript(20);
    qtest::ChildResult running = InChild(script, [&]() -> int {
        FreshDisplay();
        StartLuaThread();
        usleep(200 * 1000);
        std::exit(0);
    });
    ASSERT_TRUE(running.exited) << running.output;
    EXPECT_EQ(running.status, 0) << running.output;
    qtest::ChildResult ended = InChild(script, [&]() -> int {
        FreshDisplay();
        StartLuaThread();
        usleep(100 * 1000);
        StopLuaThread();
        AwaitLuaThreadEnd("the child");
        std::exit(0);
    });
    ASSERT_TRUE(ended.exited) << ended.output;
    EXPECT_EQ(ended.status, 0) << ended.output;
    // A script that never returns outlives the wait for its end: the process
    // ends while the thread still logs, and the logger stays for it.
    qtest::LogCapture capture;
    qtest::ChildResult looping =
        InChild("function PreampMain() while true do Log('looping') end end\n", [&]() -> int {
            FreshDisplay();
            StartLuaThread();
            while (!capture.Contains("looping")) usleep(1000);
            StopLuaThread();
            std::exit(0);
        });
    ASSERT_TRUE(looping.exited) << looping.output.substr(0, 3000);
    EXPECT_EQ(looping.status, 0) << looping.output.substr(0, 3000);
}

}  // namespace
