/*
 * Binds the user-interface script's non-display interface: luabind classes and constants for the
 * configuration, device records, preamp settings and PRU interface, and global functions that hand
 * out the subsystem manager's objects. The lock getters take an object's lock and record it, with
 * an unlock function that hides its type, in a per-thread list; the release functions unlock and
 * drop the newest matching record, and ReleaseScriptLocks empties whatever a failed script call
 * left. An exception handler registered once per process makes bound functions report their
 * exception's own text, and LuaLogLevel maps the script's level numbers onto the logger.
 */
#include "preamp/lua/luainterface.h"

#include <lua.hpp>
#include <luabind/class.hpp>
#include <luabind/error.hpp>
#include <luabind/exception_handler.hpp>
#include <luabind/function.hpp>
#include <luabind/open.hpp>

#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "common/logger/log.h"
#include "common/logger/logsources.h"
#include "common/simpleconfig.h"
#include "common/updatepackage.h"
#include "preamp/control/inputdevice.h"
#include "preamp/control/outputdevice.h"
#include "preamp/control/preampsetting.h"
#include "preamp/control/pru.h"
#include "preamp/control/settingsmethods.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/core/managedinstance.h"
#include "preamp/display/displaymanager.h"
#include "preamp/lua/displaylibrary.h"
#include "preamp/lua/urlcodec.h"

QLOG_SOURCE(qx::logger::sources::kLuaInterface);

using luabind::class_;
using luabind::def;
using luabind::value;
using qx::logger::Logger;

