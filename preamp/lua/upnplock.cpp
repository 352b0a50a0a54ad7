#include "preamp/lua/upnplock.h"

#include <atomic>

#include "common/logger/log.h"
#include "preamp/core/ampsubsystemmanager.h"

QLOG_SOURCE("upnplock.cpp");

namespace amp {

namespace {

// Connected once by the UPnP layer, read by any thread.
std::atomic<void (*)(UpnpSubsystem&)> lockFunction{nullptr};
std::atomic<void (*)(UpnpSubsystem&)> unlockFunction{nullptr};

}  // namespace

void SetUpnpLock(const UpnpLockFunctions& functions) {
    unlockFunction = functions.unlock;
    lockFunction = functions.lock;
}

UpnpSubsystem* LockManagedUpnp(const char* caller) {
    UpnpSubsystem* upnp = AmpSubsystemManager::Instance()->upnpSubsystem.get();
    if (upnp == nullptr) {
        QLOG_WARN << caller << ": no UPnP subsystem to lock";
        return nullptr;
    }
    void (*lock)(UpnpSubsystem&) = lockFunction;
    if (lock == nullptr || unlockFunction.load() == nullptr) {
        QLOG_ERROR << caller << ": the UPnP subsystem's lock is not connected (SetUpnpLock)";
        return nullptr;
    }
    lock(*upnp);
    return upnp;
}

void UnlockUpnp(UpnpSubsystem& upnp) {
    if (void (*unlock)(UpnpSubsystem&) = unlockFunction) unlock(upnp);
}

}  // namespace amp
