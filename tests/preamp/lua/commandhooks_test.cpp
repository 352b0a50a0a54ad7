// The command hooks of the Lua interface: the command table, the call under
// the UPnP, display and configuration locks, the Lua commands of the command
// model that reach them, and the small extras (test registration, timers).
#include "preamp/lua/commandhooks.h"

#include <gtest/gtest.h>
#include <lua.hpp>
#include <luabind/function.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/simpleconfig.h"
#include "preamp/commands/ampcommandqueue.h"
#include "preamp/commands/commandfactory.h"
#include "preamp/commands/luacommand.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/display/displaymanager.h"
#include "tests/preamp/lua/luarig.h"

namespace {

// Adds nothing to LuaRig; the tests use its Load, Global, ErrorOf, display and unit helpers.
class CommandHooksTest : public qtest::LuaRig {};

Common::SimpleConfig& MainConfig() { return *amp::AmpSubsystemManager::Instance()->config; }

// Turns AssertHeld's logic_error into false, so a Lua script can be given a plain boolean telling
// whether the configuration lock is held where it runs.
bool ConfigHeldHere() {
    try {
        MainConfig().AssertHeld();
        return true;
    } catch (const std::logic_error&) {
        return false;
    }
}

TEST_F(CommandHooksTest, TheTableKeepsTheNewestNamePerCommand) {
    EXPECT_EQ(LookupFunc(amp::PREV), "UNKNOWN");
    qtest::LogCapture capture;
    // The first binding of a command returns true and a rebinding returns false; both log their
    // own name.
    EXPECT_TRUE(CommandSetFunc(amp::PREV, "OnPrev"));
    EXPECT_FALSE(CommandSetFunc(amp::PREV, "OnPrevAgain"));
    EXPECT_EQ(LookupFunc(amp::PREV), "OnPrevAgain");
    EXPECT_EQ(capture.Count("Adding new lua command function for OnPrev"), 1u);
    EXPECT_EQ(capture.Count("Adding new lua command function for OnPrevAgain"), 1u);
    // Called with no arguments, ButtonSetCommand returns false.
    EXPECT_FALSE(ButtonSetCommand());
}

TEST_F(CommandHooksTest, CallCommandRunsTheScriptUnderItsLocks) {
    auto runner = Load(R"(
        CommandSetFunc(44, "OnL2")
        upnpKind = type(GetUpnp())
        function OnL2() heldDuringCall = ConfigHeld(); calls = (calls or 0) + 1 end
    )",
                       true);
    // Bound after the script ran but before OnL2 is called; Lua resolves ConfigHeld as a global at
    // call time, so OnL2 finds it.
    luabind::module(runner->get_state())[luabind::def("ConfigHeld", &ConfigHeldHere)];
    EXPECT_EQ(LookupFunc(amp::L2), "OnL2");
    EXPECT_EQ(Global(*runner, "upnpKind"), "nil");  // no UPnP subsystem in this rig

    qtest::LogCapture capture;
    EXPECT_TRUE(CallCommand("OnL2"));
    EXPECT_EQ(Global(*runner, "heldDuringCall"), "true");
    // The configuration lock is held only for the length of the call.
    EXPECT_FALSE(ConfigHeldHere());
    EXPECT_EQ(capture.Count("CallCommand: no UPnP subsystem to lock"), 1u);

    EXPECT_FALSE(CallCommand("Absent"));
    EXPECT_TRUE(capture.Contains("Couldn't find global function 'Absent' in lua environment: " + scriptPath));
    // A failed lookup also leaves the lock released.
    EXPECT_FALSE(ConfigHeldHere());
    // The display lock is free for another thread again.
    bool taken = false;
    // If either call had left the display lock taken, this thread would wait in Lock and join
    // would not return.
    std::thread other([&] {
        display().Lock();
        taken = true;
        display().Unlock();
    });
    other.join();
    EXPECT_TRUE(taken);
    EXPECT_NE(ErrorOf(*runner, "ReleaseUpnp(nil)"), "");
}

TEST_F(CommandHooksTest, WithoutACommandRunnerCallCommandRefuses) {
    // A runner that had the interface forgets it when it goes.
    Load("function F() end", true).reset();
    qtest::LogCapture capture;
    EXPECT_FALSE(CallCommand("F"));
    EXPECT_EQ(capture.Count("CallCommand: no Lua runner has the command interface; F not called"), 1u);
    // A runner without the interface never becomes the command runner.
    auto plain = Load("function F() end");
    // Loaded without the second argument, this runner cannot receive the call.
    EXPECT_FALSE(CallCommand("F"));
}

