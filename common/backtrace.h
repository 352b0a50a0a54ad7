// The stack of the calling thread, printed for a time-out or a crash.
#pragma once

namespace Common {

// Prints the calling thread's stack on the standard output, one line per
// frame ("BT <n>: IP:0x.. SP:0x.. OFFP:0x.. symbol: <name>"), frame 0 being
// the caller. Walks with the system's unwinder and names what the dynamic
// symbol tables name; allocates nothing and waits for no lock of the
// standard output's stream (each line is one write to its descriptor): it
// runs inside signal handlers and timed-out lock waits.
void LogBacktrace();

}  // namespace Common
