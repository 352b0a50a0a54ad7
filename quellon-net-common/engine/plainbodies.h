// No HTTP session of the process decodes a compressed body, and none reads
// an answer's body beyond kMaxAnswerBody. A body is bounded on the wire only:
// a few KiB of gzip, twice over, decode to gigabytes. The contexts' sessions
// are built without a content decoder (sessionguard.h), but GUPnP's services
// send their event messages through sessions of their own, which keep
// libsoup's and would ask every subscriber for a compressed answer, and read
// each answer whole into memory. Once KeepBodiesPlain has run, every request
// queued on any session goes out without Accept-Encoding, its answer's body
// is read as it came, and a body over the bound (announced, or counted as it
// comes) fails its request and closes its connection: the bound is the
// dependency folder's libsoup's own (deps/libsoup3), so no session and no way
// of reading a body misses it. Each refusal is logged, once per interval.
#pragma once

#include <glib.h>

namespace qnet {

// Descriptions and service descriptions of real peers stay far below this (a
// few to some tens of KiB); an answer to an event message has no body.
constexpr goffset kMaxAnswerBody = 256 * 1024;

// Hooks every session of the process from now on; once is enough, any thread.
void KeepBodiesPlain();

}  // namespace qnet
