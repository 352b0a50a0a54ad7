/*
 * Looks up the manager's UPnP subsystem and takes or gives back its lock through the hooks the
 * application layer connected. With no subsystem or no hooks, LockManagedUpnp logs and returns
 * null, so a ScopedUpnpLock then holds nothing and unlocks nothing.
 */
#include "preamp/lua/upnplock.h"

#include "common/hookslot.h"
#include "common/logger/log.h"
#include "preamp/core/ampsubsystemmanager.h"

QLOG_SOURCE("upnplock.cpp");

namespace amp {

namespace {

// Connected once by the application layer, read by any thread.
Common::HookSlot<UpnpLockHooks> upnpLock;

}  // namespace

void ConnectUpnpLock(UpnpLockHooks* hooks) { upnpLock.Connect(hooks); }

UpnpSubsystem* LockManagedUpnp(const char* caller) {
    UpnpSubsystem* upnp = AmpSubsystemManager::Instance()->upnpSubsystem.get();
    if (upnp == nullptr) {
        QLOG_WARN << caller << ": no UPnP subsystem to lock";
        return nullptr;
    }
    UpnpLockHooks* hooks = upnpLock.Get();
    if (hooks == nullptr) {
        QLOG_ERROR << caller << ": the UPnP subsystem's lock is not connected (ConnectUpnpLock)";
        return nullptr;
    }
    hooks->Lock(*upnp);
    return upnp;
}

void UnlockUpnp(UpnpSubsystem& upnp) {
    // With no hooks connected, the release does nothing, which matches a LockManagedUpnp that took
    // nothing.
    if (UpnpLockHooks* hooks = upnpLock.Get()) hooks->Unlock(upnp);
}

}  // namespace amp
