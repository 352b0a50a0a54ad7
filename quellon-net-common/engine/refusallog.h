// Lines about refusals and retries that cannot flood the log: the first of a
// cause is logged, later ones of that cause at most once per interval, each
// with the number not logged since the line before. Whatever a host on the
// network does (announce fresh devices, open connections, refuse
// subscriptions) then costs the log a line per cause and interval.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace qnet {

class RefusalLog {
public:
    explicit RefusalLog(std::chrono::milliseconds interval) : interval_(interval) {}
    // Whether a refusal of `cause` at `now` is logged; when it is, `skipped`
    // is the number of refusals of that cause not logged since the last line.
    bool Admit(const std::string& cause, std::chrono::steady_clock::time_point now, unsigned& skipped);

private:
    struct Cause {
        std::chrono::steady_clock::time_point logged;
        unsigned skipped = 0;
    };
    const std::chrono::milliseconds interval_;
    std::map<std::string, Cause> causes_;  // a fixed set of causes
};

}  // namespace qnet
