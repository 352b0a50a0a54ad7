// The settings model's methods as the script and Python offer them: one row
// per method, with what a binding must know of it. The Lua interface
// (preamp/lua/luainterface.cpp) and the Python module
// (preamp/python/pythoninterface.cpp) both walk this table, and their
// surface tests read it: a method is offered, or stops being offered, by its
// row alone.
#pragma once

#include <tuple>

#include "preamp/control/preampsetting.h"

namespace amp {
namespace bound {

// The flags are bits combined with |, and a binding tests a row with &. For example, SetBalance
// carries kBoth | kWaits, which is 7, so it passes both the kLua and the kPython test.
// GetVolumeScale carries kLua alone, which is 1, so its kPython test gives 0 and it stays out of
// Python. kLua and kPython decide whether a row is offered at all, while kWaits and kOutsideText
// only change how Python calls the method or reads its result.
enum : unsigned {
    kLua = 1u << 0,     // offered to the script
    kPython = 1u << 1,  // offered to Python
    kBoth = kLua | kPython,
    // May wait for a lock, the PRU, a tool or the network: Python releases
    // its interpreter lock around the call.
    kWaits = 1u << 2,
    // Returns text that may come from outside (the configuration, names,
    // peers, servers): Python decodes it leniently (TextResult).
    kOutsideText = 1u << 3,
};

// Member is a non-type template parameter of any type, so the member pointer and the flags are
// compile-time constants of the row's type. Each row is therefore a distinct type, and only the
// name is stored in the object. A binding can take the method's signature from decltype(member)
// without running anything.
template <auto Member, unsigned Flags>
struct Method {
    // This is read as a static constant of the row's type, for example through
    // std::decay_t<decltype(row)>::member. Being constexpr, it can be passed on as a template
    // argument.
    static constexpr auto member = Member;
    // These are the flag bits exactly as written in the row. Nothing derives them from the
    // method's signature, so each row must state them.
    static constexpr unsigned flags = Flags;
    // This is the name a binding publishes, and it is written apart from member. Rows that wrap a
    // getter in ReadLocked therefore still publish the getter's plain name, such as
    // GetUpdateStatus. Changing the string changes what scripts and Python call, not which method
    // runs.
    const char* name;
};

// Class template argument deduction makes this a std::tuple of every row's Method type. inline
// constexpr gives one object shared by every translation unit that includes the header. Each row
// must name a PreampSetting member whose address can be taken, or including code fails to compile.
// Every row wrapped in ReadLocked carries kWaits. Some setters omit it, such as SetDefaultVolume,
// the Set...Limits rows and the Python-only SetMAC, SetUUID and SetRoom, so Python keeps its
// interpreter lock during them. A method with no row is offered to neither side.
inline constexpr std::tuple kPreampSettingMethods{
    Method<&PreampSetting::GetInputDevice, kBoth>{"GetInputDevice"},
    Method<&PreampSetting::GetCurrentInput, kBoth>{"GetCurrentInput"},
    Method<&PreampSetting::SetCurrentInput, kBoth | kWaits>{"SetCurrentInput"},
    Method<&PreampSetting::GetCurrentAux, kBoth>{"GetCurrentAux"},
    Method<&PreampSetting::SetCurrentAux, kBoth | kWaits>{"SetCurrentAux"},
    Method<&PreampSetting::SetAuxDisabled, kBoth | kWaits>{"SetAuxDisabled"},
    Method<&PreampSetting::GetAuxDisabled, kBoth>{"GetAuxDisabled"},
    Method<&PreampSetting::SetInputDisabled, kBoth | kWaits>{"SetInputDisabled"},
    Method<&PreampSetting::GetInputDisabled, kBoth>{"GetInputDisabled"},
    Method<&PreampSetting::SetInputDevice, kBoth | kWaits>{"SetInputDevice"},
    Method<&PreampSetting::GetOutputDevice, kBoth>{"GetOutputDevice"},
    Method<&PreampSetting::SetOutputDevice, kBoth | kWaits>{"SetOutputDevice"},
    Method<&PreampSetting::GetBalance, kBoth>{"GetBalance"},
    Method<&PreampSetting::SetBalance, kBoth | kWaits>{"SetBalance"},
    Method<&PreampSetting::GetBlend, kBoth>{"GetBlend"},
    Method<&PreampSetting::SetBlend, kBoth | kWaits>{"SetBlend"},
    Method<&PreampSetting::GetMasterVolume, kBoth>{"GetMasterVolume"},
    Method<&PreampSetting::SetMasterVolume, kBoth | kWaits>{"SetMasterVolume"},
    Method<&PreampSetting::GetDefaultVolume, kBoth>{"GetDefaultVolume"},
    Method<&PreampSetting::SetDefaultVolume, kBoth>{"SetDefaultVolume"},
    Method<&PreampSetting::GetMaxVolume, kBoth>{"GetMaxVolume"},
    Method<&PreampSetting::SetMaxVolume, kBoth | kWaits>{"SetMaxVolume"},
    Method<&PreampSetting::GetVolumeScale, kLua>{"GetVolumeScale"},
    Method<&PreampSetting::SetVolumeScale, kLua | kWaits>{"SetVolumeScale"},
    Method<&PreampSetting::GetVolumeResolution, kBoth>{"GetVolumeResolution"},
    Method<&PreampSetting::SetVolumeResolution, kBoth | kWaits>{"SetVolumeResolution"},
    Method<&PreampSetting::GetInputResolution, kBoth>{"GetInputResolution"},
    Method<&PreampSetting::GetOutputResolution, kBoth>{"GetOutputResolution"},
    Method<&PreampSetting::GetSoftResolution, kBoth>{"GetSoftResolution"},
    Method<&PreampSetting::GetPolarity, kBoth>{"GetPolarity"},
    Method<&PreampSetting::SetPolarity, kBoth | kWaits>{"SetPolarity"},
    Method<&PreampSetting::GetPolarityRight, kBoth>{"GetPolarityRight"},
    Method<&PreampSetting::SetPolarityRight, kBoth | kWaits>{"SetPolarityRight"},
    Method<&PreampSetting::GetPolarityAux, kBoth>{"GetPolarityAux"},
    Method<&PreampSetting::SetPolarityAux, kBoth | kWaits>{"SetPolarityAux"},
    Method<&PreampSetting::GetMute, kBoth>{"GetMute"},
    Method<&PreampSetting::SetMute, kBoth | kWaits>{"SetMute"},
    Method<&PreampSetting::GetSoft, kBoth>{"GetSoft"},
    Method<&PreampSetting::SetSoft, kBoth | kWaits>{"SetSoft"},
    Method<&PreampSetting::GetSoftLevel, kBoth>{"GetSoftLevel"},
    Method<&PreampSetting::SetSoftLevel, kBoth | kWaits>{"SetSoftLevel"},
    Method<&PreampSetting::GetAuxMute, kLua>{"GetAuxMute"},
    Method<&PreampSetting::SetAuxMute, kLua | kWaits>{"SetAuxMute"},
    Method<&PreampSetting::GetAuxFollowsMain, kBoth>{"GetAuxFollowsMain"},
    Method<&PreampSetting::SetAuxFollowsMain, kBoth | kWaits>{"SetAuxFollowsMain"},
    Method<&PreampSetting::GetVolumeLimits, kBoth>{"GetVolumeLimits"},
    Method<&PreampSetting::SetVolumeLimits, kBoth>{"SetVolumeLimits"},
    Method<&PreampSetting::GetInputLimits, kBoth>{"GetInputLimits"},
    Method<&PreampSetting::SetInputLimits, kBoth>{"SetInputLimits"},
    Method<&PreampSetting::SetOutputLimits, kBoth>{"SetOutputLimits"},
    Method<&PreampSetting::GetOutputLimits, kBoth>{"GetOutputLimits"},
    Method<&PreampSetting::GetSoftLimits, kBoth>{"GetSoftLimits"},
    Method<&PreampSetting::SetSoftLimits, kBoth>{"SetSoftLimits"},
    Method<&PreampSetting::GetBalanceLimits, kBoth>{"GetBalanceLimits"},
    Method<&PreampSetting::SetBalanceLimits, kBoth>{"SetBalanceLimits"},
    Method<&PreampSetting::GetInputBalanceLimits, kBoth>{"GetInputBalanceLimits"},
    Method<&PreampSetting::SetInputBalanceLimits, kBoth>{"SetInputBalanceLimits"},
    Method<&PreampSetting::GetBlendLimits, kBoth>{"GetBlendLimits"},
    Method<&PreampSetting::SetBlendLimits, kBoth>{"SetBlendLimits"},
    Method<&PreampSetting::GetPowerOn, kPython>{"GetPowerOn"},
    Method<&PreampSetting::SetPowerOn, kPython>{"SetPowerOn"},
    Method<&PreampSetting::GetWakeOnLan, kPython>{"GetWakeOnLan"},
    Method<&PreampSetting::SetWakeOnLan, kPython>{"SetWakeOnLan"},
    Method<&PreampSetting::CheckForUpdates, kBoth | kWaits>{"CheckForUpdates"},
    Method<&PreampSetting::ReadLocked<&PreampSetting::GetInternetUpdateVersion>,
           kLua | kOutsideText | kWaits>{"GetInternetUpdateVersion"},
    Method<&PreampSetting::GetStandby, kBoth>{"GetStandby"},
    Method<&PreampSetting::SetStandby, kBoth | kWaits>{"SetStandby"},
    Method<&PreampSetting::SetDisplayBrightness, kBoth | kWaits>{"SetDisplayBrightness"},
    Method<&PreampSetting::GetDisplayBrightness, kBoth>{"GetDisplayBrightness"},
    Method<&PreampSetting::SaveSettings, kLua | kWaits>{"SaveSettings"},
    Method<&PreampSetting::GetConfigTimer, kLua>{"GetConfigTimer"},
    Method<&PreampSetting::InstallUpdate, kBoth | kWaits>{"InstallUpdate"},
    Method<&PreampSetting::ReadLocked<&PreampSetting::GetUpdateInProgress>, kBoth | kWaits>{
        "GetUpdateInProgress"},
    Method<&PreampSetting::ReadLocked<&PreampSetting::GetUpdatePercent>, kBoth | kWaits>{"GetUpdatePercent"},
    Method<&PreampSetting::ReadLocked<&PreampSetting::GetUpdateStatus>, kBoth | kOutsideText | kWaits>{
        "GetUpdateStatus"},
    Method<&PreampSetting::GetRoomDevices, kPython | kWaits>{"GetRoomDevices"},
    Method<&PreampSetting::GetBlendString, kBoth | kOutsideText>{"GetBlendString"},
    Method<&PreampSetting::GetBalanceString, kBoth | kOutsideText>{"GetBalanceString"},
    Method<&PreampSetting::BalanceString, kPython | kOutsideText>{"BalanceString"},
    Method<&PreampSetting::GetInputBalanceString, kBoth | kOutsideText>{"GetInputBalanceString"},
    Method<&PreampSetting::GetMasterVolumeString, kBoth | kOutsideText>{"GetMasterVolumeString"},
    Method<&PreampSetting::ScaleMasterVolume, kPython>{"ScaleMasterVolume"},
    Method<&PreampSetting::DescaleMasterVolume, kPython>{"DescaleMasterVolume"},
    Method<&PreampSetting::ResetInputNames, kPython>{"ResetInputNames"},
    Method<&PreampSetting::ResetOutputNames, kPython>{"ResetOutputNames"},
    Method<&PreampSetting::GetMAC, kBoth | kOutsideText>{"GetMAC"},
    Method<&PreampSetting::SetMAC, kPython>{"SetMAC"},
    Method<&PreampSetting::GetUUID, kPython | kOutsideText>{"GetUUID"},
    Method<&PreampSetting::SetUUID, kPython>{"SetUUID"},
    Method<&PreampSetting::GetRoom, kPython | kWaits | kOutsideText>{"GetRoom"},
    Method<&PreampSetting::SetRoom, kPython>{"SetRoom"},
    Method<&PreampSetting::GetIPAddress, kLua>{"GetIPAddress"},
    Method<&PreampSetting::GetRemoteAddress, kLua>{"GetRemoteAddress"},
    Method<&PreampSetting::SetRemoteAddress, kLua | kWaits>{"SetRemoteAddress"},
    Method<&PreampSetting::GetAmplifiers, kBoth | kWaits>{"GetAmplifiers"},
    Method<&PreampSetting::GetMostRecentError, kLua | kWaits | kOutsideText>{"GetMostRecentError"},
    Method<&PreampSetting::ClearMostRecentError, kLua | kWaits>{"ClearMostRecentError"},
    Method<&PreampSetting::RestoreFactoryDefaults, kBoth | kWaits>{"RestoreFactoryDefaults"},
};

// Calls visit(row) for every row, in the table's order.
template <typename Visit>
void ForEachPreampSettingMethod(Visit&& visit) {
    // std::apply unpacks the tuple into a pack. The fold over the comma operator then calls visit
    // once per row, strictly left to right, so a visitor sees rows in the table's order. visit
    // must accept every row type, which in practice means a generic lambda taking const auto&. A
    // row it cannot take is a compile error, not a skipped entry.
    std::apply([&](const auto&... row) { (visit(row), ...); }, kPreampSettingMethods);
}

}  // namespace bound
}  // namespace amp
