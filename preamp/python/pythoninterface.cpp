/*
 * Builds the libcorvina Python module: it registers the settings model, the value classes, maps,
 * enums and free functions, and the wrappers those functions use. A call that may wait for a lock,
 * the Lua thread or a device gives up the interpreter lock around the wait through
 * InterpreterLockReleased, so other Python threads keep running. Texts from outside are returned
 * through TextResult, which decodes them with replacement. The free functions reach the subsystems
 * through the AmpSubsystemManager singleton.
 */
#include "preamp/python/pythoninterface.h"

#include <boost/python.hpp>
#include <boost/python/suite/indexing/map_indexing_suite.hpp>
#include <boost/python/suite/indexing/vector_indexing_suite.hpp>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/logger/log.h"
#include "common/scopedlock.h"
#include "common/simpleconfig.h"
#include "common/updatepackage.h"
#include "preamp/control/inputdevice.h"
#include "preamp/control/outputdevice.h"
#include "preamp/control/preampsetting.h"
#include "preamp/control/settingsmethods.h"
#include "preamp/control/updatestate.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/lua/luathread.h"
#include "preamp/python/subsystems.h"
#include "preamp/upnp/connectedamplifier.h"
#include "preamp/upnp/upnpsubsystem.h"
#include "quellon-net-common/quellon-net/quellonnetcontroller.h"
#include "quellon-net-common/quellon-net/unitidentity.h"

namespace bp = boost::python;

// Membership in a RoomDeviceVector: same texts, same device.
static bool operator==(const RoomDevice& a, const RoomDevice& b) {
    // Comparing the device as well means two entries with equal texts but different devices count
    // as different. The vector suite's contains and index use this operator.
    return a.deviceName == b.deviceName && a.deviceRoom == b.deviceRoom && a.deviceMAC == b.deviceMAC &&
           a.device == b.device;
}

