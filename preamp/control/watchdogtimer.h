// The watchdog timer the network monitor holds: a periodic timer with a
// thread of its own.
#pragma once

#include <boost/signals2/signal.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <chrono>
#include <functional>

namespace amp {

// Does nothing and is connected to nothing: no part of the unit consumes the
// watchdog's firing.
void watchdogTimeout();

// A periodic timer with a thread of its own. Each elapsed period raises
// `expired` on the worker thread, unless the wall clock jumped by a day or
// more during the wait (a clock set from the network must not fire it).
class timer {
public:
    // The worker's wait of one period. It must be a Boost interruption point
    // (stop() and a restart interrupt it). Tests hand a wait on a clock they move.
    using Wait = std::function<void(std::chrono::milliseconds period)>;
    // The firmware's wait: sleeps the period.
    static void Sleep(std::chrono::milliseconds period);

    explicit timer(Wait wait = &timer::Sleep);
    virtual ~timer();
    timer(const timer&) = delete;
    timer& operator=(const timer&) = delete;

    // Starts (or restarts, so the countdown begins again) the worker when
    // the period is above 0. Not to be called from a slot of `expired`.
    void start();
    void stop();
    // A running timer is restarted so that the new period applies at once.
    void set_period(int ms);
    int period();
    bool running();

    struct timer_worker {
        timer* owner;
        void operator()();
    };

    boost::signals2::signal<void()> expired;

private:
    void Work();

    // The worker reads period_ without the mutex: the period only changes
    // while no worker thread exists (set_period stops it first).
    int period_ = 0;        // guarded by mutex_
    const Wait wait_;       // set once, before any worker
    bool running_ = false;  // guarded by mutex_
    boost::mutex mutex_;
    boost::thread worker_;  // guarded by mutex_
};

}  // namespace amp
