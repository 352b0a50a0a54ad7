// LuaRunner: loading the script, calls by name, the message handler, the
// calls with results, and exceptions from bound functions.
#include "preamp/lua/luarunner.h"

#include <gtest/gtest.h>
#include <lua.hpp>
#include <luabind/function.hpp>
#include <luabind/scope.hpp>

#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "preamp/lua/luaerrors.h"
#include "tests/preamp/lua/hostthrows.h"
#include "tests/preamp/lua/logtap.h"
#include "tests/support/testsupport.h"

namespace {

using qx::logger::Logger;
using Messages = std::vector<Logger::Message>;

::testing::Environment* const logTap = ::testing::AddGlobalTestEnvironment(new qtest::LogTap);

// compare() with position 0 and length prefix.size() clips to the text, so a text shorter than the
// prefix never matches (for example "ab" against "abc"), and an empty prefix always does.
bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Each test writes its script to script.lua in its own temporary directory, and all log assertions
// go through the global log tap.
class LuaRunnerTest : public ::testing::Test {
protected:
    // Drain throws away lines from earlier tests, since the tests assert exact counts of the lines
    // drained after each call.
    void SetUp() override { qtest::LogTap::Drain(); }

    // The script file is rewritten before each runner is built; the second argument selects the
    // display-enabled state, and the third is false in every call here.
    std::unique_ptr<LuaRunner> Load(const std::string& body, bool display = false) {
        qtest::WriteFile(path, body);
        return std::make_unique<LuaRunner>(path, display, false);
    }

    // A global of the runner's state as text ("nil" when unset).
    static std::string Global(LuaRunner& runner, const char* name) {
        // The value goes on top of the stack; nil and booleans are tested before lua_tostring
        // because it gives a null pointer for them, while numbers come back as text (count 2 reads
        // "2").
        lua_State* L = runner.get_state();
        lua_getglobal(L, name);
        std::string value = lua_isnil(L, -1)       ? "nil"
                            : lua_isboolean(L, -1) ? (lua_toboolean(L, -1) ? "true" : "false")
                                                   : lua_tostring(L, -1);
        // Popping restores the stack height, so the lua_gettop checks afterwards see only what the
        // runner left.
        lua_pop(L, 1);
        return value;
    }

    // This is the exact line the runner logs at error level for an absent or non-function name,
    // ending with the script path.
    std::string NotFound(const std::string& name) const {
        return "Couldn't find global function '" + name + "' in lua environment: " + path;
    }

    qtest::TempDir dir;
    // path is computed from dir, so dir must stay declared first: members are initialised in
    // declaration order.
    std::string path = dir / "script.lua";
};

TEST_F(LuaRunnerTest, RunsTheChunkOnceAndCallsFunctionsByName) {
    auto runner = Load(
        "loads = (loads or 0) + 1\n"
        "count = 0\n"
        "function Step() count = count + 1 end\n");
    // "1" shows that constructing the runner ran the chunk exactly once; a second run would give
    // 2.
    EXPECT_EQ(Global(*runner, "loads"), "1");
    EXPECT_TRUE(runner->call("Step"));
    EXPECT_TRUE(runner->call("Step"));
    EXPECT_EQ(Global(*runner, "count"), "2");
    // Two successful calls leave nothing on the stack and, as the next check shows, log nothing.
    EXPECT_EQ(lua_gettop(runner->get_state()), 0);
    EXPECT_TRUE(qtest::LogTap::Drain().empty());
}

TEST_F(LuaRunnerTest, NamesThatAreNotFunctionsAreLoggedAndRefused) {
    auto runner = Load("Tbl = {}\nNum = 3\nfunction Ok() end\n");
    // This value stands below anything the runner pushes; a height of 1 after each refused lookup
    // shows the refusal pops only its own slot.
    lua_pushinteger(runner->get_state(), 42);  // an owner's value below the call stays put
    for (const char* name : {"Missing", "Tbl", "Num"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(runner->call(name));
        Messages logged = qtest::LogTap::Drain();
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].priority, Logger::eError);
        EXPECT_EQ(logged[0].message, NotFound(name));
        EXPECT_EQ(lua_gettop(runner->get_state()), 1);
    }
    EXPECT_TRUE(runner->call("Ok"));
    EXPECT_EQ(lua_gettop(runner->get_state()), 1);
    // The captured log file also records the logging function, call(), in front of the message.
    EXPECT_NE(qtest::LogTap::FileText().find(":call():" + NotFound("Missing")), std::string::npos);
}

