/*
 * Builds a temporary unit root for settings tests. AMP_ROOT points at it, and a bin folder holding
 * a fake wget goes first on PATH; the wget logs its arguments and exits 4. The GPIO, PWM and
 * configuration files are created before the simulated PRU and power register start. The manager's
 * configuration is saved, then replaced by one loaded from the root, and a new PruInterface is
 * installed; the destructor undoes this in reverse. Make wires a fresh settings model to that
 * interface, and the Settled calls wait for the PRU writer thread before reading the simulator.
 */
#include "tests/preamp/control/settingsrig.h"

#include <chrono>
#include <stdexcept>

#include "common/scopedlock.h"
#include "common/unitpath.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/update/updatehooks.h"

namespace qtest {

namespace {

// Looked up on each call, so the rig always acts on the manager Instance currently returns.
amp::AmpSubsystemManager* Manager() { return amp::AmpSubsystemManager::Instance(); }

}  // namespace

// Members are built in declaration order, root first, so every initializer here can use its path.
SettingsRig::SettingsRig(const std::string& configText)
    : layout(root.path()),
      bin(root / "bin"),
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
    // Kept so the destructor can put the manager's own configuration back.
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
    // The old model is dropped first, so two never exist at once.
    Manager()->preampSetting.reset();
    Manager()->preampSetting.reset(new PreampSetting());
    // As CreateSubsystems hands it over.
    Manager()->pruInterface->SetSettingsSource(Manager()->preampSetting);
    return *Manager()->preampSetting;
}

std::vector<qsim::PruWrite> SettingsRig::SettledWrites() {
    // The writer runs on its own thread: wait until it has written every
    // word handed over so far.
    if (!Manager()->pruInterface->AwaitSlowSpiWritten(std::chrono::seconds(30)))
        throw std::runtime_error("the PRU writer did not finish within 30 s");
    return pru.Writes();
}

RegisterWords SettingsRig::SettledWords() {
    RegisterWords words;
    // Later writes to a register replace earlier ones, leaving only the last left and right word.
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
