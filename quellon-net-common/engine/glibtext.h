// Texts that the GLib-based libraries hand over to their caller (to be freed
// with g_free), and texts handed to them.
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

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD:
// what GLib's and GUPnP's escapers may be given (they take a lead byte's
// length on trust and would read past the end of the text).
inline std::string ValidUtf8(const std::string& text) {
    return TakeText(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
}

}  // namespace qnet