TEST_F(LuaRunnerTest, EveryScriptErrorLogsItsOwnStackTrace) {
    auto runner = Load(
        "n = 0\n"
        "function PreampMain() n = n + 1; error('boom ' .. n) end\n"
        "function Index() local t = nil; return t.field end\n"
        "function Ok() end\n");
    const std::string problem = "Problem calling lua function '";
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // Unlike the refused lookups above, a call that fails inside the script leaves the stack
        // empty, value 7 included.
        lua_pushinteger(runner->get_state(), 7);  // a failed call empties the stack
        EXPECT_FALSE(runner->call("PreampMain"));
        EXPECT_EQ(lua_gettop(runner->get_state()), 0);
        EXPECT_FALSE(runner->call("Index"));
        Messages logged = qtest::LogTap::Drain();
        // There are two lines per failed call: the handler's info-level trace, then an error line
        // that says "C++ exception" rather than the script's message.
        ASSERT_EQ(logged.size(), 4u);
        EXPECT_EQ(logged[0].priority, Logger::eInfo);
        EXPECT_TRUE(StartsWith(logged[0].message, "Lua Stacktrace: "));
        EXPECT_NE(
            logged[0].message.find("script.lua:2: boom " + std::to_string(round) + "\nstack traceback:"),
            std::string::npos)
            << logged[0].message;
        EXPECT_EQ(logged[1].priority, Logger::eError);
        EXPECT_EQ(logged[1].message, problem + "PreampMain': C++ exception in lua environment: " + path);
        EXPECT_NE(logged[2].message.find("script.lua:3: attempt to index local 't'"), std::string::npos)
            << logged[2].message;
        EXPECT_NE(logged[2].message.find("stack traceback:"), std::string::npos);
        EXPECT_EQ(logged[3].message, problem + "Index': C++ exception in lua environment: " + path);
        EXPECT_TRUE(runner->call("Ok"));
    }
}

// Each case disables one thing the message handler needs: a string error value, the debug table,
// or a callable debug.traceback.
TEST_F(LuaRunnerTest, HandlerFallsBackWhenItCannotTrace) {
    struct Case {
        const char* script;
        const char* first;   // the handler's own line
        std::string second;  // the call's error line
    };
    const std::string problem = "Problem calling lua function 'F': ";
    const Case cases[] = {
        // An error value without text ends the line after the name.
        {"function F() error({}) end", "NOT STRING", problem},
        {"function F() debug = nil; error('no debug') end", "NOT TABLE",
         problem + "no debug in lua environment: " + path},
        {"function F() debug.traceback = 1; error('no traceback', 0) end", "NOT FUNC",
         problem + "no traceback in lua environment: " + path},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        auto runner = Load(c.script);
        // A second round shows the fallback repeats the same way and nothing breaks after it.
        for (int round = 0; round < 2; ++round) {
            EXPECT_FALSE(runner->call("F"));
            Messages logged = qtest::LogTap::Drain();
            ASSERT_EQ(logged.size(), 2u);
            EXPECT_EQ(logged[0].message, c.first);
            EXPECT_EQ(logged[0].priority, Logger::eError);
            // Only error('no debug') uses the default level, so its text gains the position ":1:
            // "; error('no traceback', 0) adds none, so that line is compared exactly.
            if (c.first == std::string("NOT TABLE")) {
                // The script's position prefix comes first.
                EXPECT_TRUE(StartsWith(logged[1].message, problem));
                // Removing the common prefix leaves "no debug in lua environment: <path>", which
                // must follow the position.
                EXPECT_NE(logged[1].message.find(":1: " + c.second.substr(problem.size())), std::string::npos)
                    << logged[1].message;
            } else {
                EXPECT_EQ(logged[1].message, c.second);
            }
            EXPECT_EQ(lua_gettop(runner->get_state()), 0);
        }
    }
}

// What a library function does to report a bad argument: it hands the
// message to the handler itself.
int ReportBadArgument(lua_State* L) {
    // Clearing the stack and pushing only the message sets up the handler's argument the same way
    // the interpreter would when calling it.
    lua_settop(L, 0);
    lua_pushstring(L, "bad colour");
    return lua_traceback(L);
}

