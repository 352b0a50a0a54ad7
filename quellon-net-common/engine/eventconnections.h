// The event connections of GUPnP's services (each sends its event messages,
// NOTIFY, through a session of its own: ten connections, taken first come,
// first served) shared out by subscriber host, for every session of the
// process, through class-wide hooks and libsoup's connection gate
// (deps/libsoup3):
//  - an event message ends within kEventDeadline of its connection's start,
//    answered or not, however slowly its answer trickles in: its connection
//    is closed then;
//  - a subscriber host (its callbacks' address, whatever their ports) holds at
//    most half of a session's connections at once; its further messages
//    wait their turn in the session's queue, and a waiting message of the
//    host holding the fewest goes first;
//  - a host holding none that finds every connection taken gets one, and the
//    connection given back goes to it: the host holding the most gives back
//    its newest, if it holds two; where each holds one, the connection that
//    has waited longest for its answer gives way once it has waited
//    kEventGrace, which a slow subscriber that answers within a few seconds
//    never reaches. The message given up fails.
// Each cut is logged, once per cause and interval.
#pragma once

#include <chrono>

namespace qnet {

constexpr std::chrono::seconds kEventDeadline{30};
constexpr std::chrono::seconds kEventGrace{10};

// Shares the event connections of every session of the process from now on;
// once is enough, any thread.
void ShareEventConnections();

}  // namespace qnet