namespace {

typedef std::vector<RoomDevice> RoomDeviceVector;

// Lets other Python threads run while this one waits for a timed lock.
class InterpreterLockReleased {
public:
    // PyEval_SaveThread needs the calling thread to hold the interpreter lock, and it releases
    // that lock. The destructor blocks until it can take the lock back. No Python object may be
    // touched in between.
    InterpreterLockReleased() : state(PyEval_SaveThread()) {}
    ~InterpreterLockReleased() { PyEval_RestoreThread(state); }
    InterpreterLockReleased(const InterpreterLockReleased&) = delete;
    InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;

private:
    PyThreadState* state;
};

// A settings-model method bound with the interpreter lock released around
// the call: it may wait for the settings lock, the PRU, the power register or
// the update server, and touches no Python object. Boost.Python converts the
// arguments before and the result after, with the interpreter lock held.
template <auto Method>
struct Released;

// The partial specialisation takes the member pointer's type apart, so Call has the method's own
// return and argument types, which Boost.Python reads in order to convert. For example, a method
// int (PreampSetting::*)(bool) yields int Call(PreampSetting&, bool).
template <typename R, typename... A, R (PreampSetting::*Method)(A...)>
struct Released<Method> {
    static R Call(PreampSetting& self, A... args) {
        InterpreterLockReleased released;
        return (self.*Method)(args...);
    }
};

// Texts from outside (the configuration file and the names in it, a stick's
// label) may hold any bytes: what is not UTF-8 reaches Python as U+FFFD, as
// in the logger's module, rather than as a UnicodeDecodeError.
struct ReplacingText {
    template <class T>
    struct apply {
        struct type {
            // The "replace" handler turns each byte sequence that is not UTF-8 into U+FFFD instead
            // of raising. The new reference that results is what Boost.Python hands to Python.
            PyObject* operator()(const std::string& text) const {
                return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
            }
            // Every std::string counts as convertible, so the policy fits any text result; the
            // reported Python type is str.
            bool convertible() const { return true; }
            const PyTypeObject* get_pytype() const { return &PyUnicode_Type; }
        };
    };
};
typedef bp::return_value_policy<ReplacingText> TextResult;

template <class C>
bp::object TextField(std::string C::*field) {
    return bp::make_getter(field, TextResult());
}

// A map whose keys come from outside (device UUIDs, error keys, from peers
// and from the book file): its entries' keys reach Python as TextResult does.
template <class Map, bool NoProxy, class Derived>
struct TextKeyMapSuite : bp::map_indexing_suite<Map, NoProxy, Derived> {
    // Hides the base suite's key getter. The handle takes over the new reference the decoder
    // returns.
    static bp::object get_key(typename Map::value_type& entry) {
        return bp::object(bp::handle<>(ReplacingText::apply<std::string>::type()(entry.first)));
    }
};
// NoProxy is false here, so items come back through proxies into the map rather than as copies.
struct AmpErrorMapSuite : TextKeyMapSuite<AmpErrorMap, false, AmpErrorMapSuite> {};
// Shared amplifiers come out as shared Python objects.
struct AmplifierMapSuite : TextKeyMapSuite<AmplifierMap, true, AmplifierMapSuite> {};

// A room entry has no empty form: assigning to a key replaces the entry or
// adds one, and the suite's entry class cannot be made from Python.
struct RoomDeviceMapSuite : TextKeyMapSuite<RoomDeviceMap, false, RoomDeviceMapSuite> {
    // The base suite assigns through container[key], which needs a default RoomDevice;
    // insert_or_assign needs none.
    static void set_item(RoomDeviceMap& container, const std::string& key, const RoomDevice& value) {
        container.insert_or_assign(key, value);
    }
    template <class Class>
    static void extension_def(Class&) {
        // Registered with no_init, so Python cannot construct an entry itself. Its key is decoded
        // the same way get_key does it.
        bp::class_<RoomDeviceMap::value_type>("map_indexing_suite_RoomDeviceMap_entry", bp::no_init)
            .def("__repr__", &print_elem)
            .def("data", &get_data, bp::return_internal_reference<>())
            .def("key", &get_key);
    }
};

// Throws: the pending Python error goes to the caller.
void RaiseTypeError(const char* text) {
    PyErr_SetString(PyExc_TypeError, text);
    // Throws bp::error_already_set, which Boost.Python turns back into the pending TypeError where
    // the call returns to Python.
    bp::throw_error_already_set();
}

// A tuple, so Python cannot change it. Each of the kBlendSteps entries is copied into a new str.
bp::tuple BlendValues() {
    bp::list values;
    for (unsigned i = 0; i < PreampSetting::kBlendSteps; ++i)
        values.append(std::string(PreampSetting::blend_values_[i]));
    return bp::tuple(values);
}

void RegisterVolumeResolution() {
    bp::enum_<VolumeResolution::VolumeResolution_e>("VolumeResolution")
        .value("RES_0_1", VolumeResolution::RES_0_1)
        .value("RES_0_5", VolumeResolution::RES_0_5)
        .value("RES_1_0", VolumeResolution::RES_1_0)
        .value("NUM_RESOLUTIONS", VolumeResolution::NUM_RESOLUTIONS);
}

// The update state's flag, offered to Python as a field of the settings
// model, which Python sets without a lock bracket: the write takes the
// settings lock itself, as the update getters' reads do (ReadLocked).
void SetUpdateReady(PreampSetting& settings, bool ready) {
    // The interpreter lock is given up before the settings lock is waited for, in the same order
    // Released uses.
    InterpreterLockReleased released;
    Common::ScopedLock lock(settings);
    settings.Updates().SetUpdateReady(ready);
}

// A row of the settings model's method table, as Python calls it: through
// Released when the method may wait, so that other Python threads run
// meanwhile; the plain accessors keep the interpreter lock.
template <class Row>
constexpr auto PythonCallable() {
    // Chosen at compile time for each row: a row flagged kWaits yields Released's Call, any other
    // row yields the member pointer itself. def accepts both forms.
    if constexpr ((Row::flags & amp::bound::kWaits) != 0)
        return &Released<Row::member>::Call;
    else
        return Row::member;
}

void RegisterPreampSetting() {
    typedef PreampSetting P;
    // Held through boost::shared_ptr, the same holder GetPreampSetting returns, so the manager's
    // model reaches Python without a copy. noncopyable stops Python from copying it by value.
    bp::class_<P, boost::shared_ptr<P>, boost::noncopyable> settings("PreampSetting", bp::init<>());
    settings
        .add_property("update_ready", &Released<&P::ReadLocked<&P::GetUpdateReady>>::Call, &SetUpdateReady)
        .add_static_property("blend_values", &BlendValues);
    // Visits every row of the method table. A row without kPython is dropped at compile time; a
    // row flagged kOutsideText returns its text through TextResult.
    amp::bound::ForEachPreampSettingMethod([&](const auto& row) {
        using Row = std::decay_t<decltype(row)>;
        if constexpr ((Row::flags & amp::bound::kPython) != 0) {
            if constexpr ((Row::flags & amp::bound::kOutsideText) != 0)
                settings.def(row.name, PythonCallable<Row>(), TextResult());
            else
                settings.def(row.name, PythonCallable<Row>());
        }
    });
}

void RegisterValueClasses() {
    bp::class_<VolumeLimit>("VolumeLimit")
        .def_readwrite("first", &VolumeLimit::first)
        .def_readwrite("second", &VolumeLimit::second);
    // second is a text, so it is read through TextField and written with a plain setter.
    bp::class_<ErrorInfo>("ErrorInfo")
        .def_readwrite("first", &ErrorInfo::first)
        .add_property("second", TextField(&ErrorInfo::second), bp::make_setter(&ErrorInfo::second));
    // The device reference has no Python form: Python gets entries only from
    // GetRoomDevices.
    bp::class_<RoomDevice>("RoomDevice",
                           bp::init<std::string, std::string, std::string, const qnet::DeviceReference&>())
        .add_property("deviceName", TextField(&RoomDevice::deviceName))
        .add_property("deviceMAC", TextField(&RoomDevice::deviceMAC))
        .add_property("deviceRoom", TextField(&RoomDevice::deviceRoom));
    // Only the name can carry bytes from outside; every numeric field and flag is read-only from
    // Python.
    bp::class_<amp::InputDevice>("InputDevice",
                                 bp::init<std::string, uint32_t, int32_t, int32_t, bool, bool, bool>())
        .add_property("name", TextField(&amp::InputDevice::name))
        .def_readonly("index", &amp::InputDevice::index)
        .def_readonly("trim", &amp::InputDevice::trim)
        .def_readonly("balance", &amp::InputDevice::balance)
        .def_readonly("polarity", &amp::InputDevice::polarity)
        .def_readonly("theater_mode", &amp::InputDevice::theater_mode)
        .def_readonly("recordable", &amp::InputDevice::recordable);
    bp::class_<amp::OutputDevice>("OutputDevice", bp::init<std::string, int32_t, bool, bool>())
        .add_property("name", TextField(&amp::OutputDevice::name))
        .def_readonly("volume", &amp::OutputDevice::volume)
        .def_readonly("mute", &amp::OutputDevice::mute)
        .def_readonly("polarity", &amp::OutputDevice::polarity)
        .def_readonly("polarity_temp", &amp::OutputDevice::polarity_temp);
    // Every field is read-only from Python; the three texts are decoded with replacement.
    bp::class_<amp::usbInfo>("usbInfo", bp::init<std::string, std::string>())
        .add_property("label", TextField(&amp::usbInfo::label))
        .add_property("path", TextField(&amp::usbInfo::path))
        .def_readonly("configured", &amp::usbInfo::configured)
        .add_property("update_package_name_", TextField(&amp::usbInfo::update_package_name_))
        .def_readonly("duplicate", &amp::usbInfo::duplicate);
}

void RegisterSimpleConfig() {
    // Set is overloaded, so the cast picks the form that takes two texts and a flag. Held by the
    // same holder GetSimpleConfig and GetConfigLock return.
    typedef Common::SimpleConfig C;
    bp::class_<C, boost::shared_ptr<C>, boost::noncopyable>("SimpleConfig",
                                                            bp::init<std::string, std::string>())
        .def("Load", &C::Load)
        .def("Save", &C::Save)
        .def("Get", &C::Get, TextResult())
        .def("GetAsBool", &C::GetAsBool)
        .def("GetAsInt", &C::GetAsInt)
        .def("GetAsDouble", &C::GetAsDouble)
        .def("Set", static_cast<bool (C::*)(const std::string&, const std::string&, bool)>(&C::Set))
        .def("SetCaseSensitive", &C::SetCaseSensitive)
        .def("Erase", &C::Erase);
}

void RegisterConnectedAmplifier() {
    bp::class_<ConnectedAmplifier, std::shared_ptr<ConnectedAmplifier>>("ConnectedAmplifier",
                                                                        bp::init<std::string>())
        .def("GetErrors", &ConnectedAmplifier::GetErrors)
        .def("GetDisplayName", &ConnectedAmplifier::GetDisplayName, TextResult());
}

void RegisterFunctions() {
    // These run with the interpreter lock held unless their wrapper releases it. StartLuaThread,
    // the config and settings locks, CleanupSubsystems and uploadLogFiles go through such
    // wrappers; StopLuaThread only clears a flag.
    bp::def("GetPreampSetting", &GetPreampSetting);
    bp::def("GetSimpleConfig", &GetSimpleConfig);
    bp::def("CleanupSubsystems", &CleanupSubsystems);
    bp::def("CreateSubsystems", &CreateSubsystems);
    bp::def("EmergencyShutdown", &EmergencyShutdown);
    bp::def("SetConfigFile", &SetConfigFile);
    bp::def("SetupLogging", &SetupLogging);
    bp::def("GetSoftwareVersion", &Common::GetSoftwareVersion, TextResult());
    bp::def("StartLuaThread", &StartLuaThreadPython);
    bp::def("StopLuaThread", &StopLuaThread);
    bp::def("GetConfigLock", &GetSimpleConfigLock);
    bp::def("ReleaseConfigLock", &ReleaseSimpleConfigLock);
    bp::def("GetPreampSettingLock", &GetPreampSettingLockPython);
    bp::def("ReleasePreampSettingLock", &ReleasePreampSettingLockPython);
    bp::def("uploadLogFiles", &uploadLogFiles);
    bp::def("GetSerialNumber", &GetSerialNumber, TextResult());
}

void RegisterMaps() {
    // Each Python value is an int that keeps its C++ number; for example, key_map.POWER_ON
    // compares equal to amp::POWER_ON's integer.
    bp::enum_<amp::key_map>("key_map")
        .value("LEFT_INPUT_DC", amp::LEFT_INPUT_DC)
        .value("RIGHT_INPUT_DC", amp::RIGHT_INPUT_DC)
        .value("LEFT_CLIPPING", amp::LEFT_CLIPPING)
        .value("RIGHT_CLIPPING", amp::RIGHT_CLIPPING)
        .value("LEFT_OUTPUT_DC", amp::LEFT_OUTPUT_DC)
        .value("RIGHT_OUTPUT_DC", amp::RIGHT_OUTPUT_DC)
        .value("LEFT_THERMAL_ERROR", amp::LEFT_THERMAL_ERROR)
        .value("RIGHT_THERMAL_ERROR", amp::RIGHT_THERMAL_ERROR)
        .value("LEFT_POS_15VOLT_ERROR", amp::LEFT_POS_15VOLT_ERROR)
        .value("RIGHT_POS_15VOLT_ERROR", amp::RIGHT_POS_15VOLT_ERROR)
        .value("LEFT_NEG_15VOLT_ERROR", amp::LEFT_NEG_15VOLT_ERROR)
        .value("RIGHT_NEG_15VOLT_ERROR", amp::RIGHT_NEG_15VOLT_ERROR)
        .value("LEFT_POS_IV_ERROR", amp::LEFT_POS_IV_ERROR)
        .value("RIGHT_POS_IV_ERROR", amp::RIGHT_POS_IV_ERROR)
        .value("LEFT_NEG_IV_ERROR", amp::LEFT_NEG_IV_ERROR)
        .value("RIGHT_NEG_IV_ERROR", amp::RIGHT_NEG_IV_ERROR)
        .value("LEFT_POS_BRUTEVOLT_ERROR", amp::LEFT_POS_BRUTEVOLT_ERROR)
        .value("RIGHT_POS_BRUTEVOLT_ERROR", amp::RIGHT_POS_BRUTEVOLT_ERROR)
        .value("LEFT_NEG_BRUTEVOLT_ERROR", amp::LEFT_NEG_BRUTEVOLT_ERROR)
        .value("RIGHT_NEG_BRUTEVOLT_ERROR", amp::RIGHT_NEG_BRUTEVOLT_ERROR)
        .value("RIGHT_7461_PLUS1", amp::RIGHT_7461_PLUS1)
        .value("RIGHT_7461_PLUS2", amp::RIGHT_7461_PLUS2)
        .value("LEFT_7461_PLUS1", amp::LEFT_7461_PLUS1)
        .value("LEFT_7461_PLUS2", amp::LEFT_7461_PLUS2)
        .value("LEFT_MONO_PLUS", amp::LEFT_MONO_PLUS)
        .value("RIGHT_MONO_PLUS", amp::RIGHT_MONO_PLUS)
        .value("TRIG_12V", amp::TRIG_12V)
        .value("POWER_ON", amp::POWER_ON)
        .value("LEFT_7461_1", amp::LEFT_7461_1)
        .value("LEFT_7461_2", amp::LEFT_7461_2)
        .value("RIGHT_7461_1", amp::RIGHT_7461_1)
        .value("RIGHT_7461_2", amp::RIGHT_7461_2)
        .value("DIAG", amp::DIAG);
    bp::enum_<amp::gpio_map>("gpio_map")
        .value("RELAY_A", amp::RELAY_A)
        .value("RELAY_B", amp::RELAY_B)
        .value("RELAY_C", amp::RELAY_C)
        .value("RELAY_D", amp::RELAY_D)
        .value("RELAY_E", amp::RELAY_E)
        .value("RELAY_F", amp::RELAY_F)
        .value("RELAY_G", amp::RELAY_G)
        .value("RELAY_H", amp::RELAY_H)
        .value("LEFT_MUTE", amp::LEFT_MUTE)
        .value("RIGHT_MUTE", amp::RIGHT_MUTE);
}

}  // namespace

