// The scoped guard on the subsystem manager's objects: holds the manager's
// object of one type locked for the guard's lifetime.
#pragma once

#include "common/scopedlock.h"

namespace Common {
class SimpleConfig;
}
class PreampSetting;
namespace amp {
class UpnpSubsystem;
class DisplayManager;
class ICommandPathTester;
}  // namespace amp

namespace amp {

// The manager's object of each guarded type (its plain pointer), looked up
// through AmpSubsystemManager::Instance().
Common::SimpleConfig* ManagedInstance(Common::SimpleConfig*);
PreampSetting* ManagedInstance(PreampSetting*);
UpnpSubsystem* ManagedInstance(UpnpSubsystem*);
DisplayManager* ManagedInstance(DisplayManager*);
ICommandPathTester* ManagedInstance(ICommandPathTester*);

// Holds the manager's object of type T locked for the guard's lifetime, as
// Common::ScopedLock does; throws std::runtime_error when the manager holds
// no such object.
template <typename T>
class ManagedInstanceLock {
public:
    explicit ManagedInstanceLock(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                                 int line = __builtin_LINE())
        : lock(*ManagedInstance(static_cast<T*>(nullptr)), file, function, line) {}

private:
    Common::ScopedLock<T> lock;
};

}  // namespace amp
