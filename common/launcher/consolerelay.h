// The launcher's copy of the application's console output onto its own.
//
// Every byte goes on unchanged and in order, a partial last line included.
// A read that finds the pipe empty waits for the next write, which goes on
// at once: a line written alone is never held back. After each copy the
// relay pauses for kConsoleGather before it reads again, so that the lines written
// meanwhile go on together: a burst of lines wakes the relay once per pause,
// not once per line. A write that fails drops what it could not write, as a
// console that has gone must not stop the copy (SIGPIPE acts as on any
// writer).
#pragma once

#include <chrono>

namespace launcher {

constexpr std::chrono::milliseconds kConsoleGather{5};

// Copies from `from` to `to` until `from` ends or fails to read.
void RelayConsole(int from, int to);

}  // namespace launcher
