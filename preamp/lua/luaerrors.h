// How the Lua runner and the native functions it offers the script report
// errors: the message handler that logs a stack trace, and the raise of an
// exception of the host code, which must never unwind through the
// interpreter's frames.
#pragma once

#include <exception>

struct lua_State;

// The message handler of LuaRunner's calls: logs the message with a stack
// trace, after which the call fails with the text "C++ exception", as when a
// host exception reaches LuaJIT. Called directly by a library function, it
// raises that error itself (RaiseHostError). A message that it cannot trace
// passes unchanged, and then a direct call returns 1 without raising.
int lua_traceback(lua_State* L);

// Raises the error "C++ exception" the interpreter's way, as LuaJIT turns a
// host exception that reaches its frames into a Lua error: the message
// handler passes it on without logging it again. Never returns.
int RaiseHostError(lua_State* L);

// A native function for Lua that runs `F` and turns a std::exception that
// leaves it into RaiseHostError's error, raised once the handler has ended.
// No exception may cross the interpreter's frames: a LuaJIT without external
// unwinding cannot unwind them and ends the process.
template <int (*F)(lua_State*)>
int CatchHostExceptions(lua_State* L) {
    try {
        return F(L);
    } catch (const std::exception&) {
        // Only the host's exceptions: on amd64 the interpreter's own errors
        // unwind as foreign exceptions and must pass.
    }
    return RaiseHostError(L);
}

// LuaJIT leaves a state whose message handler raised in its error-handling
// mode, so the next error would log "error in error handling" instead of its
// stack trace. An error caught without a handler ends that mode.
void LeaveErrorHandlingMode(lua_State* L);
