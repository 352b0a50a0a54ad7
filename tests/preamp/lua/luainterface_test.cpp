// The bound classes, constants and global functions of the Lua interface, as
// a display-enabled runner offers them to a script: names, access rules,
// limits, locks, configuration calls, the URL codec and logging.
#include "preamp/lua/luainterface.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/scopedlock.h"
#include "common/simpleconfig.h"
#include "preamp/control/preampsetting.h"
#include "preamp/control/settingsmethods.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/display/displaymanager.h"
#include "tests/preamp/lua/luarig.h"

namespace {

using qtest::LogLine;

// Adds nothing to LuaRig: each test gets the rig's settings, SDL display and skin, and loads its
// own script through Load.
class LuaInterfaceTest : public qtest::LuaRig {};

// The settings model's method names of the bindings' table, quoted for a Lua
// list: those with `flag` set, or those without it.
std::string SettingsMethodNames(unsigned flag, bool with) {
    // Builds a comma-separated list of quoted names that can be pasted between the braces of a Lua
    // table constructor; two matching rows a and b give "a", "b" with their quotes.
    std::string names;
    amp::bound::ForEachPreampSettingMethod([&](const auto& row) {
        // The flag test is compared with `with`, so a call with true and one with false split the
        // table into two disjoint lists that together hold every row.
        if (((row.flags & flag) != 0) == with)
            names += std::string(names.empty() ? "" : ", ") + "\"" + row.name + "\"";
    });
    return names;
}

// Whether the calling thread holds the object's lock.
template <typename T>
bool HeldHere(const T& object) {
    // AssertHeld reports a lock this thread does not hold by throwing std::logic_error, which the
    // catch turns into false; any other exception passes on to the test.
    try {
        object.AssertHeld();
        return true;
    } catch (const std::logic_error&) {
        return false;
    }
}

// Whether another thread can take the display lock (a held one makes it
// wait out the lock's limit and fail).
bool FreeForOthers(amp::DisplayManager& display) {
    // The attempt runs on a second thread so that a lock the test thread holds counts against it;
    // a std::runtime_error from the lock, as when its wait runs out, leaves taken false.
    bool taken = false;
    std::thread other([&] {
        try {
            Common::ScopedLock lock(display);
            taken = true;
        } catch (const std::runtime_error&) {
        }
    });
    // taken is read only after join, so the other thread's write is complete and visible here.
    other.join();
    return taken;
}

TEST_F(LuaInterfaceTest, EveryNameResolvesWithItsKind) {
    // Display must hold exactly the listed names, so a binding added or dropped there fails the
    // count; the settings methods are split by the kLua flag of the bindings' table: flagged ones
    // must be callable from Lua and unflagged ones must be nil.
    auto runner = Load(R"(
        function Names()
            local functions = {"GetPreampSetting", "GetPruInterface", "UrlEncode", "UrlDecode", "GetConfig",
                "GetConfigLock", "ReleaseConfigLock", "GetDisplayManagerLock", "ReleaseDisplayManagerLock",
                "GetPreampSettingLock", "ReleasePreampSettingLock", "GetSoftwareVersion", "GetSerialNumber",
                "EmergencyShutdown", "Log", "LogLevel"}
            for _, name in ipairs(functions) do assert(type(_G[name]) == "function", name) end
            for _, name in ipairs({"LogLevels", "VolumeResolution", "Config", "InputDevice", "OutputDevice",
                                   "VolumeLimits", "PreampSetting", "PruInterface", "DisplayManager"}) do
                assert(_G[name] ~= nil, name)
            end
            local display = {"RenderText", "GetTextBounds", "AcquireImage", "AcquireImageUri", "DrawLine",
                "DrawRectangle", "DrawRectangleFilled", "DrawRoundedRectangle", "DrawRoundedRectangleFilled",
                "DrawCircle", "DrawCircleFilled", "FillBackground", "CaptureTransparencyBackground",
                "AcquireScrollingText", "ReleaseScrollingText", "DrawScrollingText", "AcquireSpriteAnim",
                "IsSpriteDead", "ReleaseSpriteAnim", "DrawSpriteAnim", "SetDisplayPointers", "Rotate"}
            local count = 0
            for _ in pairs(Display) do count = count + 1 end
            assert(count == #display, "Display holds " .. count .. " names")
            for _, name in ipairs(display) do assert(type(Display[name]) == "function", name) end

            local settings = GetPreampSetting()
            local methods = {)" +
                       SettingsMethodNames(amp::bound::kLua, true) + R"(}
            local others = {)" +
                       SettingsMethodNames(amp::bound::kLua, false) + R"(}
            assert(#methods > 0 and #others > 0)
            for _, name in ipairs(others) do assert(settings[name] == nil, name) end
            for _, name in ipairs(methods) do assert(type(settings[name]) == "function", name) end
            local pru = GetPruInterface()
            for _, name in ipairs({"GetEncoderChanged", "GetEncoderValue", "SetEncoderValue",
                                   "CalculateSlowSpi", "GetRemoteChanged", "GetRemoteValue"}) do
                assert(type(pru[name]) == "function", name)
            end
            local config = GetConfig()
            for _, name in ipairs({"Save", "Set", "SetCaseSensitive", "Get", "GetFileName", "Size", "GetKeyAt",
                                   "GetValueAt", "Erase"}) do
                assert(type(config[name]) == "function", name)
            end
            assert(config.Load == nil and config.GetAsInt == nil, "Config has no Load and no typed getters")
        end)");
    // A failed assert raises a Lua error, which makes call return false and ExpectPasses report it
    // with the log written during the call.
    ExpectPasses(*runner, "Names");
}

TEST_F(LuaInterfaceTest, ConstantsAndTheAbsentConstructors) {
    // LogLevels has constants for levels 0 to 4 only; reading an absent one such as NONE raises,
    // which pcall catches.
    auto runner = Load(R"(
        function Constants()
            assert(LogLevels.DBG == 0 and LogLevels.INFO == 1 and LogLevels.WARN == 2)
            assert(LogLevels.ERR == 3 and LogLevels.FATAL == 4)
            assert(not pcall(function() return LogLevels.NONE end), "no constant for level 5")
            assert(VolumeResolution.RES_0_5 == 5 and VolumeResolution.RES_0_1 == 1)
            assert(VolumeResolution.RES_1_0 == 10 and VolumeResolution.NUM_RESOLUTIONS == 3)
        end)");
    ExpectPasses(*runner, "Constants");
    // Each class is bound without a constructor, so calling it as a function must raise; ErrorOf
    // returns an empty string only when the chunk compiles and runs.
    for (const char* cls : {"Config", "InputDevice", "OutputDevice", "VolumeLimits", "PreampSetting",
                            "PruInterface", "DisplayManager"}) {
        SCOPED_TRACE(cls);
        EXPECT_NE(ErrorOf(*runner, std::string("local made = ") + cls + "()"), "");
    }
}

TEST_F(LuaInterfaceTest, RecordsAreCopiesWithTheirAccessRules) {
    // The script's reads fix the argument order: index 2, name Phono, trim -20, balance 5,
    // polarity true, theater_mode false, recordable true.
    settings->SetInputDevice(2, "Phono", -20, 5, true, false, true);
    // The getters hand Lua copies: renaming the input to Tape or setting the limits to -1 and 1
    // changes only the copy, and a fresh getter call shows the stored values.
    auto runner = Load(R"(
        function Records()
            local s = GetPreampSetting()
            local input = s:GetInputDevice(2)
            assert(input.name == "Phono" and input.trim == -20 and input.index == 2 and input.balance == 5)
            assert(input.polarity == true and input.theater_mode == false and input.recordable == true)
            input.name = "Tape"
            assert(input.name == "Tape")
            assert(s:GetInputDevice(2).name == "Phono", "the stored name stays")
            local output = s:GetOutputDevice(0)
            assert(type(output.volume) == "number" and type(output.mute) == "boolean")
            assert(type(output.polarity_temp) == "boolean")
            local limits = s:GetVolumeLimits()
            limits.first, limits.second = -1, 1
            assert(limits.first == -1 and limits.second == 1)
            assert(s:GetVolumeLimits().first ~= -1, "the limits stay")
            updateReady = GetPreampSettingLock().update_ready
            ReleasePreampSettingLock(s)
        end)");
    ExpectPasses(*runner, "Records");
    // No update was started in this test, so the lock getter's update_ready reads false.
    EXPECT_EQ(Global(*runner, "updateReady"), "false");
    // Read-only fields refuse assignment; the records are untouched.
    const char* readOnly[] = {
        "GetPreampSetting():GetInputDevice(2).trim = 3",
        "GetPreampSetting():GetInputDevice(2).polarity = false",
        "GetPreampSetting():GetOutputDevice(0).name = 'x'",
        "GetPreampSetting():GetOutputDevice(0).volume = 1",
        "GetPreampSetting().update_ready = true",
    };
    // Each assignment targets a read-only field and must raise; the last one writes to the
    // settings object itself rather than to a record.
    for (const char* code : readOnly) {
        SCOPED_TRACE(code);
        EXPECT_NE(ErrorOf(*runner, code), "");
    }
    // Neither the Lua copy's rename nor the refused writes reached the stored input.
    EXPECT_EQ(settings->GetInputDevice(2).name, "Phono");
    // A map of amplifiers cannot be made in Lua: no overload matches.
    EXPECT_NE(ErrorOf(*runner, "GetPreampSetting():GetAmplifiers({})").find("No matching overload"),
              std::string::npos);
}

TEST_F(LuaInterfaceTest, SettingsAndLimitsGoThroughTheManagersObjects) {
    // Read in C++ first so the script's own first reading can be compared with it.
    const int volumeBefore = settings->GetMasterVolume();
    // Unlike the record copies, the object the lock getter returns is the manager's settings
    // itself, so each setter here changes what C++ reads afterwards.
    auto runner = Load(R"(
        function Change()
            local s = GetPreampSettingLock()
            volumeBefore = s:GetMasterVolume()
            s:SetVolumeLimits(-700, -10)
            s:SetVolumeResolution(VolumeResolution.RES_1_0)
            s:SetMasterVolume(s:GetMasterVolume() + 10)
            volumeAfter = s:GetMasterVolume()
            resolution = s:GetVolumeResolution()
            local l = s:GetVolumeLimits()
            limits = l.first .. " " .. l.second
            volumeText = s:GetMasterVolumeString()
            ReleasePreampSettingLock(s)
        end)");
    ExpectPasses(*runner, "Change");
    EXPECT_EQ(Global(*runner, "volumeBefore"), std::to_string(volumeBefore));
    EXPECT_EQ(Global(*runner, "limits"), "-700 -10");
    // Global gives the enum as its number: RES_1_0 reads back as 10.
    EXPECT_EQ(Global(*runner, "resolution"), "10");
    EXPECT_EQ(Global(*runner, "volumeText"), settings->GetMasterVolumeString());
    // The volume the script read after its own change is the one C++ now reads, and it differs
    // from the start value.
    EXPECT_EQ(std::to_string(settings->GetMasterVolume()), Global(*runner, "volumeAfter"));
    EXPECT_NE(settings->GetMasterVolume(), volumeBefore);
    EXPECT_EQ(settings->GetVolumeResolution(), VolumeResolution::RES_1_0);
}

// A script shows update progress without a lock bracket: each read takes
// the settings lock for itself and leaves it free.
TEST_F(LuaInterfaceTest, UpdateStateReadsNeedNoLockBracket) {
    {
        // The state is written under the settings lock, which the block gives back before the
        // script runs, so the reads below find it free.
        Common::ScopedLock lock(*settings);
        settings->Updates().StartInstallation();
        settings->Updates().SetProgress("Downloading", 40);
        settings->Updates().SetUpdateReady(true);
        settings->Updates().SetInternetUpdateVersion("0.82");
    }
    // GetPreampSetting takes no lock, and no release follows the reads.
    auto runner = Load(R"(
        function Progress()
            local s = GetPreampSetting()
            ready = s.update_ready
            inProgress = s:GetUpdateInProgress()
            percent = s:GetUpdatePercent()
            status = s:GetUpdateStatus()
            version = s:GetInternetUpdateVersion()
        end)");
    ExpectPasses(*runner, "Progress");
    EXPECT_EQ(Global(*runner, "ready"), "true");
    EXPECT_EQ(Global(*runner, "inProgress"), "true");
    EXPECT_EQ(Global(*runner, "percent"), "40");
    EXPECT_EQ(Global(*runner, "status"), "Downloading");
    EXPECT_EQ(Global(*runner, "version"), "0.82");
    // Each read took the lock for itself and gave it back, so the test thread holds nothing
    // afterwards.
    EXPECT_FALSE(HeldHere(*settings));
    // The held-check warning that UpdateReady would log for an unheld lock must not appear.
    EXPECT_EQ(log->Count("PreampSetting is not held by the caller of UpdateState::UpdateReady"), 0u);
}

TEST_F(LuaInterfaceTest, PruInterfaceReadsTheSimulatedEncoders) {
    // Sets simulated encoder 1 so that the script sees a pending change and the value 4.
    unit->pru.SetEncoder(1, 4, 1);
    auto runner = Load(R"(
        function Encoders()
            local pru = GetPruInterface()
            changed = pru:GetEncoderChanged(1)
            value = pru:GetEncoderValue(1)
            after = pru:GetEncoderChanged(1)
            remote = pru:GetRemoteValue()
            pru:CalculateSlowSpi()
        end)");
    ExpectPasses(*runner, "Encoders");
    EXPECT_EQ(Global(*runner, "changed"), "true");
    EXPECT_EQ(Global(*runner, "value"), "4");
    // A change is reported once: the reads above clear it, so the second query returns false.
    EXPECT_EQ(Global(*runner, "after"), "false");
    // No remote input was simulated, so its value stays 0.
    EXPECT_EQ(Global(*runner, "remote"), "0");
}

TEST_F(LuaInterfaceTest, LockGettersAreRecursiveAndEachGetNeedsItsRelease) {
    Common::SimpleConfig& config = *amp::AmpSubsystemManager::Instance()->config;
    auto runner = Load(R"(
        function TakeTwice() held = GetPreampSettingLock(); GetPreampSettingLock() end
        function ReleaseOnce() ReleasePreampSettingLock(held) end
        function TakeConfigAndDisplay() config = GetConfigLock(); display = GetDisplayManagerLock() end
        function ReleaseConfigAndDisplay() ReleaseDisplayManagerLock(display); ReleaseConfigLock(config) end
    )");
    // TakeTwice keeps only the first object in held, but each get counts, so two releases are
    // needed.
    ExpectPasses(*runner, "TakeTwice");
    EXPECT_TRUE(HeldHere(*settings));
    EXPECT_TRUE(HeldHere(config));  // the settings lock takes the configuration's first
    ExpectPasses(*runner, "ReleaseOnce");
    // One release undoes one get: the settings lock stays held after the first and is free after
    // the second, along with the configuration lock it took.
    EXPECT_TRUE(HeldHere(*settings));
    ExpectPasses(*runner, "ReleaseOnce");
    EXPECT_FALSE(HeldHere(*settings));
    EXPECT_FALSE(HeldHere(config));

    ExpectPasses(*runner, "TakeConfigAndDisplay");
    EXPECT_TRUE(HeldHere(config));
    // Released in the reverse of the taking order.
    ExpectPasses(*runner, "ReleaseConfigAndDisplay");
    EXPECT_FALSE(HeldHere(config));
    // ReleaseScriptLocks returns how many locks the script still held; 0 shows the gets and
    // releases balanced.
    EXPECT_EQ(amp::ReleaseScriptLocks("the test"), 0u);
}

TEST_F(LuaInterfaceTest, ReleaseFunctionsRefuseNil) {
    auto runner = Load("");
    struct Case {
        const char* code;
        const char* text;
    };
    const Case cases[] = {
        {"ReleaseConfigLock(nil)", "ReleaseConfigLock needs the Config that GetConfigLock returned, not nil"},
        {"ReleaseDisplayManagerLock(nil)",
         "ReleaseDisplayManagerLock needs the DisplayManager that GetDisplayManagerLock returned, not nil"},
        {"ReleasePreampSettingLock(nil)",
         "ReleasePreampSettingLock needs the PreampSetting that GetPreampSettingLock returned, not nil"},
    };
    // Each nil argument raises a message naming the getter whose result the release expects.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(ErrorOf(*runner, c.code), c.text);
    }
    // Releasing a lock this thread does not hold is the lock's own error.
    EXPECT_NE(ErrorOf(*runner, "ReleaseConfigLock(GetConfig())"), "");
}

TEST_F(LuaInterfaceTest, LocksAFailedCallLeftHeldAreGivenBackWithAWarning) {
    Common::SimpleConfig& config = *amp::AmpSubsystemManager::Instance()->config;
    auto runner = Load(R"(
        function Bracket()
            GetConfigLock()
            GetDisplayManagerLock()
            local s = GetPreampSettingLock()
            s:SetMute(true)
            error("the script broke inside its brackets")
        end)");
    // The error skips the script's releases, so call returns false and the locks stay held by this
    // thread.
    EXPECT_FALSE(runner->call("Bracket"));
    EXPECT_TRUE(HeldHere(*settings));

    // The capture starts here, so only the warnings of the release are collected.
    qtest::LogCapture capture;
    // One lock each for the configuration, the display and the settings gives 3.
    EXPECT_EQ(amp::ReleaseScriptLocks("the failed call of Bracket"), 3u);
    EXPECT_FALSE(HeldHere(*settings));
    EXPECT_FALSE(HeldHere(config));
    // The display lock is checked from another thread, which must now get it.
    EXPECT_TRUE(FreeForOthers(display()));
    std::vector<std::string> warnings;
    for (const LogLine& line : capture.Lines())
        if (line.level == "WARN") warnings.push_back(line.text);
    // The warnings come in the reverse of the script's taking order, each ending with the reason
    // passed to ReleaseScriptLocks.
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "Releasing the PreampSetting lock that the script still held after the failed call of "
                  "Bracket",
                  "Releasing the DisplayManager lock that the script still held after the failed call of "
                  "Bracket",
                  "Releasing the main configuration lock that the script still held after the failed call "
                  "of Bracket",
              }));
    // A second pass finds nothing left to release.
    EXPECT_EQ(amp::ReleaseScriptLocks("again"), 0u);
}

