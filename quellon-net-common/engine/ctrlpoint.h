// A UPnP control point as its listeners see it: it finds and describes the
// devices on the network and tells its listeners about them, subscribes to
// their services and hands their events on, and sends actions and hands the
// answers on. GupnpCtrlPoint is the one on the network; this base holds what
// does not depend on the network: the lock, the listeners and action making.
//
// The control point's lock (GetLock) is recursive. The control point holds it
// while it delivers any callback to its listeners, so callbacks never run at
// the same time, and listeners guard their own state with it: every other
// reader and writer of that state takes it too. It is the innermost lock of
// the unit: its holder takes no other lock but the logger's.
//
// Threads: callbacks come on the control point's own thread (the engine
// thread for GupnpCtrlPoint). CreateAction and InvokeAction never wait and
// may be called anywhere, with the lock held or not. Subscribe may wait for
// the control point's thread: call it in a callback, or from another thread
// that does not hold the lock, since that thread may itself be waiting for
// the lock (GupnpCtrlPoint::Subscribe throws std::logic_error then).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quellon-net-common/engine/remoteaction.h"
#include "quellon-net-common/engine/remotedevice.h"

namespace qnet {

// A recursive mutex that knows whether the calling thread holds it. Hold it
// through Common::ScopedLock.
class CtrlPointLock {
public:
    void Lock();
    void Unlock();
    bool IsHeldByThisThread() const;
    // Throws std::logic_error when the calling thread does not hold the lock:
    // for methods whose caller must hold it.
    void AssertHeld() const;

private:
    std::recursive_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    unsigned depth_ = 0;  // guarded by mutex_
};

// The state variables of one event, name and value, in the event's order.
// A variable sent without a value carries an empty text.
using EventVariables = std::vector<std::pair<std::string, std::string>>;

// Everything a listener is told runs on the control point's thread with its
// lock held. The result codes (kSuccess, kFailure) are the listener's own;
// the control point does not act on them.
class CtrlPointListener {
public:
    virtual ~CtrlPointListener() = default;
    // A described device came; its every service description was fetched.
    virtual int OnDeviceAdded(const DeviceReference& device) = 0;
    // The device said byebye, or its announcement expired.
    virtual int OnDeviceRemoved(const DeviceReference& device) = 0;
    // The answer to InvokeAction: kSuccess when the device carried the action
    // out; kFailure when it refused it (the action carries the device's error)
    // or when it could not be sent or answered.
    virtual int OnActionResponse(int result, const ActionReference& action, void* userdata) = 0;
    // An event of a subscribed service.
    virtual int OnEventNotify(const RemoteService& service, const EventVariables& vars) = 0;
};

class CtrlPoint {
public:
    CtrlPoint() = default;
    virtual ~CtrlPoint() = default;
    CtrlPoint(const CtrlPoint&) = delete;
    CtrlPoint& operator=(const CtrlPoint&) = delete;

    CtrlPointLock& GetLock() { return lock_; }

    // Both take the lock, so RemoveListener returns once no callback into the
    // listener runs any more (unless it is called from within one).
    void AddListener(CtrlPointListener* listener);
    void RemoveListener(CtrlPointListener* listener);

    // Subscribes to the service's events, or with `cancel` ends the
    // subscription. kSuccess when the request is on its way: subscribing,
    // renewing and cancelling run in the background and never wait for the
    // device, and a subscription that the device refuses or that lapses is
    // logged by the control point. kFailure when the control point does not
    // know the device (any more) or its service, or has nothing to cancel.
    virtual int Subscribe(const RemoteService& service, bool cancel) = 0;

    // Makes an action of the device's first service of exactly that type; the
    // action must be named in that service's description. kFailure (and no
    // action) otherwise. Any thread.
    int CreateAction(const DeviceReference& device, const std::string& serviceType, const std::string& name,
                     ActionReference& action) const;

    // Sends the action and returns at once: the answer comes through
    // OnActionResponse with `userdata`. kSuccess when it is on its way, and
    // then exactly one answer comes (unless the control point itself goes
    // first); kFailure when it cannot be sent at all, and then none comes.
    virtual int InvokeAction(const ActionReference& action, void* userdata) = 0;

protected:
    // Deliver one callback to every listener, in the order they were added,
    // with the lock held. An exception from a listener is logged. The result
    // is the last failure of a listener, else kSuccess.
    int NotifyDeviceAdded(const DeviceReference& device);
    int NotifyDeviceRemoved(const DeviceReference& device);
    int NotifyActionResponse(int result, const ActionReference& action, void* userdata);
    int NotifyEvent(const RemoteService& service, const EventVariables& vars);

private:
    template <typename Call>
    int Notify(const char* what, const Call& call);

    CtrlPointLock lock_;
    std::vector<CtrlPointListener*> listeners_;  // guarded by lock_
};

}  // namespace qnet
