// Fixture of the Lua interface tests: display-enabled runners on the
// subsystem manager's objects. The settings rig's unit root (simulated PRU,
// main configuration, PRU interface, settings model), a video mode on SDL's
// dummy driver, the display manager rig's skin, and an initialised display
// manager in the manager's member. Every line logged is captured.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/simpleconfig.h"
#include "preamp/lua/luarunner.h"
#include "tests/preamp/control/settingsrig.h"
#include "tests/support/logcapture.h"

namespace amp {
class DisplayManager;
}

namespace qtest {

class LuaRig : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes `script` and builds a display-enabled runner on it (with the
    // command interface when `commands` is set).
    std::unique_ptr<LuaRunner> Load(const std::string& script, bool commands = false);
    // Runs `name` and expects it to succeed; on failure the log since the
    // call explains why.
    void ExpectPasses(LuaRunner& runner, const char* name);
    // A global of the runner's state as text: "nil", "true"/"false", or tostring's.
    static std::string Global(LuaRunner& runner, const char* name);
    // The error message a failed protected call of `code` raised, "" when it
    // did not fail (run with pcall inside the script's state).
    static std::string ErrorOf(LuaRunner& runner, const std::string& code);

    amp::DisplayManager& display();

    std::unique_ptr<SettingsRig> unit;
    PreampSetting* settings = nullptr;
    std::string scriptPath;
    Common::SimpleConfig skinConfig{"skinconfig", ""};
    std::unique_ptr<LogCapture> log;
};

}  // namespace qtest
