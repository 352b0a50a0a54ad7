#include <lua.hpp>

#include <cstring>
#include <stdexcept>

#include "common/logger/log.h"
#include "preamp/lua/commandhooks.h"
#include "preamp/lua/luainterface.h"
#include "preamp/lua/luarunner.h"
#include "preamp/ysdl/ysdl.h"

QLOG_SOURCE("lua.cpp");

namespace {

int RaiseNil(lua_State* L) {
    lua_pushnil(L);
    return lua_error(L);
}

// LuaJIT leaves a state whose message handler raised in its error-handling
// mode, so the next error would log "error in error handling" instead of its
// stack trace. An error caught without a handler ends that mode.
void LeaveErrorHandlingMode(lua_State* L) {
    if (lua_status(L) != LUA_ERRERR) return;
    lua_pushcfunction(L, RaiseNil);
    lua_pcall(L, 0, 0, 0);
    lua_pop(L, 1);
}

// LuaJIT's error text for an exception of the host code.
const char kHostErrorText[] = "C++ exception";

// The registry key of the mark that RaiseHostError leaves for the message
// handler: the error it raised is on its way and passes unlogged.
char hostErrorMark;

void SetHostErrorMark(lua_State* L, bool set) {
    lua_pushlightuserdata(L, &hostErrorMark);
    lua_pushboolean(L, set);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

// True when the message in slot 1 is the error that RaiseHostError raised;
// takes the mark either way, so a mark left by an error that the script
// caught itself never passes a later one.
bool TakeHostErrorMark(lua_State* L) {
    lua_pushlightuserdata(L, &hostErrorMark);
    lua_rawget(L, LUA_REGISTRYINDEX);
    bool marked = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    if (!marked) return false;
    SetHostErrorMark(L, false);
    const char* message = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : nullptr;
    return message != nullptr && std::strcmp(message, kHostErrorText) == 0;
}

// True when the running native function is lua_traceback itself, that is
// when the interpreter called it as message handler; false when a library
// function called it directly.
bool CalledAsHandler(lua_State* L) {
    lua_Debug frame;
    if (lua_getstack(L, 0, &frame) == 0 || lua_getinfo(L, "f", &frame) == 0) return false;
    bool handler = lua_tocfunction(L, -1) == lua_traceback;
    lua_pop(L, 1);
    return handler;
}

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

LuaRunner::LuaRunner(const std::string& script, bool display, bool commands)
    : L(luaL_newstate()), scriptPath(script) {
    if (!L) {
        QLOG_ERROR << "Couldn't create a lua state for " << scriptPath;
        throw std::runtime_error("Couldn't create a lua state for " + scriptPath);
    }
    luaL_openlibs(L);
    if (display) {
        luaopen_ysdl(L);
        lua_pop(L, 1);
        RegisterDisplayInterface(L);
    }
    if (commands) RegisterCommandInterface(this);
    int status = luaL_loadfile(L, scriptPath.c_str());
    if (status == 0) status = lua_pcall(L, 0, LUA_MULTRET, 0);
    if (status != 0) {
        std::string text = "Error running lua script: ";
        // An error value without a text ends the message here, as in the log.
        if (const char* error = lua_tostring(L, -1)) text += error + (" in lua environment: " + scriptPath);
        QLOG_ERROR << text;
        UnregisterCommandInterface(this);
        lua_close(L);
        throw std::runtime_error(text);
    }
}

LuaRunner::~LuaRunner() {
    UnregisterCommandInterface(this);
    lua_close(L);
}

int LuaRunner::ProtectedCall(int results) {
    int base = lua_gettop(L);
    lua_pushcclosure(L, lua_traceback, 0);
    lua_insert(L, base);
    int status = lua_pcall(L, 0, results, base);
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
    if (lua_isnumber(L, index)) {
        result = static_cast<int>(lua_tointeger(L, index));
    } else {
        QLOG_ERROR << "Problem converting first return to int in '" << name
                   << "' in lua environment: " << scriptPath;
    }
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

int RaiseHostError(lua_State* L) {
    SetHostErrorMark(L, true);
    lua_pushstring(L, kHostErrorText);
    return lua_error(L);
}

int lua_traceback(lua_State* L) {
    bool handler = CalledAsHandler(L);
    if (handler && TakeHostErrorMark(L)) return 1;
    if (!lua_isstring(L, 1)) {
        QLOG_ERROR << "NOT STRING";
        return 1;
    }
    lua_getfield(L, LUA_GLOBALSINDEX, "debug");
    if (!lua_istable(L, -1)) {
        QLOG_ERROR << "NOT TABLE";
        lua_pop(L, 1);
        return 1;
    }
    lua_getfield(L, -1, "traceback");
    if (!lua_isfunction(L, -1)) {
        QLOG_ERROR << "NOT FUNC";
        lua_pop(L, 2);
        return 1;
    }
    lua_pushvalue(L, 1);
    lua_pushinteger(L, 2);
    lua_call(L, 2, 1);
    QLOG_INFO << "Lua Stacktrace: " << lua_tostring(L, -1);
    // The error ends as an exception of the host code would: the real message
    // stands only in the line above. Raised the interpreter's way, never
    // thrown: a LuaJIT without external unwinding cannot unwind a C++
    // exception through its frames and ends the process.
    if (!handler) return RaiseHostError(L);
    lua_pushstring(L, kHostErrorText);
    return 1;
}