void SetupLogging(std::string program_name) {
    // Only the program name comes from Python; every other setting is fixed here.
    qx::logger::Logger::setup(program_name, "logout", 400000, qx::logger::Logger::eDebug,
                              qx::logger::Logger::eDebug, qx::logger::Logger::eWarning, false,
                              "Amplifier, version " + Common::GetSoftwareVersion() + "\n");
}

boost::shared_ptr<PreampSetting> GetPreampSetting() {
    // An empty pointer, as before CreateSubsystems, reaches Python as None.
    return amp::AmpSubsystemManager::Instance()->preampSetting;
}

boost::shared_ptr<Common::SimpleConfig> GetSimpleConfig() {
    return amp::AmpSubsystemManager::Instance()->config;
}

void CleanupSubsystems() {
    {
        // The script uses what the manager releases: its thread must be gone first.
        InterpreterLockReleased released;
        // Waits with the interpreter lock released, up to kLuaThreadEndWait. If the Lua thread is
        // still flagged to run, or it outlasts the wait, the exception leaves before the manager
        // is deleted.
        AwaitLuaThreadEnd("CleanupSubsystems");
    }
    // Python objects got from GetPreampSetting or GetSimpleConfig hold their own shared pointers,
    // so those objects outlive this delete.
    delete amp::AmpSubsystemManager::Instance();
}