namespace {

// luabind would wrap the text ("std::runtime_error: '...'"); the script and the
// logs get the exception's own text.
void PushExceptionText(lua_State* L, const std::exception& e) {
    // A luabind::error means the Lua error value is already on the stack.
    if (dynamic_cast<const luabind::error*>(&e)) return;
    lua_pushstring(L, e.what());
}

// A lock that the calling thread took through a getter and still holds.
struct HeldLock {
    const char* name;  // the lock's name in the warning
    // The locked object, matched by address when its release function arrives.
    void* object;
    // Hides the object's type, so one list holds locks of configuration, display and settings
    // alike.
    void (*unlock)(void*);
};

// Per thread: the getters run on the thread that runs the script, and a lock
// belongs to the thread that took it.
thread_local std::vector<HeldLock> heldLocks;

// Records a lock about to be taken; ForgetNewest drops it when taking failed.
void Note(const char* name, void* object, void (*unlock)(void*)) {
    heldLocks.push_back(HeldLock{name, object, unlock});
}

void ForgetNewest() { heldLocks.pop_back(); }

// Drops the newest record of `object`, after its release.
void Forget(const void* object) {
    // Searching from the newest keeps repeated takes of one lock paired: with records config,
    // display, config, releasing config drops the third. std::next(it).base() is the forward
    // iterator to the element it points at. An object without any record is ignored.
    for (auto it = heldLocks.rbegin(); it != heldLocks.rend(); ++it) {
        if (it->object == object) {
            heldLocks.erase(std::next(it).base());
            return;
        }
    }
}

[[noreturn]] void RefuseNil(const char* function, const char* type, const char* getter) {
    // Through PushExceptionText the script sees, e.g., "ReleaseConfigLock needs the Config that
    // GetConfigLock returned, not nil".
    throw std::invalid_argument(std::string(function) + " needs the " + type + " that " + getter +
                                " returned, not nil");
}

template <typename T>
T* Managed() {
    // The null pointer serves only to pick ManagedInstance's overload by its type.
    return amp::ManagedInstance(static_cast<T*>(nullptr));
}

// Takes the manager's object's lock for the calling thread and notes it.
template <typename T>
T* LockAndNote(const char* name) {
    T* object = Managed<T>();
    // Noted before locking, so a push_back that throws does so before any lock is taken; the
    // lambda captures nothing and so converts to the plain function pointer that HeldLock stores.
    Note(name, object, [](void* locked) { static_cast<T*>(locked)->Unlock(); });
    try {
        object->Lock();
    } catch (...) {
        // The lock was never taken, so the record must go before ReleaseScriptLocks could unlock
        // it.
        ForgetNewest();
        throw;
    }
    return object;
}

template <typename T>
void UnlockAndForget(T* object) {
    // Unlock comes first: if it throws, the record stays, and ReleaseScriptLocks still sees the
    // lock as held.
    object->Unlock();
    Forget(object);
}

// Unlike the lock getters, these three hand out the manager's object without taking or noting any
// lock.
PreampSetting* GetPreampSettingObject() { return amp::AmpSubsystemManager::Instance()->preampSetting.get(); }

PruInterface* GetPruInterfaceObject() { return amp::AmpSubsystemManager::Instance()->pruInterface.get(); }

Common::SimpleConfig* GetConfig() { return amp::AmpSubsystemManager::Instance()->config.get(); }

Common::SimpleConfig* GetConfigLock() { return LockAndNote<Common::SimpleConfig>("main configuration"); }

void ReleaseConfigLock(Common::SimpleConfig* config) {
    if (config == nullptr) RefuseNil("ReleaseConfigLock", "Config", "GetConfigLock");
    UnlockAndForget(config);
}

amp::DisplayManager* GetDisplayManagerLock() { return LockAndNote<amp::DisplayManager>("DisplayManager"); }

void ReleaseDisplayManagerLock(amp::DisplayManager* display) {
    if (display == nullptr) RefuseNil("ReleaseDisplayManagerLock", "DisplayManager", "GetDisplayManagerLock");
    UnlockAndForget(display);
}

// Takes the main configuration's lock and then the settings lock.
PreampSetting* GetPreampSettingLock() { return LockAndNote<PreampSetting>("PreampSetting"); }

void ReleasePreampSettingLock(PreampSetting* settings) {
    if (settings == nullptr) RefuseNil("ReleasePreampSettingLock", "PreampSetting", "GetPreampSettingLock");
    UnlockAndForget(settings);
}

// Each enum becomes a table of constants, so the script writes LogLevels.WARN for
// Logger::eWarning.
luabind::scope Constants() {
    return class_<Logger::LogLevel>("LogLevels")
               .enum_("constants")[value("DBG", Logger::eDebug), value("INFO", Logger::eInfo),
                                   value("WARN", Logger::eWarning), value("ERR", Logger::eError),
                                   value("FATAL", Logger::eFatal)],
           class_<VolumeResolution>("VolumeResolution")
               .enum_("constants")[value("RES_0_5", VolumeResolution::RES_0_5),
                                   value("RES_0_1", VolumeResolution::RES_0_1),
                                   value("RES_1_0", VolumeResolution::RES_1_0),
                                   value("NUM_RESOLUTIONS", VolumeResolution::NUM_RESOLUTIONS)];
}

luabind::scope ConfigClass() {
    typedef Common::SimpleConfig C;
    return class_<C>("Config")
        .def("Save", &C::Save)
        .def("Set", &C::SetString)
        .def("SetCaseSensitive", &C::SetCaseSensitive)
        .def("Get", &C::GetString)
        .def("GetFileName", &C::GetFileName)
        .def("Size", &C::Size)
        .def("GetKeyAt", &C::GetKeyAt)
        .def("GetValueAt", &C::GetValueAt)
        .def("Erase", &C::Erase);
}

luabind::scope RecordClasses() {
    typedef amp::InputDevice I;
    typedef amp::OutputDevice O;
    // Only InputDevice's name and both VolumeLimits fields can be written from the script; every
    // other field is read-only.
    return class_<I>("InputDevice")
               .def_readwrite("name", &I::name)
               .def_readonly("trim", &I::trim)
               .def_readonly("index", &I::index)
               .def_readonly("balance", &I::balance)
               .def_readonly("polarity", &I::polarity)
               .def_readonly("theater_mode", &I::theater_mode)
               .def_readonly("recordable", &I::recordable),
           class_<O>("OutputDevice")
               .def_readonly("name", &O::name)
               .def_readonly("volume", &O::volume)
               .def_readonly("polarity", &O::polarity)
               .def_readonly("polarity_temp", &O::polarity_temp)
               .def_readonly("mute", &O::mute),
           class_<VolumeLimit>("VolumeLimits")
               .def_readwrite("first", &VolumeLimit::first)
               .def_readwrite("second", &VolumeLimit::second);
}

luabind::scope PreampSettingClass() {
    typedef PreampSetting P;
    class_<P> settings("PreampSetting");
    // A property, so the script reads settings.update_ready without a call.
    settings.property("update_ready", &P::ReadLocked<&P::GetUpdateReady>);
    amp::bound::ForEachPreampSettingMethod([&](const auto& row) {
        using Row = std::decay_t<decltype(row)>;
        // if constexpr discards rows without kLua at compile time, so only the methods flagged for
        // Lua are bound.
        if constexpr ((Row::flags & amp::bound::kLua) != 0) settings.def(row.name, Row::member);
    });
    return settings;
}

luabind::scope PruInterfaceClass() {
    typedef PruInterface P;
    // The static_cast below picks the CalculateSlowSpi overload that takes no arguments.
    return class_<P>("PruInterface")
        .def("GetEncoderChanged", &P::GetEncoderChanged)
        .def("GetEncoderValue", &P::GetEncoderValue)
        .def("SetEncoderValue", &P::SetEncoderValue)
        .def("CalculateSlowSpi", static_cast<void (P::*)()>(&P::CalculateSlowSpi))
        .def("GetRemoteChanged", &P::GetRemoteChanged)
        .def("GetRemoteValue", &P::GetRemoteValue);
}

}  // namespace

