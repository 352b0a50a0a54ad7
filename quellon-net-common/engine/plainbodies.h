// No HTTP session of the process decodes a compressed body. A body is bounded
// on the wire only: a few KiB of gzip, twice over, decode to gigabytes. The
// contexts' sessions are built without a content decoder (sessionguard.h),
// but GUPnP's services send their event messages through sessions of their
// own, which keep libsoup's and would ask every subscriber for a compressed
// answer. Once KeepBodiesPlain has run, every request queued on any session
// goes out without Accept-Encoding and its answer's body is read as it came.
#pragma once

namespace qnet {

// Hooks every session of the process from now on; once is enough, any thread.
void KeepBodiesPlain();

}  // namespace qnet