TEST_F(LuaRunnerTest, HandlerCalledFromALibraryFunctionRaises) {
    auto runner = Load(
        "function Guarded() ok, err = pcall(Report) end\n"
        "function Unguarded() Report() end\n"
        "function Fail() error('later') end\n");
    // The global is registered after the chunk has run; the script looks up Report only when its
    // functions are called.
    lua_register(runner->get_state(), "Report", ReportBadArgument);

    EXPECT_TRUE(runner->call("Guarded"));
    EXPECT_EQ(Global(*runner, "ok"), "false");
    // pcall receives "C++ exception", not "bad colour", while the handler still logs the trace
    // with the original text once.
    EXPECT_EQ(Global(*runner, "err"), "C++ exception");
    Messages logged = qtest::LogTap::Drain();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(StartsWith(logged[0].message, "Lua Stacktrace: bad colour\nstack traceback:"));

    EXPECT_FALSE(runner->call("Unguarded"));
    logged = qtest::LogTap::Drain();
    ASSERT_FALSE(logged.empty());
    EXPECT_TRUE(StartsWith(logged.front().message, "Lua Stacktrace: bad colour"));
    EXPECT_EQ(logged.back().message,
              "Problem calling lua function 'Unguarded': C++ exception in lua environment: " + path);

    // Later script errors still get their stack trace.
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(runner->call("Fail"));
        logged = qtest::LogTap::Drain();
        ASSERT_EQ(logged.size(), 2u);
        EXPECT_NE(logged[0].message.find("later\nstack traceback:"), std::string::npos) << logged[0].message;
    }
}

int ThrowFromHost(lua_State*) { throw std::runtime_error("no display"); }

TEST_F(LuaRunnerTest, AHostExceptionEndsTheCallWithTheInterpretersTextAndNoSecondTrace) {
    auto runner = Load(
        "function Guarded() ok, err = pcall(Host) end\n"
        "function Unguarded() Host() end\n");
    // Unlike a bound function that raises, the wrapped thrower produces no trace line, either
    // guarded or unguarded.
    lua_register(runner->get_state(), "Host", CatchHostExceptions<ThrowFromHost>);

    EXPECT_TRUE(runner->call("Guarded"));
    EXPECT_EQ(Global(*runner, "err"), "C++ exception");
    EXPECT_TRUE(qtest::LogTap::Drain().empty());

    EXPECT_FALSE(runner->call("Unguarded"));
    Messages logged = qtest::LogTap::Drain();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message,
              "Problem calling lua function 'Unguarded': C++ exception in lua environment: " + path);
}

// Debian's armhf LuaJIT cannot unwind a C++ exception through its frames and
// ends the process: script errors are raised the interpreter's way only.
TEST_F(LuaRunnerTest, ScriptErrorsThrowNoHostExceptionThroughTheInterpreter) {
    auto runner = Load(
        "function Fail() error('boom') end\n"
        "function Untraceable() error({}) end\n"
        "function Unguarded() Report() end\n"
        "function Guarded() ok, err = pcall(Report) end\n"
        "function Host() Throw() end\n");
    lua_register(runner->get_state(), "Report", ReportBadArgument);
    lua_register(runner->get_state(), "Throw", CatchHostExceptions<ThrowFromHost>);
    const struct {
        const char* name;
        bool result;
        // Only Host throws, and it does so once inside ThrowFromHost; every other failure must
        // raise as a Lua error, so its count difference is 0.
        long thrown;  // by the function itself, caught before the interpreter's frames
    } cases[] = {{"Fail", false, 0},
                 {"Untraceable", false, 0},
                 {"Unguarded", false, 0},
                 {"Guarded", true, 0},
                 {"Host", false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 2; ++round) {
            // Taking the difference around each call keeps exceptions from earlier cases and
            // rounds out of the count.
            const long before = qtest::HostExceptionsThrown();
            EXPECT_EQ(runner->call(c.name), c.result);
            EXPECT_EQ(qtest::HostExceptionsThrown() - before, c.thrown);
            EXPECT_EQ(lua_gettop(runner->get_state()), 0);
        }
        qtest::LogTap::Drain();
    }
}