void OpenLuabind(lua_State* L) {
    // luabind's handler chain is process-wide.
    static std::once_flag handlerRegistered;
    // call_once keeps repeated OpenLuabind calls, from any state or thread, from adding the
    // handler to the chain twice.
    std::call_once(handlerRegistered,
                   [] { luabind::register_exception_handler<std::exception>(&PushExceptionText); });
    luabind::open(L);
}

void RegisterDisplayInterface(lua_State* L) {
    RegisterDisplayLibrary(L);
    OpenLuabind(L);
    luabind::module(L)[CommonInterfaceScope()];
}

luabind::scope CommonInterfaceScope() {
    luabind::scope scope;
    // luabind's comma operator appends each scope to `scope` in turn and the expression's value is
    // dropped. DisplayManager is bound without members so that Lua can hold and pass back the
    // pointer GetDisplayManagerLock returns.
    scope, Constants(), ConfigClass(), RecordClasses(), PreampSettingClass(), PruInterfaceClass(),
        def("GetPreampSetting", &GetPreampSettingObject), def("GetPruInterface", &GetPruInterfaceObject),
        def("UrlEncode", &amp::UrlEncode), def("UrlDecode", &amp::UrlDecode), def("GetConfig", &GetConfig),
        class_<amp::DisplayManager>("DisplayManager"), def("GetConfigLock", &GetConfigLock),
        def("ReleaseConfigLock", &ReleaseConfigLock), def("GetDisplayManagerLock", &GetDisplayManagerLock),
        def("ReleaseDisplayManagerLock", &ReleaseDisplayManagerLock),
        def("GetPreampSettingLock", &GetPreampSettingLock),
        def("ReleasePreampSettingLock", &ReleasePreampSettingLock),
        def("GetSoftwareVersion", &Common::GetSoftwareVersion), def("GetSerialNumber", &Common::SerialNumber),
        def("EmergencyShutdown", &amp::AmpSubsystemManager::EmergencyShutdown), def("Log", &LuaLog),
        def("LogLevel", &LuaLogLevel);
    return scope;
}

void LuaLogLevel(int level, const std::string& text) {
    struct Level {
        Logger::LogLevel level;
        const char* colour;
    };
    static const Level levels[] = {
        {Logger::eDebug, qx::logger::color::kDebug},     {Logger::eInfo, qx::logger::color::kInfo},
        {Logger::eWarning, qx::logger::color::kWarning}, {Logger::eError, qx::logger::color::kError},
        {Logger::eFatal, qx::logger::color::kFatal},
    };
    // The check guards the array index: level is a position in `levels`, so 3 selects eError with
    // the error colour.
    if (level < 0 || level > 4) {
        QLOG_ERROR << "Unable to find log level: " << level;
        return;
    }
    Logger::getLogger()->getStream(qlogSourceFile, __func__, __LINE__, levels[level].level,
                                   levels[level].colour)
        << text;
}

// Passes eInfo's value, which LuaLogLevel uses as a position in its table.
void LuaLog(const std::string& text) { LuaLogLevel(Logger::eInfo, text); }

namespace amp {

size_t ReleaseScriptLocks(const std::string& when) {
    size_t released = 0;
    // Each record is copied and popped before its unlock, so one that throws is logged and
    // skipped, not retried forever. Newest first reverses the order of taking: config then
    // settings taken gives settings unlocked first and a return of 2.
    while (!heldLocks.empty()) {
        const HeldLock held = heldLocks.back();
        heldLocks.pop_back();
        QLOG_WARN << "Releasing the " << held.name << " lock that the script still held after " << when;
        try {
            held.unlock(held.object);
            ++released;
        } catch (const std::exception& e) {
            QLOG_ERROR << "Releasing the " << held.name << " lock failed: " << e.what();
        }
    }
    return released;
}

}  // namespace amp
