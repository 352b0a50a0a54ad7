/*
 * Runs one script file in its own interpreter state and calls its global functions by name. The
 * constructor opens the libraries, optionally the display libraries and the command hooks, then
 * loads and runs the main chunk once. Each later call reads the global raw, places lua_traceback
 * below it as message handler and runs it protected, then removes the handler so only the results
 * stay. The typed calls take their results off the top with convert_int or convert_pointer, and
 * the destructor unregisters from the command interface before closing the state.
 */
#include <lua.hpp>

#include <cstring>
#include <stdexcept>

#include "common/logger/log.h"
#include "common/logger/logsources.h"
#include "preamp/lua/luaerrors.h"
#include "preamp/lua/luainterface.h"
#include "preamp/lua/luarunner.h"
#include "preamp/ysdl/ysdl.h"

QLOG_SOURCE(qx::logger::sources::kLuaRunner);

namespace {

void LogNotFound(const char* func, int line, const std::string& name, const std::string& path) {
    qx::logger::Logger::getLogger()->getStream(qlogSourceFile, func, line, qx::logger::Logger::eError,
                                               qx::logger::color::kError)
        << "Couldn't find global function '" << name << "' in lua environment: " << path;
}

// The error value is on top of the stack. A value that is neither a string
// nor a number inserts a null text, which ends the line there.
void LogCallError(lua_State* L, const char* func, int line, const std::string& name,
                  const std::string& path) {
    qx::logger::Logger::getLogger()->getStream(qlogSourceFile, func, line, qx::logger::Logger::eError,
                                               qx::logger::color::kError)
        << "Problem calling lua function '" << name << "': " << lua_tostring(L, -1)
        << " in lua environment: " << path;
}

}  // namespace

Common::HookSlot<LuaRunner::CommandInterface> LuaRunner::commandInterface;

LuaRunner::LuaRunner(const std::string& script, bool display, bool commands)
    : L(luaL_newstate()), scriptPath(script) {
    if (!L) {
        QLOG_ERROR << "Couldn't create a lua state for " << scriptPath;
        throw std::runtime_error("Couldn't create a lua state for " + scriptPath);
    }
    luaL_openlibs(L);
    if (display) {
        luaopen_ysdl(L);
        // luaopen_ysdl leaves its library table on the stack; popping it keeps the stack empty
        // before the main chunk runs.
        lua_pop(L, 1);
        RegisterDisplayInterface(L);
    }
    CommandInterface* hooks = commands ? commandInterface.Get() : nullptr;
    if (hooks) hooks->Register(this);
    int status = luaL_loadfile(L, scriptPath.c_str());
    if (status == 0) status = lua_pcall(L, 0, LUA_MULTRET, 0);
    if (status != 0) {
        std::string text = "Error running lua script: ";
        // An error value without a text ends the message here, as in the log.
        if (const char* error = lua_tostring(L, -1)) text += error + (" in lua environment: " + scriptPath);
        QLOG_ERROR << text;
        // A constructor that throws never reaches the destructor, so the hook registration and the
        // state are released here by hand before the throw.
        if (hooks) hooks->Unregister(this);
        lua_close(L);
        throw std::runtime_error(text);
    }
}

LuaRunner::~LuaRunner() {
    if (CommandInterface* hooks = commandInterface.Get()) hooks->Unregister(this);
    lua_close(L);
}

int LuaRunner::ProtectedCall(int results) {
    // base is the function's index; inserting the handler there moves the function up one, and
    // lua_pcall uses it as error function. Afterwards the handler still sits at base, below the
    // results or the error value, for the caller to remove.
    int base = lua_gettop(L);
    lua_pushcclosure(L, lua_traceback, 0);
    lua_insert(L, base);
    int status = lua_pcall(L, 0, results, base);
    // Only a failed call can leave the state in the error-handling mode, so a successful one skips
    // the extra protected call.
    if (status != 0) LeaveErrorHandlingMode(L);
    return status;
}

bool LuaRunner::PushGlobalFunction(const std::string& name, const char* caller, int line) {
    // A raw read: a script may make reads of missing globals raise, and an
    // error here, outside any protected call, would end the process.
    lua_pushstring(L, name.c_str());
    lua_rawget(L, LUA_GLOBALSINDEX);
    if (lua_isfunction(L, -1)) return true;
    LogNotFound(caller, line, name, scriptPath);
    lua_pop(L, 1);
    return false;
}

bool LuaRunner::CallGlobal(const std::string& name, int results, bool emptyOnError, const char* caller,
                           int line) {
    if (!PushGlobalFunction(name, caller, line)) return false;
    int base = lua_gettop(L);
    // On failure the stack holds the handler at base and the error value above it; LogCallError
    // reads the error at -1 before either is removed.
    if (ProtectedCall(results) != 0) {
        LogCallError(L, caller, line, name, scriptPath);
        lua_remove(L, base);
        if (emptyOnError)
            lua_settop(L, 0);
        else
            lua_pop(L, 1);
        return false;
    }
    lua_remove(L, base);
    return true;
}

bool LuaRunner::call(const std::string& name) { return CallGlobal(name, 0, true, __func__, __LINE__); }

bool LuaRunner::call_two_returns(const std::string& name, int& first, int& second) {
    if (!CallGlobal(name, 2, false, __func__, __LINE__)) return false;
    // Results arrive in order, so the second is on top: for a function returning 3, 7 the first
    // pop gives second = 7 and the next gives first = 3.
    second = convert_int(name, -1);
    first = convert_int(name, -1);
    return true;
}

bool LuaRunner::call_pointer_return(const std::string& name, void*& result) {
    if (!CallGlobal(name, 1, false, __func__, __LINE__)) return false;
    result = convert_pointer(name, -1);
    return true;
}

int LuaRunner::convert_int(const std::string& name, int index) {
    int result = -1;
    // lua_isnumber also accepts numeric strings such as "12", which lua_tointeger then converts.
    if (lua_isnumber(L, index)) {
        result = static_cast<int>(lua_tointeger(L, index));
    } else {
        QLOG_ERROR << "Problem converting first return to int in '" << name
                   << "' in lua environment: " << scriptPath;
    }
    // The top is popped whatever the type, so each conversion removes exactly one value, and a
    // wrong type still consumes its result.
    lua_pop(L, 1);
    return result;
}

void* LuaRunner::convert_pointer(const std::string& name, int index) {
    void* result = nullptr;
    if (lua_isuserdata(L, index)) {
        result = lua_touserdata(L, index);
    } else {
        QLOG_ERROR << "Problem converting first return to userdata in '" << name
                   << "' in lua environment: " << scriptPath;
    }
    lua_pop(L, 1);
    return result;
}

lua_State* LuaRunner::get_state() { return L; }

