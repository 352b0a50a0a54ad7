// The gate through which the user-interface script reaches SDL and the
// display, closed for the process's end. Every Lua function of the SDL
// binding (SDL, IMG, the surface methods and their collection) and of the
// Display table is registered behind it, and the Lua thread passes it for
// its own display work. Once the emergency shutdown has closed it, a thread
// that comes to it stops there for good, its state left as it is: nothing
// draws after SDL_Quit, however long the script's current call runs.
//
// A Lua error raised inside a gated function skips its way out (the
// interpreter does not unwind C++ frames on every target): the thread that
// called the script forgets such passages once the call has returned
// (ForgetOpenPassages). Until then the shutdown counts the thread as inside,
// and waits for it at most its bounded moment.
#pragma once

#include <lua.hpp>

namespace amp {
namespace drawing {

// As luaL_register(L, libname, functions), each function behind the gate:
// a table named `libname` (nullptr: the table on top of the stack) gets the
// functions and is left on top of the stack.
void RegisterGated(lua_State* L, const char* libname, const luaL_Reg* functions);

// The calling thread's display work in C++ (which unwinds): it stops at the
// constructor once the gate is closed.
class Passage {
public:
    Passage();
    ~Passage();
    Passage(const Passage&) = delete;
    Passage& operator=(const Passage&) = delete;
};

// Closes the gate for good. Async-signal-safe.
void CloseGate() noexcept;

// Waits until no thread is inside the gate (each one then has stopped at it
// or left it), at most `limitMs`; false when one still is. Call it only
// from a thread that is not inside itself. Async-signal-safe: atomics and
// nanosleep only.
bool AwaitNoneInside(long limitMs) noexcept;

// The calling thread is outside every gated function (the script's call has
// returned): passages that a raised error left open are forgotten.
void ForgetOpenPassages();

}  // namespace drawing
}  // namespace amp
