#include "tests/preamp/control/settingsrig.h"

#include <thread>

#include "common/scopedlock.h"
#include "common/unitpath.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/update/updatehooks.h"

namespace qtest {

namespace {

amp::AmpSubsystemManager* Manager() { return amp::AmpSubsystemManager::Instance(); }

}  // namespace

SettingsRig::SettingsRig(const std::string& configText)
    : bin(root / "bin"),
      ampRoot_("AMP_ROOT", root.path().c_str()),
      pru(root.path()),
      power(root.path()) {
    MakeDirs(bin);
    path_.reset(new ScopedPathPrepend(bin));
    // The update check runs on every wake-up; it must never leave the host.
    MakeFakeTool(bin, "wget", "printf '%s\\n' \"$@\" >> '" + (root / "wget.log") + "'\nexit 4");
    MakeDirs(Path("/sys/class/gpio/gpio49"));
    MakeDirs(Path("/sys/class/pwm/pwmchip1/pwm0"));
    WriteFile(Path("/writeable/config"), configText);
    pru.Start();
    power.Start();
    savedConfig_ = Manager()->config;
    ReloadConfig();
    Manager()->pruInterface.reset(new PruInterface());
    amp::ConnectUpdateHooks();
}

SettingsRig::~SettingsRig() {
    Manager()->preampSetting.reset();
    Manager()->pruInterface.reset();
    Manager()->config = savedConfig_;
    power.Stop();
    pru.Stop();
}

void SettingsRig::ReloadConfig() {
    boost::shared_ptr<Common::SimpleConfig> config(new Common::SimpleConfig("config.txt", ""));
    config->SetMissingKeyLogging(true);
    config->Load("/writeable/config", true);  // the configuration resolves unit paths itself
    Manager()->config = config;
}

PreampSetting& SettingsRig::Make() {
    Manager()->preampSetting.reset();
    Manager()->preampSetting.reset(new PreampSetting());
    return *Manager()->preampSetting;
}

std::vector<qsim::PruWrite> SettingsRig::SettledWrites() {
    std::vector<qsim::PruWrite> writes = pru.Writes();
    // The writer runs on its own thread; it is done once nothing new arrives.
    for (int quiet = 0; quiet < 3;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        std::vector<qsim::PruWrite> now = pru.Writes();
        quiet = now.size() == writes.size() ? quiet + 1 : 0;
        writes = now;
    }
    return writes;
}

RegisterWords SettingsRig::SettledWords() {
    RegisterWords words;
    for (const qsim::PruWrite& w : SettledWrites()) words[w.reg] = {w.left, w.right};
    return words;
}

amp::UpdateInfo LockedUpdates(PreampSetting& settings) {
    Common::ScopedLock lock(settings);
    return settings.Updates().Copy();
}

std::vector<int> SettingsRig::PowerRegisterBytes() const {
    std::vector<int> bytes;
    for (const qsim::SpiFrame& frame : power.Frames())
        for (uint8_t b : frame) bytes.push_back(b);
    return bytes;
}

}  // namespace qtest
