// The event connections of GUPnP's services (each sends its event messages,
// NOTIFY, through a session of its own: ten connections, taken first come,
// first served) shared out by subscriber host, for every session of the
// process, through class-wide hooks and libsoup's connection gate
// (deps/libsoup3):
//  - an event message ends within kEventDeadline of its connection's start,
//    answered or not, however slowly its answer trickles in: its connection
//    is closed then; one still without a connection kEventQueueWait after
//    its queueing is given up (it fails, unsent);
//  - a subscriber host (its callbacks' address, whatever their ports) holds at
//    most half of a session's connections at once; its further messages
//    wait their turn in the session's queue, and a waiting message of the
//    host holding the fewest goes first;
//  - a host holding none that finds every connection taken gets one, and the
//    connection given back goes to it: a failing host's (whose last message
//    that ended was given up, by any of these bounds) at once; else the host
//    holding the most gives back its newest, if it holds two; where each
//    holds one, the connection that has waited longest for its answer gives
//    way once it has waited kEventGrace, which a slow subscriber that
//    answers within a few seconds never reaches, to the host of the newest
//    message waiting (a line of silent hosts queued before it stays behind).
//    The message given up fails;
//  - a failing host waits behind every other until one of its messages is
//    answered;
//  - a subscription keeps at most kMaxUnsentPerSubscription messages waiting
//    for a connection, and a session kMaxUnsentPerSession: past either, the
//    subscription's oldest waiting message, or the oldest of the host
//    holding the most, is given up. A subscriber that takes its events
//    never has that many waiting and gets every one.
// Each cut is logged, once per cause and interval.
#pragma once

#include <chrono>

namespace qnet {

constexpr std::chrono::seconds kEventDeadline{30};
constexpr std::chrono::seconds kEventGrace{10};
// Long enough for a host's messages beyond its share of the connections to
// take their turns behind messages that run to their deadline.
constexpr std::chrono::seconds kEventQueueWait{3 * kEventDeadline};
constexpr unsigned kMaxUnsentPerSubscription = 8;
constexpr unsigned kMaxUnsentPerSession = 256;

// Shares the event connections of every session of the process from now on;
// once is enough, any thread.
void ShareEventConnections();

}  // namespace qnet
