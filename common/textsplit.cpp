/*
 * Splits text at a character and escapes line breaks so that outside text stays on one log line;
 * neither function keeps any state.
 */
#include "common/textsplit.h"

namespace Common {

std::vector<std::string> SplitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        // After a trailing separator, start equals the size and substr yields the final empty
        // part: "a," gives "a" and "".
        start = end + 1;
    }
}

std::string OneLine(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

}  // namespace Common