TEST_F(LuaRunnerTest, LoadFailuresAreLoggedAndThrown) {
    struct Case {
        const char* name;
        const char* script;  // null: no file at all
        const char* detail;  // part of the interpreter's message
        bool textless;       // the error value has no text
    };
    const Case cases[] = {
        {"missing file", nullptr, "cannot open", false},
        {"syntax error", "function (", "'<name>' expected", false},
        {"chunk raises", "error('top level')", "raises.lua:1: top level", false},
        {"chunk raises a table", "error({})", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own file, so "missing file" is never written, and "chunk raises.lua"
        // makes the detail "raises.lua:1: top level" appear in the message.
        std::string file = dir / (std::string(c.name) + ".lua");
        if (c.script) qtest::WriteFile(file, c.script);
        std::string thrown;
        try {
            // A failed load throws out of the constructor, and the single logged error line must
            // match what() word for word.
            LuaRunner runner(file, true, false);
        } catch (const std::runtime_error& e) {
            thrown = e.what();
        }
        Messages logged = qtest::LogTap::Drain();
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].priority, Logger::eError);
        EXPECT_EQ(logged[0].message, thrown);
        if (c.textless) {
            EXPECT_EQ(thrown, "Error running lua script: ");
        } else {
            EXPECT_TRUE(StartsWith(thrown, "Error running lua script: ")) << thrown;
            EXPECT_NE(thrown.find(c.detail), std::string::npos) << thrown;
            const std::string tail = " in lua environment: " + file;
            EXPECT_EQ(thrown.substr(thrown.size() - tail.size()), tail);
        }
    }
}

TEST_F(LuaRunnerTest, TwoReturnsAreConvertedToInts) {
    struct Case {
        const char* body;
        bool result;
        int first;
        int second;
        int complaints;  // "Problem converting" lines
    };
    // "return '7', -2.9" gives 7 and -2: a numeric string converts and the fraction is dropped
    // toward zero. A nil, a table, a non-numeric string or a missing second value becomes -1 with
    // one counted line each, and a raised error leaves both outputs untouched.
    const Case cases[] = {
        {"return 3, 4", true, 3, 4, 0},    {"return '7', -2.9", true, 7, -2, 0},
        {"return nil, 5", true, -1, 5, 1}, {"return {}, 'x'", true, -1, -1, 2},
        {"return 1", true, 1, -1, 1},      {"error('no')", false, 11, 22, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto runner = Load(std::string("function F() ") + c.body + " end");
        // The sentinels 11 and 22 reveal whether a failed call writes its outputs.
        int first = 11;
        int second = 22;
        EXPECT_EQ(runner->call_two_returns("F", first, second), c.result);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
        EXPECT_EQ(lua_gettop(runner->get_state()), 0);
        int complaints = 0;
        for (const auto& m : qtest::LogTap::Drain()) {
            if (m.message == "Problem converting first return to int in 'F' in lua environment: " + path)
                ++complaints;
        }
        EXPECT_EQ(complaints, c.complaints);
    }
    // With an empty script the absent name logs only the not-found line, the same as call().
    auto runner = Load("");
    int first = 0;
    int second = 0;
    EXPECT_FALSE(runner->call_two_returns("Absent", first, second));
    Messages logged = qtest::LogTap::Drain();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, NotFound("Absent"));
}

TEST_F(LuaRunnerTest, PointerReturnTakesUserdataOnly) {
    // newproxy makes a plain userdata, whose address the runner should return as it is.
    auto runner = Load(
        "proxy = newproxy()\n"
        "function Proxy() return proxy end\n"
        "function Number() return 5 end\n"
        "function Fail() error('no') end\n");
    lua_getglobal(runner->get_state(), "proxy");
    void* expected = lua_touserdata(runner->get_state(), -1);
    lua_pop(runner->get_state(), 1);

    void* result = nullptr;
    EXPECT_TRUE(runner->call_pointer_return("Proxy", result));
    EXPECT_EQ(result, expected);
    EXPECT_TRUE(qtest::LogTap::Drain().empty());

    // A non-userdata return still counts as success, but the output is set to null and one
    // complaint is logged.
    EXPECT_TRUE(runner->call_pointer_return("Number", result));
    EXPECT_EQ(result, nullptr);
    Messages logged = qtest::LogTap::Drain();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message,
              "Problem converting first return to userdata in 'Number' in lua environment: " + path);

    // The output is preset, so the failed call can be seen to leave it unchanged.
    result = expected;
    EXPECT_FALSE(runner->call_pointer_return("Fail", result));
    EXPECT_EQ(result, expected);
    logged = qtest::LogTap::Drain();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].message,
              "Problem calling lua function 'Fail': C++ exception in lua environment: " + path);
    EXPECT_EQ(lua_gettop(runner->get_state()), 0);
}

void ExpireLock() { throw std::runtime_error("Lock DisplayManager timed out"); }

