#include "preamp/lua/luathread.h"

#include <pthread.h>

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
#include "preamp/lua/drawinggate.h"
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

// The running Lua thread, as it knows itself from its first step on until
// its end.
std::atomic<pthread_t> luaThreadId{};
std::atomic<bool> luaThreadLive(false);
// How long the emergency step waits for a drawing call under way to return
// (the thread stops at its next one), within the shutdown's 5 s (the UPnP
// step may take 3 s).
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

// The thread's work; its lines name it. After a failed call it gives back
// what the script left locked. Once the process is ending it stops at its
// next drawing, in the script's calls or its own (drawinggate.h).
void LuaThreadFunc() {
    std::unique_ptr<LuaRunner> runner(new LuaRunner(kScript, true, false));
    amp::drawing::ForgetOpenPassages();
    const bool setUp = runner->call("SetupDisplay");
    amp::drawing::ForgetOpenPassages();
    if (!setUp) {
        QLOG_ERROR << "Problem calling lua SetupDisplay!";
        amp::ReleaseScriptLocks("the failed call of SetupDisplay");
    }
    {
        amp::ManagedInstanceLock<amp::DisplayManager> lock;
        // After the lock, which may be waited for longer than the shutdown waits.
        amp::drawing::Passage passage;
        amp::ManagedInstance(static_cast<amp::DisplayManager*>(nullptr))->Init();
    }
    const bool prepared = runner->call("PreampSetup");
    amp::drawing::ForgetOpenPassages();
    if (!prepared) {
        QLOG_ERROR << "Problem calling lua PreampSetup!";
        amp::ReleaseScriptLocks("the failed call of PreampSetup");
    }
    while (luaRunning) {
        const bool called = runner->call("PreampMain");
        amp::drawing::ForgetOpenPassages();
        if (!called) {
            QLOG_ERROR << "Problem calling lua PreampMain!";
            amp::ReleaseScriptLocks("the failed call of PreampMain");
        }
    }
    // Closing the script's state frees its surfaces.
    amp::drawing::Passage passage;
    runner.reset();
    amp::ReleaseScriptLocks("the end of the Lua thread");
    // The surfaces the script designated went with its state.
    if (amp::DisplayManager* display = amp::AmpSubsystemManager::Instance()->displayManager.get()) {
        Common::ScopedLock lock(*display);
        display->SetDisplayPointers(nullptr, nullptr);
    }
}

void LuaThreadMain() {
    luaThreadId = pthread_self();
    luaThreadLive = true;
    try {
        LuaThreadFunc();
    } catch (...) {
        Common::ReportThreadFailure("LuaThread");
        amp::AmpSubsystemManager::EmergencyShutdown();
    }
    luaThreadLive = false;
    std::lock_guard<std::mutex> lock(endMutex);
    threadEnded = true;
    endSignal.notify_all();
}

// Runs inside a signal handler: no lock, only atomics and sleeps. The
// thread that faulted may be the Lua thread itself, inside a drawing call:
// it waits for nothing.
class LuaStop final : public amp::EmergencyLuaStop {
public:
    void StopLua() noexcept override {
        StopLuaThread();
        amp::drawing::CloseGate();
        if (luaThreadLive && pthread_equal(luaThreadId.load(), pthread_self())) return;
        amp::drawing::AwaitNoneInside(kDrawingStopWaitMs);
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
    try {
        luaThread = Common::StartThread(Common::stack::kLua, LuaThreadMain);
    } catch (...) {
        threadEnded = true;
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
