/*
 * Queues devices for wake-on-LAN and wakes them one at a time on a worker started by the first
 * non-empty Wake. The queue and stop flag are shared under one mutex and condition variable.
 */
#include "preamp/upnp/roomwaker.h"

#include <algorithm>

#include "common/thread.h"
#include "common/threadfailure.h"
#include "quellon-net-common/quellon-net/wakeonlan.h"

namespace amp {

// With the queue cleared and stopping_ set, Run wakes no further device; joinable covers a waker
// that never started its thread.
RoomWaker::~RoomWaker() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void RoomWaker::Wake(const std::vector<Device>& devices) {
    if (devices.empty()) return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const Device& device : devices) {
            // Duplicates are matched by MAC text only: two devices with the same MAC in one call,
            // or one already queued, give one run.
            const bool waiting = std::any_of(queue_.begin(), queue_.end(), [&](const Device& queued) {
                return queued.second == device.second;
            });
            if (!waiting) queue_.push_back(device);
        }
        if (!thread_.joinable()) thread_ = Common::StartThread(Common::stack::kWorker, [this] { Run(); });
    }
    changed_.notify_all();
}

void RoomWaker::Run() {
    try {
        for (;;) {
            Device device;
            {
                std::unique_lock<std::mutex> wait(mutex_);
                changed_.wait(wait, [this] { return stopping_ || !queue_.empty(); });
                // stopping_ is checked first, so a stop ends the loop even while devices remain.
                if (stopping_) return;
                device = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs outside the lock, so Wake never waits for the tool.
            qnet::WakeDevice(device.first, device.second);
        }
    } catch (...) {
        Common::ReportThreadFailure("room_waker");
    }
}

}  // namespace amp