void CreateSubsystems() { amp::CreateSubsystems(*amp::AmpSubsystemManager::Instance()); }

void EmergencyShutdown() {
    // Instance() is called only for its effect; its result is dropped before the static shutdown
    // runs.
    amp::AmpSubsystemManager::Instance();
    amp::AmpSubsystemManager::EmergencyShutdown();
}

void StartLuaThreadPython() {
    // It may wait for an earlier Lua thread to end.
    InterpreterLockReleased released;
    StartLuaThread();
}

void SetConfigFile(std::string path) { amp::AmpSubsystemManager::Instance()->SetConfigFile(path); }

boost::shared_ptr<Common::SimpleConfig> GetSimpleConfigLock() {
    // Released first, so the wait inside Lock does not stop other Python threads. The config comes
    // back still locked and must be given back through ReleaseConfigLock.
    InterpreterLockReleased released;
    boost::shared_ptr<Common::SimpleConfig> config = amp::AmpSubsystemManager::Instance()->config;
    config->Lock();
    return config;
}

void ReleaseSimpleConfigLock(boost::shared_ptr<Common::SimpleConfig> config) {
    // None from Python arrives as an empty pointer. RaiseTypeError throws, so the return only fits
    // the void form.
    if (!config) return RaiseTypeError("ReleaseConfigLock needs a SimpleConfig, not None");
    config->Unlock();
}