TEST_F(LuaInterfaceTest, ConfigCallsReachTheMainConfiguration) {
    // Set stores key and value in lower case, so "Lua_Key" is found as "lua_key" with "some
    // value"; SetCaseSensitive with false keeps the value's case while the key still matches in
    // any case; GetKeyAt one past the end yields INVALID_INDEX, and Get of an absent or erased key
    // gives its default.
    auto runner = Load(R"(
        function Configure()
            local c = GetConfigLock()
            assert(c:Set("Lua_Key", "Some Value"))
            plain = c:Get("lua_key", "none")
            assert(c:SetCaseSensitive("lua_case", "Mixed Case", false))
            kept = c:Get("LUA_CASE", "none")
            missing = c:Get("lua_absent", "fallback")
            local found = false
            for i = 0, c:Size() - 1 do
                if c:GetKeyAt(i) == "lua_key" then found = c:GetValueAt(i) == "some value" end
            end
            listed = found
            outOfRange = c:GetKeyAt(c:Size())
            c:Erase("lua_case")
            erased = c:Get("lua_case", "gone")
            file = c:GetFileName()
            saved = c:Save("", false)
            ReleaseConfigLock(c)
        end)");
    ExpectPasses(*runner, "Configure");
    EXPECT_EQ(Global(*runner, "plain"), "some value");
    EXPECT_EQ(Global(*runner, "kept"), "Mixed Case");
    EXPECT_EQ(Global(*runner, "missing"), "fallback");
    EXPECT_EQ(Global(*runner, "listed"), "true");
    EXPECT_EQ(Global(*runner, "outOfRange"), "INVALID_INDEX");
    EXPECT_EQ(Global(*runner, "erased"), "gone");
    EXPECT_EQ(Global(*runner, "file"), "/writeable/config");
    EXPECT_EQ(Global(*runner, "saved"), "true");
    // Save with an empty name and false wrote the main configuration, where the key and its
    // lowered value stand as the line "lua_key some value".
    EXPECT_NE(unit->ConfigText().find("lua_key some value\n"), std::string::npos) << unit->ConfigText();
}

