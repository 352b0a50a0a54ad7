// One user's UPnP engine: the devices it hosts and the control points it
// runs, on every network interface that is up (loopback included), followed
// as interfaces come and go.
//
// Each engine has GUPnP contexts of its own (its own SSDP sockets and one
// HTTP port, free when the engine starts) and a private folder from which its
// descriptions are served; all engines of a process share the one counted
// engine thread (EngineThread). Engines therefore start and stop without
// disturbing each other. The HTTP traffic of every context is bounded in
// size, count and time (HttpGuard).
//
// Threads: the public methods are called from any thread except the engine
// thread, and are serialised by the engine's own mutex. They hand their
// work to the engine thread and wait for it at most kWaitLimit; an engine
// thread that does not take the work in time makes the call fail (logged).
// Engine-thread code never takes the engine's mutex. A caller that holds a
// lock which engine-thread code takes (a control point's lock) must let go
// of it first: otherwise the call fails after kWaitLimit.
#pragma once

#include <libgupnp/gupnp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quellon-net-common/engine/contextuser.h"
#include "quellon-net-common/engine/ctrlpointcancellations.h"
#include "quellon-net-common/engine/devicehost.h"
#include "quellon-net-common/engine/enginethread.h"
#include "quellon-net-common/engine/httpguard.h"

namespace qnet {

class UpnpEngine {
public:
    static constexpr std::chrono::milliseconds kWaitLimit{5000};
    // How long Stop waits for the cancellations of subscriptions to go out.
    static constexpr std::chrono::milliseconds kCancellationLimit{2000};

    // `requestTimeLimit` bounds each HTTP request of the engine's contexts,
    // served or sent (HttpGuard).
    explicit UpnpEngine(std::chrono::seconds requestTimeLimit = HttpGuard::kRequestTimeLimit);
    // Stops the engine.
    ~UpnpEngine();
    UpnpEngine(const UpnpEngine&) = delete;
    UpnpEngine& operator=(const UpnpEngine&) = delete;

    // Devices and control points of the engine. One added to a running
    // engine starts at once (a device's SetupServices runs on the calling
    // thread). False when it cannot be started, or is not there to remove.
    // The control points of an engine never report its own devices
    // (ContextUser::IgnoreUUID).
    bool AddDevice(std::shared_ptr<DeviceHost> device);
    bool RemoveDevice(const std::shared_ptr<DeviceHost>& device);
    bool AddCtrlPoint(std::shared_ptr<ContextUser> ctrlPoint);
    bool RemoveCtrlPoint(const std::shared_ptr<ContextUser>& ctrlPoint);

    // Start takes the process's engine thread, makes the private folder and
    // the engine's contexts, and starts every device and control point.
    // False when something could not be started (logged); what could be
    // started runs. Stop stops the control points, waits (at most
    // kCancellationLimit) until every cancellation of a subscription that
    // was queued has gone out, withdraws the devices (byebye), releases the
    // contexts and the folder, and lets go of the engine thread.
    bool Start();
    void Stop();
    bool IsRunning() const;

    // The engine thread while the engine runs, else empty: a control point
    // runs its work there (EngineThread::RunAndWait, Post).
    std::shared_ptr<EngineThread> GetEngineThread() const;
    // Engine thread only: the contexts the engine offers now, one per
    // interface address that is up.
    std::vector<GUPnPContext*> GetContexts() const;

private:
    class Network;

    bool StartDevice(const std::shared_ptr<DeviceHost>& device, size_t slot);
    // Part of Stop: detaches the control points and waits for the
    // cancellations queued so far (ctrlpointcancellations.h).
    void SendCancellations();
    // Runs work on the engine thread within kWaitLimit; logs a miss.
    bool OnEngine(const char* what, const std::function<void()>& work);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<DeviceHost>> devices_;      // guarded by mutex_
    std::vector<size_t> deviceSlots_;                       // guarded by mutex_; folder slot of each device
    size_t nextSlot_ = 0;                                   // guarded by mutex_
    std::vector<std::shared_ptr<ContextUser>> ctrlPoints_;  // guarded by mutex_
    std::shared_ptr<EngineThread> thread_;                  // guarded by mutex_; set while running
    std::string folder_;                                    // guarded by mutex_; set while running
    CtrlPointCancellations cancellations_;                  // of every context of this engine
    const std::chrono::seconds requestTimeLimit_;
    // Made, used, released and its pointer written on the engine thread; set
    // while running.
    std::atomic<Network*> network_{nullptr};
};

}  // namespace qnet
