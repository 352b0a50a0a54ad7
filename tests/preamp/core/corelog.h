// What the process logged while a LogWatch lives, read back from the log
// file of this test program (set up in a temporary folder once).
#pragma once

#include <string>

namespace coretest {

class LogWatch {
public:
    LogWatch();
    std::string Text() const;
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

private:
    std::string file;
    long start;
};

}  // namespace coretest
