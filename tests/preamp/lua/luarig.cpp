/*
 * Builds the world each Lua test runs in and reads results back from a script. SetUp creates the
 * log capture, a settings rig whose configuration starts at master volume -300, an SDL video
 * surface and a test skin, and puts a DisplayManager for that skin into the subsystem manager;
 * TearDown removes them again. Load writes the script to a file and opens a runner on it; Global
 * and ErrorOf query that runner's Lua state.
 */
#include "tests/preamp/lua/luarig.h"

#include <lua.hpp>

#include "common/scopedlock.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/display/displaymanager.h"
#include "preamp/lua/commandhooks.h"
#include "tests/preamp/display/managerrig.h"

namespace qtest {

namespace {

amp::AmpSubsystemManager* Manager() { return amp::AmpSubsystemManager::Instance(); }

}  // namespace

void LuaRig::SetUp() {
    log = std::make_unique<LogCapture>();
    unit = std::make_unique<SettingsRig>("master_volume -300\n");
    settings = &unit->Make();
    scriptPath = unit->root / "script.lua";
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    ASSERT_NE(SDL_SetVideoMode(64, 48, 16, SDL_SWSURFACE), nullptr) << SDL_GetError();
    ASSERT_NO_FATAL_FAILURE(WriteTestSkin(unit->root / "skins/8416/", skinConfig));
    Manager()->displayManager.reset(new amp::DisplayManager(unit->root / "skins/8416/", skinConfig,
                                                                *Manager()->config));
    Common::ScopedLock lock(display());
    display().Init();
}

void LuaRig::TearDown() {
    // The display manager is dropped before the settings rig and SDL it was built on.
    Manager()->displayManager.reset();
    unit.reset();
    SDL_Quit();
}

amp::DisplayManager& LuaRig::display() { return *Manager()->displayManager; }

std::unique_ptr<LuaRunner> LuaRig::Load(const std::string& script, bool commands) {
    WriteFile(scriptPath, script);
    if (commands) amp::ConnectLuaCommands();
    return std::make_unique<LuaRunner>(scriptPath, true, commands);
}

void LuaRig::ExpectPasses(LuaRunner& runner, const char* name) {
    LogCapture since;
    EXPECT_TRUE(runner.call(name)) << since.Text();
}

std::string LuaRig::Global(LuaRunner& runner, const char* name) {
    lua_State* L = runner.get_state();
    lua_getglobal(L, name);
    std::string value;
    if (lua_isnil(L, -1)) {
        value = "nil";
    } else if (lua_isboolean(L, -1)) {
        value = lua_toboolean(L, -1) ? "true" : "false";
    } else {
        // Other values go through Lua's tostring, so tables and userdata also yield text instead
        // of the NULL lua_tostring would give.
        lua_getglobal(L, "tostring");
        lua_insert(L, -2);
        lua_call(L, 1, 1);
        value = lua_tostring(L, -1);
    }
    lua_pop(L, 1);
    return value;
}

std::string LuaRig::ErrorOf(LuaRunner& runner, const std::string& code) {
    lua_State* L = runner.get_state();
    if (luaL_loadstring(L, code.c_str()) != 0) {
        std::string error = lua_tostring(L, -1);
        lua_pop(L, 1);
        // The prefix keeps a compile error from ever reading as success, which is the empty
        // string.
        return "does not compile: " + error;
    }
    if (lua_pcall(L, 0, 0, 0) == 0) return "";
    const char* error = lua_tostring(L, -1);
    std::string text = error != nullptr ? error : "(no text)";
    lua_pop(L, 1);
    return text;
}

}  // namespace qtest
