// The update check: asks the update server for its newest package and, when
// that is newer than the installed software, for its change log; records
// both in the settings model's update state.
#pragma once

#include <chrono>
#include <string>

class PreampSetting;
namespace Common {
class SimpleConfig;
}

namespace amp {

// The body of PreampSetting::CheckForUpdates: true when the server offers a
// newer version. An exception is reported as the end of "CheckForUpdates"
// and gives false. The caller holds the settings lock.
bool CheckForUpdates(PreampSetting& settings);

// Scheme and host of the update server, from the main configuration
// ("update_server"), without trailing slashes. The caller holds the
// configuration's lock (the settings lock includes it).
std::string GetUpdateServer(const Common::SimpleConfig& config);

// How long one fetch from the update server may take, wget's start
// included (it is also wget's own network time-out): wget retries a silent
// server on its own, and the check runs with the settings lock held. A
// fetch cut off counts as no answer, with an error line. Tests lengthen it
// (an emulated wget on a loaded machine starts slowly) or see it act.
constexpr std::chrono::seconds kFetchDeadline{5};
void SetFetchDeadline(std::chrono::seconds deadline);

}  // namespace amp
