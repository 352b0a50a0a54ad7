// The scoped guard on the subsystem manager's objects: holds the manager's
// object of one type locked for the guard's lifetime.
#pragma once

namespace Common {
class SimpleConfig;
}
class PreampSetting;
namespace amp {
class UpnpSubsystem;
class ICommandPathTester;
}  // namespace amp

namespace amp {

// The manager's object of each guarded type (its plain pointer), looked up
// through AmpSubsystemManager::Instance().
Common::SimpleConfig* ManagedInstance(Common::SimpleConfig*);
PreampSetting* ManagedInstance(PreampSetting*);
UpnpSubsystem* ManagedInstance(UpnpSubsystem*);
ICommandPathTester* ManagedInstance(ICommandPathTester*);

// Holds the manager's object of type T locked for the guard's lifetime.
// An Unlock that throws in the destructor ends the process (noexcept).
template <typename T>
class ManagedInstanceLock {
public:
    ManagedInstanceLock() : instance(ManagedInstance(static_cast<T*>(nullptr))) { instance->Lock(); }
    virtual ~ManagedInstanceLock() { instance->Unlock(); }
    ManagedInstanceLock(const ManagedInstanceLock&) = delete;
    ManagedInstanceLock& operator=(const ManagedInstanceLock&) = delete;

private:
    T* instance;
};

}  // namespace amp