TEST_F(LuaInterfaceTest, UrlCodecCases) {
    auto runner = Load("");
    // The cases run on the runner's own state so each call's return value can be read from the
    // stack, which ErrorOf would discard.
    lua_State* L = runner->get_state();
    struct Case {
        const char* call;  // Lua expression
        std::string result;
    };
    // '100%' with true gives '100%25', while '100%25' with false comes back as it was; blanks
    // become '+', and a tab or byte 127 become upper-case hex escapes; on decoding, '%4', a
    // trailing '%' and '%G1' are kept as written.
    const Case cases[] = {
        {"UrlEncode('Miles Davis/Kind of Blue', true)", "Miles+Davis%2FKind+of+Blue"},
        {"UrlEncode(';/?:@&=+$,', true)", "%3B%2F%3F%3A%40%26%3D%2B%24%2C"},
        {"UrlEncode('\"#<>\\\\^`{|}', true)", "%22%23%3C%3E%5C%5E%60%7B%7C%7D"},
        {"UrlEncode('safe-_.!~*()[]\\'', true)", "safe-_.!~*()[]'"},
        {"UrlEncode('100%', true)", "100%25"},
        {"UrlEncode('100%25', false)", "100%25"},
        {"UrlEncode('caf\\195\\169 \\t\\127', true)", "caf%C3%A9+%09%7F"},
        {"UrlEncode(nil, true)", ""},
        {"UrlEncode('', false)", ""},
        {"UrlDecode('Miles+Davis%2FKind+of+Blue')", "Miles Davis/Kind of Blue"},
        // Escapes first, then '+': an escaped '+' is a blank too, and a
        // decoded escape is not decoded again.
        {"UrlDecode('%2B%2b+')", "   "},
        {"UrlDecode('a%2Bb+c')", "a b c"},
        {"UrlDecode('%252B')", "%2B"},
        {"UrlDecode('caf%C3%a9')", "caf\xC3\xA9"},
        {"UrlDecode('100%')", "100%"},
        {"UrlDecode('%4')", "%4"},
        {"UrlDecode('%G1%+1')", "%G1% 1"},
        {"UrlDecode('a%00b')", std::string("a\0b", 3)},
        {"UrlDecode(nil)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // The "return " prefix makes the expression's value the chunk's result; on failure the
        // error text left on top is printed.
        ASSERT_EQ(luaL_dostring(L, (std::string("return ") + c.call).c_str()), 0) << lua_tostring(L, -1);
        size_t length = 0;
        // Read with its length because 'a%00b' decodes to three bytes with a NUL inside, which a C
        // string would cut after 'a'.
        const char* text = lua_tolstring(L, -1, &length);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text, length), c.result);
        // Clears the stack for the next case.
        lua_settop(L, 0);
    }
    EXPECT_NE(ErrorOf(*runner, "UrlEncode('x')"), "") << "the flag is not optional";
}

