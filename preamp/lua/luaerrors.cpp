#include "preamp/lua/luaerrors.h"

#include <lua.hpp>

#include <cstring>

#include "common/logger/log.h"
#include "common/logger/logsources.h"

// The runner's error handling: its lines keep the runner's name.
QLOG_SOURCE(qx::logger::sources::kLuaRunner);

namespace {

int RaiseNil(lua_State* L) {
    lua_pushnil(L);
    return lua_error(L);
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

}  // namespace

void LeaveErrorHandlingMode(lua_State* L) {
    if (lua_status(L) != LUA_ERRERR) return;
    lua_pushcfunction(L, RaiseNil);
    lua_pcall(L, 0, 0, 0);
    lua_pop(L, 1);
}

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
