// The update check: asks the update server for its newest package and, when
// that is newer than the installed software, for its change log; records
// both in the settings model's update state.
#pragma once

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

}  // namespace amp
