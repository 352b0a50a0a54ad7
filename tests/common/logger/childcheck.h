// Checks made inside a RunInChild scenario: the logger is a process
// singleton, so each scenario configures it in a fresh child of its own.
#pragma once

#include <cstdio>
#include <string>

#include "common/logger/log.h"

// Ends the scenario with status 1 and says which check failed.
#define CHILD_CHECK(cond)                                                        \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);   \
            return 1;                                                            \
        }                                                                        \
    } while (0)

namespace logtest {

using qx::logger::Logger;

// Everything but the time stamp of each line: what follows its first ':'
// after the seconds (the stamp itself holds colons).
inline std::string StripStamps(const std::string& text) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size() - 1;
        std::string line = text.substr(pos, end - pos + 1);
        // "YYYY-MM-DDTHH:MM:SS[.ffffff]" then ':' or ' '.
        if (line.size() > 19 && line[4] == '-' && line[10] == 'T') {
            size_t cut = 19;
            if (line[cut] == '.') cut += 7;
            line = line.substr(cut);
        }
        out += line;
        pos = end + 1;
    }
    return out;
}

}  // namespace logtest
