// Texts that the GLib-based libraries hand over to their caller (to be freed
// with g_free).
#pragma once

#include <glib.h>

#include <string>

namespace qnet {

// A copy of the text, empty for none; the original is freed.
inline std::string TakeText(char* text) {
    std::string result = text != nullptr ? text : "";
    g_free(text);
    return result;
}

}  // namespace qnet
