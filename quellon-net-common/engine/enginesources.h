// Timers and watches on the engine thread's main context. The reference a
// start returns is the caller's; StopSource ends the source (also from its
// own callback) and drops that reference.
#pragma once

#include <glib.h>

#include <chrono>

namespace qnet {

// Runs `callback` on the calling thread's default context (the engine
// thread's) whenever the source fires.
GSource* AttachSource(GSource* source, GSourceFunc callback, gpointer data);
GSource* StartTimer(std::chrono::seconds after, GSourceFunc callback, gpointer data);
// Ends the source, if there is one, and clears the pointer.
void StopSource(GSource*& source);

}  // namespace qnet