TEST_F(CommandHooksTest, BothInterfacesInOneStateOfferTheSameNames) {
    auto runner =
        Load("kinds = type(Display) .. type(GetConfigLock) .. type(CommandSetFunc) .. type(GetUpnp)", true);
    // One state loaded with the command interface sees the Display table and the lock, command and
    // UPnP functions together.
    EXPECT_EQ(Global(*runner, "kinds"), "tablefunctionfunctionfunction");
}

TEST_F(CommandHooksTest, LuaCommandsCallTheRegisteredFunctionOrSayThereIsNone) {
    amp::ConnectLuaCommands();
    auto runner = Load("function OnR1() ran = true end", true);
    CommandSetFunc(amp::R1, "OnR1");
    qtest::LogCapture capture;
    // R1 is bound to OnR1 above; R3 has no binding, so its Execute only logs.
    amp::LuaCommand(amp::R1).Execute();
    EXPECT_EQ(Global(*runner, "ran"), "true");
    amp::LuaCommand(amp::R3).Execute();
    EXPECT_EQ(capture.Count("Couldn't lookup Lua function for command R3, has it been registered?"), 1u);

    amp::CommandFactory factory;
    // LUA_COMMAND itself is refused with a null command and a log line.
    EXPECT_EQ(factory.MakeLua(amp::LUA_COMMAND), nullptr);
    EXPECT_EQ(capture.Count("MakeLua given LUA_COMMAND??"), 1u);
    EXPECT_FALSE(factory.MakeAndEnqueueLua(amp::R1));  // no command queue in the running firmware
    EXPECT_EQ(capture.Count("MakeAndEnqueueLua: the subsystem manager holds no command queue"), 1u);
}

TEST_F(CommandHooksTest, AQueuedLuaCommandRunsOnTheQueueThread) {
    amp::ConnectLuaCommands();
    auto runner = Load("function OnR2() ran = (ran or 0) + 1 end", true);
    CommandSetFunc(amp::R2, "OnR2");
    amp::AmpSubsystemManager* manager = amp::AmpSubsystemManager::Instance();
    // The manager is a process-wide instance: the test installs a queue of its own and resets it
    // afterwards, so later tests again see none.
    manager->commandQueue.reset(new amp::AmpCommandQueue());
    manager->commandQueue->StartRunning();
    amp::CommandFactory factory;
    EXPECT_TRUE(factory.MakeAndEnqueueLua(amp::R2));
    // Block comes before the count is read; the test expects exactly one run by then.
    factory.Block();
    manager->commandQueue.reset();
    EXPECT_EQ(Global(*runner, "ran"), "1");
}

TEST_F(CommandHooksTest, TestInterfaceMakesConfigurationsInLua) {
    // A bare state, apart from the rig's runner, holding only the standard libraries and the test
    // interface.
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    RegisterTestInterface(L);
    const std::string file = "/writeable/lua-made";  // a unit path, under the rig's root
    const std::string script = "local c = SimpleConfig('" + file +
                               "', '')\n"
                               "assert(c:Set('Key', 'Value'))\n"
                               "assert(c:Save('', false))\n"
                               "local d = SimpleConfig('" +
                               file +
                               "', '')\n"
                               "assert(d:Load('', false))\n"
                               "return d:Get('key', 'none') .. ' ' .. d:GetFileName()";
    ASSERT_EQ(luaL_dostring(L, script.c_str()), 0) << lua_tostring(L, -1);
    // Set stored "Key Value" as "key value": the saved file and the reloaded Get('key') both show
    // lower case, and GetFileName gives back the unit path.
    EXPECT_EQ(std::string(lua_tostring(L, -1)), "value " + file);
    EXPECT_EQ(qtest::ReadFile(unit->Path(file)), "key value\n");
    lua_close(L);
}

TEST_F(CommandHooksTest, ResetTimersStartsTheCommandTimer) {
    EXPECT_FALSE(display().GetCommandTimer().running);
    // Only the command timer starts; the brightness timer stays stopped.
    ResetTimers();
    EXPECT_TRUE(display().GetCommandTimer().running);
    EXPECT_FALSE(display().GetBrightnessTimer().running);
}

}  // namespace
