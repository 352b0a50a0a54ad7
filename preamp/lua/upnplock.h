// The UPnP subsystem's lock as the layers below the UPnP layer take it: the
// command hooks of the Lua interface and the display's input decoding (its
// hooks are connected by the application layer). The UPnP layer sits above
// them; the application layer connects the subsystem's Lock and Unlock here
// once (ConnectUpnpLock in CreateSubsystems). Until then, and
// whenever the manager holds no UPnP subsystem, a taker logs a warning and
// goes on without the lock.
#pragma once

namespace amp {

class UpnpSubsystem;

class UpnpLockHooks {
public:
    virtual void Lock(UpnpSubsystem& upnp) = 0;  // waits up to the lock's limit, then throws
    virtual void Unlock(UpnpSubsystem& upnp) = 0;

protected:
    ~UpnpLockHooks() = default;
};

// Replaces the connected lock; any thread may take the lock afterwards.
void ConnectUpnpLock(UpnpLockHooks* hooks);

// Locks the manager's UPnP subsystem for the calling thread and returns it;
// null, after a warning naming `caller`, when there is nothing to lock.
// Throws what the lock throws (a wait that timed out).
UpnpSubsystem* LockManagedUpnp(const char* caller);
// Releases one level of a lock that LockManagedUpnp took.
void UnlockUpnp(UpnpSubsystem& upnp);

// LockManagedUpnp for a scope: holds the lock, or nothing, until it ends.
class ScopedUpnpLock {
public:
    explicit ScopedUpnpLock(const char* caller) : upnp(LockManagedUpnp(caller)) {}
    ~ScopedUpnpLock() {
        if (upnp != nullptr) UnlockUpnp(*upnp);
    }
    ScopedUpnpLock(const ScopedUpnpLock&) = delete;
    ScopedUpnpLock& operator=(const ScopedUpnpLock&) = delete;

private:
    UpnpSubsystem* const upnp;
};

}  // namespace amp
