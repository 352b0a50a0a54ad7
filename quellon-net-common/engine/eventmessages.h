// GUPnP's services send their event messages (NOTIFY) through sessions of
// their own, which no context hands out, and a service never lets go of a
// subscription cancelled before its first event message is done. The
// class-wide hooks here see every session's event messages; a
// CancellationHold, registered for the main context of the engine thread,
// holds each cancellation (UNSUBSCRIBE) back until its subscription has no
// event message on its way.
#pragma once

#include <glib.h>
#include <libsoup/soup.h>

#include <map>
#include <memory>
#include <string>

namespace qnet {

class CancellationHold {
public:
    CancellationHold() = default;
    CancellationHold(const CancellationHold&) = delete;
    CancellationHold& operator=(const CancellationHold&) = delete;
    ~CancellationHold();

    // Pauses the cancellation `msg` of the subscription `sid` while an event
    // message of it is on its way; it goes on when the last one is done.
    void Hold(const std::string& sid, SoupServerMessage* msg);
    // `msg` ended (answered, or its connection closed): nothing to let go.
    void Finished(SoupServerMessage* msg);

    void EventQueued(const std::string& sid) { ++sending_[sid]; }
    void EventDone(const std::string& sid);

private:
    std::map<std::string, unsigned> sending_;              // by SID: queued and not done
    std::multimap<std::string, SoupServerMessage*> held_;  // by SID: references
};

// Passes the event messages sent on the thread whose default main context
// is `context` to `hold`, as long as it lives. Call it on that thread.
void WatchEventMessages(GMainContext* context, std::weak_ptr<CancellationHold> hold);

}  // namespace qnet
