// Wakes the devices of the unit's room on a thread of its own.
//
// Leaving standby asks for the wake-up with the main configuration's, the
// settings model's and the UPnP subsystem's locks held; each run of the
// wake-on-LAN tool may last up to its deadline, so the runs never happen
// there: Wake queues the devices and returns at once. The thread wakes them
// in the order queued, each run awaited before the next, and takes no lock
// of the caller's while a tool runs. The thread starts with the first
// request. A device still waiting in the queue is not queued again, so
// standby toggled while a tool hangs cannot grow the queue beyond the room.
//
// Destruction drops the devices not started yet and waits for the one being
// woken (at most one tool deadline).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/thread.h"

namespace amp {

class RoomWaker {
public:
    // A device to wake: its name (for the log) and its MAC address text.
    using Device = std::pair<std::string, std::string>;

    RoomWaker() = default;
    ~RoomWaker();
    RoomWaker(const RoomWaker&) = delete;
    RoomWaker& operator=(const RoomWaker&) = delete;

    // Queues the devices whose MAC address is not waiting yet, and returns.
    // std::system_error when the thread cannot be started.
    void Wake(const std::vector<Device>& devices);

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable changed_;  // with mutex_: a device was queued, or stopping_ set
    std::deque<Device> queue_;         // guarded by mutex_
    bool stopping_ = false;            // guarded by mutex_
    Common::StartedThread thread_;     // started under mutex_ by the first Wake; joined by the destructor
};

}  // namespace amp
