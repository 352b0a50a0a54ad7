// GUPnP's services send their event messages (NOTIFY) through sessions of
// their own, which no context hands out. The class-wide hooks here see every
// session's event messages and tell each listener registered for the main
// context of the thread that sends them (the server guard's held
// cancellations, heldcancellations.h) when one is queued and when it is done.
#pragma once

#include <glib.h>
#include <libsoup/soup.h>

#include <memory>
#include <string>

namespace qnet {

// Told of the event messages of one thread, by subscription (SID).
class EventMessageListener {
public:
    virtual void EventQueued(const std::string& sid) = 0;
    // Answered, failed or timed out.
    virtual void EventDone(const std::string& sid) = 0;

protected:
    ~EventMessageListener() = default;
};

// Passes the event messages sent on the thread whose default main context
// is `context` to `listener`, as long as it lives. Call it on that thread.
void WatchEventMessages(GMainContext* context, std::weak_ptr<EventMessageListener> listener);

}  // namespace qnet
