#include "preamp/lua/luathread.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/logger/log.h"
#include "common/logger/logsources.h"
#include "common/scopedlock.h"
#include "common/thread.h"
#include "common/threadfailure.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/core/emergencyshutdown.h"
#include "preamp/core/managedinstance.h"
#include "preamp/display/displaymanager.h"
#include "preamp/lua/luainterface.h"
#include "preamp/lua/luarunner.h"

// The Lua thread's lines carry the Python module's file name, under which log
// readers look for them; the code sits apart to keep the module's file small.
QLOG_SOURCE(qx::logger::sources::kPythonInterface);

namespace {

constexpr const char* kScript = "lua/preamp.lua";

// True while the thread keeps calling PreampMain; written by Python threads
// and the emergency shutdown, read by the Lua thread.
std::atomic<bool> luaRunning(false);

// Set by the emergency shutdown's step: the thread draws no more once its
// current script call returns, for SDL is about to be shut down under it.
std::atomic<bool> processEnding(false);
// True while the Lua thread may still call the script or SDL.
std::atomic<bool> drawing(false);
// The running Lua thread, as it knows itself from its first step on.
std::atomic<pthread_t> drawingThread{};
// How long the emergency step waits for the script's current call to
// return, within the shutdown's 5 s (the UPnP step may take 3 s).
constexpr long kDrawingStopWaitMs = 1000;

std::mutex startMutex;  // one StartLuaThread at a time
std::mutex endMutex;
std::condition_variable endSignal;
bool threadEnded = true;  // guarded by endMutex
// The thread started last. It is joined once it has ended; one still
// running when the process ends is detached with its handle.
Common::StartedThread luaThread;  // guarded by endMutex

[[noreturn]] void Refuse(const std::string& text) {
    QLOG_ERROR << text;
    throw std::runtime_error(text);
}

// Caller holds endMutex through `lock`.
void WaitForEnd(std::unique_lock<std::mutex>& lock, const char* caller) {
    if (threadEnded) return;
    if (luaRunning) Refuse(std::string(caller) + ": the Lua thread is running (StopLuaThread first)");
    if (!endSignal.wait_for(lock, kLuaThreadEndWait, [] { return threadEnded; }))
        Refuse(std::string(caller) + ": the Lua thread did not end within " +
               std::to_string(kLuaThreadEndWait.count()) + " ms");
}

// Once the process is ending, the thread touches neither the script nor SDL
// again: it waits here for the end, its state and surfaces left as they are.
void StopDrawingIfEnding() {
    if (!processEnding) return;
    drawing = false;
    for (;;) pause();
}

// The thread's work; its lines name it. After a failed call it gives back
// what the script left locked.
void LuaThreadFunc() {
    std::unique_ptr<LuaRunner> runner(new LuaRunner(kScript, true, false));
    if (!runner->call("SetupDisplay")) {
        QLOG_ERROR << "Problem calling lua SetupDisplay!";
        amp::ReleaseScriptLocks("the failed call of SetupDisplay");
    }
    StopDrawingIfEnding();
    {
        amp::ManagedInstanceLock<amp::DisplayManager> lock;
        amp::ManagedInstance(static_cast<amp::DisplayManager*>(nullptr))->Init();
    }
    if (!runner->call("PreampSetup")) {
        QLOG_ERROR << "Problem calling lua PreampSetup!";
        amp::ReleaseScriptLocks("the failed call of PreampSetup");
    }
    while (luaRunning) {
        if (!runner->call("PreampMain")) {
            QLOG_ERROR << "Problem calling lua PreampMain!";
            amp::ReleaseScriptLocks("the failed call of PreampMain");
        }
    }
    StopDrawingIfEnding();
    runner.reset();
    amp::ReleaseScriptLocks("the end of the Lua thread");
    // The surfaces the script designated went with its state.
    if (amp::DisplayManager* display = amp::AmpSubsystemManager::Instance()->displayManager.get()) {
        Common::ScopedLock lock(*display);
        display->SetDisplayPointers(nullptr, nullptr);
    }
}

void LuaThreadMain() {
    drawingThread = pthread_self();
    try {
        LuaThreadFunc();
    } catch (...) {
        Common::ReportThreadFailure("LuaThread");
        amp::AmpSubsystemManager::EmergencyShutdown();
    }
    drawing = false;
    std::lock_guard<std::mutex> lock(endMutex);
    threadEnded = true;
    endSignal.notify_all();
}

// Runs inside a signal handler: no lock, only atomics and nanosleep. The
// thread that faulted may be the Lua thread itself, which waits for nothing.
class LuaStop final : public amp::EmergencyLuaStop {
public:
    void StopLua() noexcept override {
        processEnding = true;
        StopLuaThread();
        if (drawing && pthread_equal(drawingThread.load(), pthread_self())) return;
        const struct timespec tick = {0, 10 * 1000 * 1000};
        for (long waited = 0; drawing && waited < kDrawingStopWaitMs; waited += 10) nanosleep(&tick, nullptr);
    }
};

LuaStop emergencyLuaStop;

// The emergency shutdown stops the Lua thread whatever else exists, so the
// step is connected as soon as the library is loaded.
[[maybe_unused]] const bool luaStopConnected = (amp::ConnectEmergencyLuaStop(&emergencyLuaStop), true);

}  // namespace

void StartLuaThread() {
    std::lock_guard<std::mutex> starting(startMutex);
    amp::AmpSubsystemManager* manager = amp::AmpSubsystemManager::instance;
    if (manager == nullptr || !manager->displayManager)
        Refuse("StartLuaThread: there is no display manager (CreateSubsystems first)");
    std::unique_lock<std::mutex> lock(endMutex);
    WaitForEnd(lock, "StartLuaThread");
    if (luaThread.joinable()) luaThread.join();  // it has ended
    luaRunning = true;
    threadEnded = false;
    drawing = true;
    try {
        luaThread = Common::StartThread(Common::stack::kLua, LuaThreadMain);
    } catch (...) {
        threadEnded = true;
        drawing = false;
        throw;
    }
}

void StopLuaThread() {
    QLOG_INFO << "Stopping Lua thread...";
    luaRunning = false;
    QLOG_INFO << "Lua thread stopped";
}

void AwaitLuaThreadEnd(const char* caller) {
    std::unique_lock<std::mutex> lock(endMutex);
    WaitForEnd(lock, caller);
}