TEST_F(LuaRunnerTest, DisplayStateOffersSdlAndTurnsBoundExceptionsIntoTheirText) {
    auto runner = Load(
        "have = type(SDL) .. ' ' .. type(IMG) .. ' ' .. SDL.ysdl_version()\n"
        "function Guarded() ok, err = pcall(Expire) end\n"
        "function Unguarded() Expire() end\n",
        true);
    // In the display state, SDL and IMG are tables and the version function's text is compared as
    // a literal.
    EXPECT_EQ(Global(*runner, "have"), "table table 20100710");
    // A function bound through luabind that throws reaches pcall as its what() text, not as "C++
    // exception" the way the wrapped host function does.
    luabind::module(runner->get_state())[luabind::def("Expire", &ExpireLock)];

    EXPECT_TRUE(runner->call("Guarded"));
    EXPECT_EQ(Global(*runner, "err"), "Lock DisplayManager timed out");

    EXPECT_FALSE(runner->call("Unguarded"));
    Messages logged = qtest::LogTap::Drain();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_TRUE(
        StartsWith(logged[0].message, "Lua Stacktrace: Lock DisplayManager timed out\nstack traceback:"))
        << logged[0].message;

    // Without the display flag, the state has no SDL global.
    auto plain = Load("have = type(SDL)");
    EXPECT_EQ(Global(*plain, "have"), "nil");
}

// The log file line that ends with `text`, or "" when there is none.
std::string LogFileLineEndingWith(const std::string& text) {
    std::istringstream lines(qtest::LogTap::FileText());
    std::string line;
    // Checking the size first keeps compare() from starting before the line begins; the first
    // matching line wins.
    while (std::getline(lines, line))
        if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0)
            return line;
    return "";
}

// A script that makes every read of a missing global raise (the usual strict
// mode): looking up an absent entry point runs no metamethod and so cannot
// raise outside a protected call, which would end the process. Run in a child.
TEST_F(LuaRunnerTest, ScriptMisuseStrictGlobalsLeaveAbsentEntryPointsMissing) {
    const std::string script =
        "setmetatable(_G, {__index = function(_, name) error('undeclared global ' .. tostring(name), 2) "
        "end})\n"
        "function Present() return 4, 5 end\n"
        "function ReadsAbsent() return absent end\n";
    // An error raised outside a protected call would end the process, so everything runs in a
    // child, whose statuses 0, 1 and 2 tell success, wrong results and an escaped Lua error apart.
    qtest::ChildResult r = qtest::RunInChild([&] {
        try {
            auto runner = Load(script);
            int first = 11;
            int second = 22;
            void* pointer = &first;
            // None of the three entry points is defined, so each lookup must fail without calling
            // the strict __index; outputs stay at 11, 22 and &first, and the stack stays empty.
            bool ok = !runner->call("SetupDisplay") &&
                      !runner->call_two_returns("PreampSetup", first, second) &&
                      !runner->call_pointer_return("PreampMain", pointer) && first == 11 && second == 22 &&
                      pointer == &first && lua_gettop(runner->get_state()) == 0;
            // The script's own reads still raise, inside the protected call.
            ok = ok && runner->call_two_returns("Present", first, second) && first == 4 && second == 5 &&
                 !runner->call("ReadsAbsent");
            std::printf("%s\n", ok ? "as expected" : "unexpected results");
            return ok ? 0 : 1;
        } catch (...) {
            std::printf("a Lua error escaped the runner\n");  // a panic on the unit
            return 2;
        }
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    const struct {
        const char* function;
        const char* name;
    } lines[] = {
        {"call", "SetupDisplay"}, {"call_two_returns", "PreampSetup"}, {"call_pointer_return", "PreampMain"}};
    // Each runner method logs its own not-found line at error level, tagged with lua.cpp and the
    // method's name.
    for (const auto& l : lines) {
        std::string line = LogFileLineEndingWith(NotFound(l.name));
        EXPECT_NE(line.find(":ERROR:lua.cpp["), std::string::npos) << line;
        EXPECT_NE(line.find(std::string("]:") + l.function + "():" + NotFound(l.name)), std::string::npos)
            << line;
    }
    EXPECT_NE(qtest::LogTap::FileText().find("Lua Stacktrace: " + path + ":3: undeclared global absent"),
              std::string::npos);
    EXPECT_NE(LogFileLineEndingWith(
                  "Problem calling lua function 'ReadsAbsent': C++ exception in lua environment: " + path),
              "");
}

}  // namespace
