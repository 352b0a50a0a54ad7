// What the HTTP guards of a context's server (serverguard.h) and session
// (sessionguard.h) share: their common limits, their refusal lines, and how
// they show a network text and stop a connection.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <map>
#include <string>

#include "common/logger/log.h"
#include "quellon-net-common/engine/refusallog.h"

namespace qnet {

namespace guard {

// How long a request may take, on either side, unless a guard is made with
// another limit; and how often a refusal of one cause is logged again.
constexpr std::chrono::seconds kRequestTimeLimit{10};
constexpr std::chrono::seconds kLogInterval{60};

// Texts from the network go into log lines as data.
std::string Shown(const char* text);

bool IsMethod(const char* method, const char* name);

// The library's next read on the socket fails, and it ends the request and
// the connection; unread data makes the kernel reset the connection, so a
// sender that does not stop is stopped.
void CloseSocket(GSocket* socket);

// Counts by key that hold no entry for a count of 0.
template <typename Count>
Count CountOf(const std::map<std::string, Count>& counts, const std::string& key) {
    auto count = counts.find(key);
    return count != counts.end() ? count->second : 0;
}
template <typename Count>
void CountDown(std::map<std::string, Count>& counts, const std::string& key) {
    auto count = counts.find(key);
    if (count != counts.end() && --count->second == 0) counts.erase(count);
}

// The refusal lines of one guard, logged under its source file's name.
class RefusalLines {
public:
    explicit RefusalLines(const char* source) : source_(source) {}

    // One line for a refusal, unless its cause was logged a moment ago. The
    // line names the place that refused: the caller's line and function,
    // taken where the call is written.
    template <typename Line>
    void Refused(const char* cause, const Line& line, const char* function = __builtin_FUNCTION(),
                 int at = __builtin_LINE()) {
        unsigned skipped = 0;
        if (!log_.Admit(cause, std::chrono::steady_clock::now(), skipped)) return;
        auto stream = qx::logger::Logger::getLogger()->getStream(
            source_, function, at, qx::logger::Logger::eWarning, qx::logger::color::kWarning);
        stream << "UPnP: ";
        line(stream);
        if (skipped > 0) stream << " (" << skipped << " more since the last such line)";
    }

private:
    const char* const source_;
    RefusalLog log_{kLogInterval};
};

}  // namespace guard

}  // namespace qnet