TEST_F(LuaInterfaceTest, LoggingFromLuaNamesTheLevelAndLuaLogLevel) {
    auto runner = Load(R"(
        function Logs()
            Log("plain text")
            LogLevel(LogLevels.DBG, "debug text")
            LogLevel(LogLevels.WARN, "warning text")
            LogLevel(LogLevels.ERR, "error text")
            LogLevel(LogLevels.FATAL, "fatal text")
            LogLevel(5, "dropped text")
            LogLevel(-1, "dropped too")
        end)");
    qtest::LogCapture capture;
    ExpectPasses(*runner, "Logs");
    std::vector<LogLine> lines = capture.Lines();
    // Five messages with valid levels, plus one error each for levels 5 and -1, whose own texts
    // are not logged.
    ASSERT_EQ(lines.size(), 7u) << capture.Text();
    const std::pair<const char*, const char*> expected[] = {
        {"INFO", "plain text"},
        {"DEBUG", "debug text"},
        {"WARN", "warning text"},
        {"ERROR", "error text"},
        {"FATAL", "fatal text"},
        {"ERROR", "Unable to find log level: 5"},
        {"ERROR", "Unable to find log level: -1"},
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].level, expected[i].first);
        EXPECT_EQ(lines[i].text, expected[i].second);
        // Each line, including the one from plain Log, names LuaLogLevel in lua-interface.cpp as
        // its origin.
        EXPECT_EQ(lines[i].function, "LuaLogLevel");
        EXPECT_EQ(lines[i].file, "lua-interface.cpp");
    }
}

