/*
 * Resolves the unit's absolute paths under $AMP_ROOT when it is set, and quotes text as one shell
 * word so resolved paths fit fixed command lines.
 */
#include "common/unitpath.h"

#include <cstdlib>

namespace Common {

std::string UnitPath(const std::string& path) {
    if (path.empty() || path[0] != '/') return path;
    const char* root = std::getenv("AMP_ROOT");
    if (root == nullptr || *root == '\0') return path;
    std::string prefix(root);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    return prefix + path;
}

std::string ShellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

std::string ShellQuotedUnitPath(const std::string& path) { return ShellQuote(UnitPath(path)); }

}  // namespace Common
