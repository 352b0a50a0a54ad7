#include "preamp/lua/drawinggate.h"

#include <time.h>
#include <unistd.h>

#include <atomic>

namespace amp {
namespace drawing {

namespace {

std::atomic<bool> closed(false);
// Threads with a passage open. A thread counts itself before it looks at
// `closed`, and the shutdown closes before it counts (both sequentially
// consistent): either the thread sees the gate closed and stops, or the
// shutdown sees it inside and waits.
std::atomic<int> threadsInside(0);
// The calling thread's open passages (nested: a collection inside a call).
thread_local int depth = 0;

void Leave() {
    if (depth > 0 && --depth == 0) threadsInside.fetch_sub(1);
}

[[noreturn]] void Stop() {
    ForgetOpenPassages();  // it is no longer inside: it draws no more
    for (;;) pause();
}

void Enter() {
    if (depth++ == 0) threadsInside.fetch_add(1);
    if (closed.load()) Stop();
}

// The function behind the gate is the upvalue's registration entry.
int Gated(lua_State* L) {
    const luaL_Reg* entry = static_cast<const luaL_Reg*>(lua_touserdata(L, lua_upvalueindex(1)));
    Enter();
    const int results = entry->func(L);
    Leave();
    return results;
}

}  // namespace

void RegisterGated(lua_State* L, const char* libname, const luaL_Reg* functions) {
    static const luaL_Reg none[] = {{nullptr, nullptr}};
    if (libname != nullptr) luaL_register(L, libname, none);
    for (const luaL_Reg* entry = functions; entry->name != nullptr; ++entry) {
        lua_pushlightuserdata(L, const_cast<luaL_Reg*>(entry));
        lua_pushcclosure(L, Gated, 1);
        lua_setfield(L, -2, entry->name);
    }
}

Passage::Passage() { Enter(); }

Passage::~Passage() { Leave(); }

void CloseGate() noexcept { closed.store(true); }

bool AwaitNoneInside(long limitMs) noexcept {
    const struct timespec tick = {0, 10 * 1000 * 1000};
    for (long waited = 0; threadsInside.load() > 0; waited += 10) {
        if (waited >= limitMs) return false;
        nanosleep(&tick, nullptr);
    }
    return true;
}

void ForgetOpenPassages() {
    if (depth > 0) {
        depth = 0;
        threadsInside.fetch_sub(1);
    }
}

}  // namespace drawing
}  // namespace amp