boost::shared_ptr<PreampSetting> GetPreampSettingLockPython() {
    InterpreterLockReleased released;
    boost::shared_ptr<PreampSetting> setting = amp::AmpSubsystemManager::Instance()->preampSetting;
    // Out of order: the application calls CreateSubsystems first.
    if (!setting)
        throw std::runtime_error("GetPreampSettingLock: there is no settings model before CreateSubsystems");
    // Unlike GetConfigLock, a missing model is refused before Lock is called.
    setting->Lock();
    return setting;
}

void ReleasePreampSettingLockPython(boost::shared_ptr<PreampSetting> setting) {
    // Passing None raises TypeError and unlocks nothing.
    if (!setting) return RaiseTypeError("ReleasePreampSettingLock needs a PreampSetting, not None");
    setting->Unlock();
}

void uploadLogFiles() {
    InterpreterLockReleased released;
    // The holder is copied, so the subsystem stays alive through the upload even if the manager
    // drops it meanwhile.
    boost::shared_ptr<amp::UpnpSubsystem> upnp = amp::AmpSubsystemManager::Instance()->upnpSubsystem;
    if (!upnp) throw std::runtime_error("uploadLogFiles: there is no UPnP subsystem before CreateSubsystems");
    // Held through the whole upload, which runs with the interpreter lock released.
    Common::ScopedLock lock(*upnp);
    upnp->UploadLogFiles();
}

// The name given here must match the library's file name, or Python's import does not find the
// module's init function.
BOOST_PYTHON_MODULE(libcorvina) {
    RegisterVolumeResolution();
    RegisterPreampSetting();
    RegisterValueClasses();
    bp::class_<RoomDeviceVector>("RoomDeviceVector").def(bp::vector_indexing_suite<RoomDeviceVector>());
    bp::class_<AmpErrorVector>("AmpErrorVector").def(bp::vector_indexing_suite<AmpErrorVector>());
    RegisterSimpleConfig();
    RegisterConnectedAmplifier();
    RegisterFunctions();
    RegisterMaps();
    // Python's own: not the manager's, shut down with the Python object.
    bp::class_<amp::UpnpSubsystem, boost::noncopyable>("UpnpSubsystem", bp::init<>());
    bp::class_<AmpErrorMap>("AmpErrorMap").def(AmpErrorMapSuite());
    bp::class_<AmplifierMap>("AmplifierMap").def(AmplifierMapSuite());
    bp::class_<RoomDeviceMap>("RoomDeviceMap").def(RoomDeviceMapSuite());
}
