// The bodies of the C entry points of the engine and the control point
// (GLib sources, GSSDP, GUPnP and libsoup signals and async callbacks).
// Nothing may unwind through the C library's frames, which end the process,
// so each entry point is noexcept and runs its body through Guarded: what
// escapes the body is logged once ("UPnP: <where> failed: <what>") and the
// library gets the harmless answer the caller names.
#pragma once

#include <utility>

namespace qnet {

// Logs the exception being handled for `where`. Call only inside a catch
// block; never throws.
void ReportEscapedException(const char* where) noexcept;

template <typename Body>
void Guarded(const char* where, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        ReportEscapedException(where);
    }
}

template <typename Result, typename Body>
Result Guarded(const char* where, Result onFailure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        ReportEscapedException(where);
        return onFailure;
    }
}

}  // namespace qnet
