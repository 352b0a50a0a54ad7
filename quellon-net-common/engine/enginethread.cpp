/*
 * Runs one process-wide GLib main loop on a thread of its own and lets other threads hand work to
 * it. Acquire shares a single instance through a weak pointer, so the thread lives as long as some
 * holder does, and the destructor quits the loop and joins. Post and RunAndWait wrap work in a
 * Task and queue it under mutex_, and one idle source runs DispatchQueued over the whole queue in
 * order. RunAndWait then waits on changed_ for its task's state to move.
 */
#include "quellon-net-common/engine/enginethread.h"

#include <exception>
#include <stdexcept>

#include "common/logger/log.h"
#include "quellon-net-common/engine/callbackguard.h"

QLOG_SOURCE("enginethread.cpp");

namespace qnet {

namespace {

// Sources still pending when the loop ends are dispatched this many times at
// most: enough for cancelled transfers and closed sockets to report back.
constexpr int kDrainIterations = 1000;

std::mutex instanceMutex;
// Weak, so that the last holder's release ends the thread rather than this registry keeping it; a
// later Acquire then starts a new one.
std::weak_ptr<EngineThread> instance;  // guarded by instanceMutex

void LogEscapedException(const char* what) { QLOG_ERROR << "UPnP engine work failed: " << what; }

}  // namespace

struct EngineThread::Task {
    // A task moves from kQueued to kRunning to kDone, or from kQueued to kWithdrawn when its
    // waiter gives up; a withdrawn task is skipped when popped.
    enum class State { kQueued, kRunning, kDone, kWithdrawn };

    std::function<void()> work;
    bool waitedFor = false;        // RunAndWait hands exceptions to its caller
    State state = State::kQueued;  // guarded by the engine thread's mutex_
    std::exception_ptr error;      // written before kDone
};

std::shared_ptr<EngineThread> EngineThread::Acquire() {
    std::lock_guard<std::mutex> guard(instanceMutex);
    std::shared_ptr<EngineThread> engine = instance.lock();
    if (!engine) {
        engine.reset(new EngineThread());
        instance = engine;
    }
    return engine;
}

// context_ and loop_ are declared before thread_, so both exist before Run starts on the new
// thread.
EngineThread::EngineThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = Common::StartThread(Common::stack::kLibraries, [this] { Run(); });
}

EngineThread::~EngineThread() {
    if (IsEngineThread()) {
        // Joining itself would never return; this is a fault of the caller.
        QLOG_FATAL << "The UPnP engine thread released its last reference to itself";
        std::terminate();
    }
    // Quitting from another thread wakes the loop; Run then still dispatches the queue and drains
    // before the join returns.
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

bool EngineThread::IsEngineThread() const { return thread_.IsCurrentThread(); }

void EngineThread::Run() {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    // Work posted before the last release still runs: it may hold objects
    // that must be released here.
    DispatchQueued(this);
    Drain();
    g_main_context_pop_thread_default(context_);
}

void EngineThread::Drain() {
    for (int i = 0; i < kDrainIterations && g_main_context_iteration(context_, FALSE); ++i) {
    }
}

void EngineThread::Enqueue(std::shared_ptr<Task> task) {
    std::lock_guard<std::mutex> guard(mutex_);
    queue_.push_back(std::move(task));
    // One idle source serves every task queued until the dispatcher finds the queue empty and
    // clears the flag under this same mutex, so no queued task is left without a pending dispatch.
    if (dispatchScheduled_) return;
    dispatchScheduled_ = true;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &EngineThread::DispatchQueued, this, nullptr);
    g_source_attach(source, context_);
    // The attached context keeps its own reference; the source goes when the callback returns
    // G_SOURCE_REMOVE.
    g_source_unref(source);
}

gboolean EngineThread::DispatchQueued(gpointer data) noexcept {
    return Guarded("the engine's queue", G_SOURCE_REMOVE, [&]() -> gboolean {
        auto* self = static_cast<EngineThread*>(data);
        for (;;) {
            std::shared_ptr<Task> task;
            {
                std::lock_guard<std::mutex> guard(self->mutex_);
                if (self->queue_.empty()) {
                    self->dispatchScheduled_ = false;
                    return G_SOURCE_REMOVE;
                }
                task = std::move(self->queue_.front());
                self->queue_.pop_front();
                if (task->state == Task::State::kWithdrawn) continue;
                task->state = Task::State::kRunning;
            }
            // Wakes a RunAndWait whose first wait looks for the task to leave kQueued.
            self->changed_.notify_all();
            try {
                task->work();
            } catch (const std::exception& e) {
                if (task->waitedFor)
                    task->error = std::current_exception();
                else
                    LogEscapedException(e.what());
            } catch (...) {
                if (task->waitedFor)
                    task->error = std::current_exception();
                else
                    LogEscapedException("unknown exception");
            }
            {
                std::lock_guard<std::mutex> guard(self->mutex_);
                task->state = Task::State::kDone;
            }
            self->changed_.notify_all();
        }
    });
}

bool EngineThread::RunAndWait(const std::function<void()>& work, std::chrono::milliseconds limit) {
    // Waiting here would block the very thread that has to run the work.
    if (IsEngineThread()) {
        work();
        return true;
    }
    auto task = std::make_shared<Task>();
    task->work = work;
    task->waitedFor = true;
    Enqueue(task);

    std::unique_lock<std::mutex> lock(mutex_);
    // Withdrawal happens under mutex_, the lock the dispatcher pops under, so a task is either
    // taken or withdrawn, never both.
    if (!changed_.wait_for(lock, limit, [&] { return task->state != Task::State::kQueued; })) {
        task->state = Task::State::kWithdrawn;
        return false;
    }
    changed_.wait(lock, [&] { return task->state == Task::State::kDone; });
    lock.unlock();
    if (task->error) std::rethrow_exception(task->error);
    return true;
}

void EngineThread::Post(std::function<void()> work) {
    auto task = std::make_shared<Task>();
    task->work = std::move(work);
    Enqueue(std::move(task));
}

}  // namespace qnet
