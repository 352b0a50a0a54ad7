// GUPnP's services send their event messages (NOTIFY) through sessions of
// their own, which no context hands out, and a service never lets go of a
// subscription cancelled before its first event message is done. The
// class-wide hooks here see every session's event messages; a
// CancellationHold, registered for the main context of the engine thread,
// holds the service's part of each cancellation (UNSUBSCRIBE) back until its
// subscription has no event message on its way; the subscriber has its
// answer at once.
#pragma once

#include <glib.h>
#include <libsoup/soup.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace qnet {

class CancellationHold {
public:
    CancellationHold() = default;
    CancellationHold(const CancellationHold&) = delete;
    CancellationHold& operator=(const CancellationHold&) = delete;

    // Whether an event message of the subscription `sid` is on its way.
    bool Sending(const std::string& sid) const { return sending_.count(sid) != 0; }
    // Runs `cancel` once the last event message of the subscription `sid`
    // that is on its way now is done (answered, failed or timed out); at
    // once when none is.
    void AfterEvents(const std::string& sid, std::function<void()> cancel);

    void EventQueued(const std::string& sid) { ++sending_[sid]; }
    void EventDone(const std::string& sid);

private:
    std::map<std::string, unsigned> sending_;                    // by SID: queued and not done
    std::multimap<std::string, std::function<void()>> waiting_;  // by SID
};

// Passes the event messages sent on the thread whose default main context
// is `context` to `hold`, as long as it lives. Call it on that thread.
void WatchEventMessages(GMainContext* context, std::weak_ptr<CancellationHold> hold);

}  // namespace qnet
