/*
 * Implements the network-independent half of a control point: a recursive lock that records which
 * thread holds it, the listener list, building actions from a device's service descriptions, and
 * delivering callbacks. Each Notify* wrapper wraps one listener method in a lambda and hands it to
 * Notify. Notify takes the lock, walks a snapshot of the listeners and folds their answers into
 * one result code. AddListener and RemoveListener take the same lock, so the list never changes on
 * another thread during a delivery.
 */
#include "quellon-net-common/engine/ctrlpoint.h"

#include <algorithm>
#include <stdexcept>

#include "common/logger/log.h"
#include "common/scopedlock.h"
#include "quellon-net-common/engine/resultcodes.h"

QLOG_SOURCE("ctrlpoint.cpp");

namespace qnet {

// owner_ is set only on the outermost acquisition (depth_ going from 0 to 1); a nested Lock by the
// same thread only raises depth_, which is touched only while mutex_ is held.
void CtrlPointLock::Lock() {
    mutex_.lock();
    if (depth_++ == 0) owner_ = std::this_thread::get_id();
}

// owner_ is cleared on the last nested release, while mutex_ is still held. For example, Lock,
// Lock, Unlock leaves depth_ at 1 and owner_ unchanged.
void CtrlPointLock::Unlock() {
    if (--depth_ == 0) owner_ = std::thread::id();
    mutex_.unlock();
}

// owner_ is atomic, so any thread may read it without taking mutex_. It holds either the holder's
// id or the empty id, so a thread that does not hold the lock never finds its own id there.
bool CtrlPointLock::IsHeldByThisThread() const { return owner_.load() == std::this_thread::get_id(); }

void CtrlPointLock::AssertHeld() const {
    if (!IsHeldByThisThread()) throw std::logic_error("the control point's lock is not held by this thread");
}

// A listener that is already registered is not added again, so each notification calls it at most
// once.
void CtrlPoint::AddListener(CtrlPointListener* listener) {
    Common::ScopedLock lock(lock_);
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
        listeners_.push_back(listener);
}

void CtrlPoint::RemoveListener(CtrlPointListener* listener) {
    Common::ScopedLock lock(lock_);
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

// Any missing step (null device, no service of that type, no action of that name) returns kFailure
// and leaves `action` as it was.
int CtrlPoint::CreateAction(const DeviceReference& device, const std::string& serviceType,
                            const std::string& name, ActionReference& action) const {
    if (!device) return kFailure;
    const RemoteService* service = device->FindServiceByType(serviceType);
    if (service == nullptr) return kFailure;
    const ActionDescription* description = service->FindActionDesc(name);
    if (description == nullptr) return kFailure;
    action = std::make_shared<RemoteAction>(device, *service, *description);
    return kSuccess;
}

template <typename Call>
int CtrlPoint::Notify(const char* what, const Call& call) {
    Common::ScopedLock lock(lock_);
    int result = kSuccess;
    // A listener may remove itself or another one from within its callback.
    const std::vector<CtrlPointListener*> listeners = listeners_;
    for (CtrlPointListener* listener : listeners) {
        // Skips a listener that an earlier callback in this same round removed. With A, B and C
        // registered, if A removes B, only A and C are called. A listener added during the round
        // is first called in the next one.
        if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) continue;
        try {
            const int answer = call(*listener);
            // The last failing answer wins: if A answers kFailure and then C answers another
            // failure code, the result is C's code.
            if (answer != kSuccess) result = answer;
        } catch (const std::exception& e) {
            QLOG_ERROR << "Control point listener failed in " << what << ": " << e.what();
            result = kFailure;
        }
    }
    return result;
}

// The lambdas capture the arguments by reference, which is enough because Notify calls them before
// it returns.
int CtrlPoint::NotifyDeviceAdded(const DeviceReference& device) {
    return Notify("OnDeviceAdded",
                  [&](CtrlPointListener& listener) { return listener.OnDeviceAdded(device); });
}

int CtrlPoint::NotifyDeviceRemoved(const DeviceReference& device) {
    return Notify("OnDeviceRemoved",
                  [&](CtrlPointListener& listener) { return listener.OnDeviceRemoved(device); });
}

int CtrlPoint::NotifyActionResponse(int result, const ActionReference& action, void* userdata) {
    return Notify("OnActionResponse", [&](CtrlPointListener& listener) {
        return listener.OnActionResponse(result, action, userdata);
    });
}

int CtrlPoint::NotifyEvent(const RemoteService& service, const EventVariables& vars) {
    return Notify("OnEventNotify",
                  [&](CtrlPointListener& listener) { return listener.OnEventNotify(service, vars); });
}

}  // namespace qnet