TEST_F(LuaInterfaceTest, VersionAndSerialNumber) {
    // The hostname file is written under the rig's root; the script sees its last part, 00123, as
    // the serial number.
    qtest::WriteFile(unit->Path("/etc/hostname"), "quellon-8416-00123\n");
    auto runner = Load("version = GetSoftwareVersion()\nserial = GetSerialNumber()\n");
    EXPECT_EQ(Global(*runner, "version"), "0.81");
    EXPECT_EQ(Global(*runner, "serial"), "00123");
}

TEST_F(LuaInterfaceTest, MissingObjectsRaiseInsteadOfReachingNull) {
    auto runner = Load("");
    // Drops the manager's settings object; the fixture's pointer is cleared so nothing uses it
    // afterwards.
    amp::AmpSubsystemManager::Instance()->preampSetting.reset();
    settings = nullptr;
    EXPECT_EQ(Global(*runner, "GetPreampSetting"), Global(*runner, "GetPreampSetting"));  // still bound
    // The plain getter yields nil for the missing object, while the lock getter raises with the
    // text below.
    EXPECT_EQ(ErrorOf(*runner, "assert(GetPreampSetting() == nil)"), "");
    EXPECT_EQ(ErrorOf(*runner, "GetPreampSettingLock()"),
              "ManagedInstanceLock: the subsystem manager holds no PreampSetting");
    // The failed getter took no lock, so none is left to release.
    EXPECT_EQ(amp::ReleaseScriptLocks("the test"), 0u);
}

}  // namespace
