#include "preamp/control/watchdogtimer.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <ctime>
#include <optional>
#include <utility>

#include "common/clock.h"
#include "common/logger/log.h"
#include "common/logger/logsources.h"
#include "common/thread.h"
#include "common/threadfailure.h"

// The timer was written with the network monitor; its lines keep that name.
QLOG_SOURCE(qx::logger::sources::kNetworkMonitor);

namespace amp {

namespace {

// A wall clock that moved this far during one period was set, not run.
const time_t kBigClockStep = 86400;

}  // namespace

void watchdogTimeout() {}

void timer::Sleep(std::chrono::milliseconds period) {
    boost::this_thread::sleep(boost::posix_time::milliseconds(period.count()));
}

timer::timer(Wait wait) : wait_(std::move(wait)) {}

timer::~timer() { stop(); }

void timer::start() {
    boost::lock_guard<boost::mutex> guard(mutex_);
    if (period_ <= 0) return;
    if (worker_.joinable()) {
        worker_.interrupt();
        worker_.join();
    }
    // A boost::thread for its interruption points, with the stacks StartThread gives.
    boost::thread::attributes attributes;
    attributes.set_stack_size(Common::stack::kWorker);
    worker_ = boost::thread(attributes, [this] {
        Common::SignalStack signalStack;
        timer_worker{this}();
    });
    running_ = true;
}

void timer::stop() {
    boost::lock_guard<boost::mutex> guard(mutex_);
    if (!running_) return;
    worker_.interrupt();
    worker_.join();
    running_ = false;
}

void timer::set_period(int ms) {
    const bool wasRunning = running();
    if (wasRunning) stop();
    {
        boost::lock_guard<boost::mutex> guard(mutex_);
        period_ = ms;
    }
    if (wasRunning) start();
}

int timer::period() {
    boost::lock_guard<boost::mutex> guard(mutex_);
    return period_;
}

bool timer::running() {
    boost::lock_guard<boost::mutex> guard(mutex_);
    return running_;
}

void timer::timer_worker::operator()() {
    try {
        owner->Work();
    } catch (const boost::thread_interrupted&) {
        // stop() or a restart: the normal end of the worker.
    } catch (...) {
        Common::ReportThreadFailure("WatchdogTimerThread");
    }
}

void timer::Work() {
    for (;;) {
        const std::optional<time_t> t0 = Common::WallClockNow();
        // A period, not a wall-clock deadline: a clock that is set or cannot
        // be read must not move the end of the wait.
        wait_(std::chrono::milliseconds(period_));
        const std::optional<time_t> t1 = Common::WallClockNow();
        boost::this_thread::disable_interruption noInterruption;
        // A clock that could not be read shows no step.
        if (!t0 || !t1 || *t1 - *t0 < kBigClockStep)
            expired();
        else
            QLOG_INFO << "Would have let watchdog expire, but there was a big time delta";
    }
}

}  // namespace amp
