// The one thread of the process that owns every GUPnP, GSSDP and libsoup
// object. It runs a GLib main context of its own; every signal of those
// libraries, and so every callback into our UPnP code, runs on it.
//
// Contract:
//  - Acquire() hands out the process's engine thread, starting it for the
//    first holder. It keeps running while anyone holds it; the last holder's
//    release quits its loop and joins it. Never release the last reference on
//    the engine thread itself.
//  - Objects of those libraries are created, used and released only on the
//    engine thread (GLib binds their sockets and timers to the main context
//    that is the thread default where they are made).
//  - Work on the engine thread never blocks: it takes no lock that a thread
//    waiting in RunAndWait may hold, sleeps never, and waits for no peer.
//  - An exception that leaves posted work is logged at error level; the
//    thread goes on. RunAndWait hands it to its caller instead.
#pragma once

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "common/thread.h"

namespace qnet {

class EngineThread {
public:
    static std::shared_ptr<EngineThread> Acquire();
    ~EngineThread();
    EngineThread(const EngineThread&) = delete;
    EngineThread& operator=(const EngineThread&) = delete;

    // The main context that the engine thread runs; push it as thread default
    // only on the engine thread (it already is there).
    GMainContext* MainContext() const { return context_; }
    bool IsEngineThread() const;

    // Runs `work` on the engine thread and returns when it has run. When the
    // engine thread does not take the work within `limit` (it is busy or
    // stuck), the work is withdrawn, never runs, and the result is false.
    // Work that the thread has taken always runs to its end before this
    // returns, so the work may use the caller's locals. An exception from the
    // work is thrown here. Called on the engine thread, runs the work at once.
    bool RunAndWait(const std::function<void()>& work, std::chrono::milliseconds limit);

    // Queues `work` for the engine thread and returns at once. The work must
    // hold what it uses (shared or weak pointers): its caller may be gone.
    void Post(std::function<void()> work);

private:
    struct Task;

    EngineThread();
    void Run();
    void Enqueue(std::shared_ptr<Task> task);
    static gboolean DispatchQueued(gpointer self) noexcept;
    // Releases whatever the libraries still had in flight: pending sources
    // dispatch their cancellations before the context goes.
    void Drain();

    GMainContext* context_;
    GMainLoop* loop_;
    Common::StartedThread thread_;

    std::mutex mutex_;
    std::condition_variable changed_;          // with mutex_: a task was taken or finished
    std::deque<std::shared_ptr<Task>> queue_;  // guarded by mutex_
    bool dispatchScheduled_ = false;           // guarded by mutex_
};

}  // namespace qnet
