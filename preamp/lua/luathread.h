// The Lua thread: the one thread that runs the user-interface script
// "lua/preamp.lua" (relative to the working directory). It builds a runner
// with the display libraries, calls SetupDisplay, initialises the display
// manager under the display lock, calls PreampSetup, and then calls
// PreampMain back to back while its run flag is set; event polling, drawing
// and pacing are the script's. After a failed entry-point call, and when the
// thread ends, it gives back the locks the script took through the lock
// getters and did not release (luainterface.h). When it ends it closes the
// script's state and clears the display manager's surfaces, which were the
// script's.
//
// An exception leaving the thread (a script that does not load, a display
// lock that times out, an Init that throws) is reported and ends the
// process through the emergency shutdown. That shutdown's Lua step closes
// the drawing gate (drawinggate.h): the thread stops at its next drawing,
// also inside a script call that never returns, before SDL is shut down.
//
// At most one Lua thread runs. The subsystems it uses must outlive it: the
// application stops it (StopLuaThread) and waits for its end
// (AwaitLuaThreadEnd) before it releases them.
#pragma once

#include <chrono>

// How long a caller waits for a Lua thread that was asked to stop: longer
// than the longest lock wait (10000 ms) that can hold up the script's last call.
constexpr std::chrono::milliseconds kLuaThreadEndWait{15000};

// Sets the run flag and starts the Lua thread. Throws std::runtime_error,
// after an error line, when the manager holds no display manager
// (CreateSubsystems first) or when an earlier Lua thread is still running
// (see AwaitLuaThreadEnd); a thread that cannot be started throws the thread
// library's error, leaving the flag set.
void StartLuaThread();

// Clears the run flag and returns at once; the thread ends after its
// current call. Also the emergency shutdown's step, connected when the
// library is loaded.
void StopLuaThread();

// Returns once no Lua thread runs. A thread asked to stop is waited for up
// to kLuaThreadEndWait; one whose flag is still set, or one that outlasts
// the wait, makes it throw std::runtime_error after an error line naming
// `caller`.
void AwaitLuaThreadEnd(const char* caller);
