// A unit root laid out as the unit's file systems, with a simulated PRU, power register, GPIO and PWM files and a
// main configuration, wired into the subsystem manager, for settings tests.
#pragma once

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/simpleconfig.h"
#include "preamp/control/preampsetting.h"
#include "preamp/control/pru.h"
#include "sim/powerregistersim.h"
#include "sim/prusim.h"
#include "tests/support/testsupport.h"
#include "tests/support/unitlayout.h"

namespace qtest {

// Left and right word of each register, as the simulated PRU last got them.
using RegisterWords = std::map<uint32_t, std::pair<uint32_t, uint32_t>>;

class SettingsRig {
public:
    // `configText` is written to /writeable/config before anything loads it.
    explicit SettingsRig(const std::string& configText = "");
    ~SettingsRig();

    // Constructs a settings model and makes it the manager's.
    PreampSetting& Make();
    // Loads /writeable/config again into a fresh main configuration.
    void ReloadConfig();

    // Waits until the PRU writer has written every word handed over so far,
    // then returns every mailbox request so far.
    std::vector<qsim::PruWrite> SettledWrites();
    // The last words per register once the writer has written them.
    RegisterWords SettledWords();

    std::string Path(const std::string& unitPath) const { return root.path() + unitPath; }
    std::string ConfigText() const { return ReadFile(Path("/writeable/config")); }
    std::string GpioValue() const { return ReadFile(Path("/sys/class/gpio/gpio49/value")); }
    std::vector<int> PowerRegisterBytes() const;

    TempDir root;
    UnitLayout layout;
    std::string bin;  // first on PATH: fake tools go here

private:
    ScopedEnv ampRoot_;
    std::unique_ptr<ScopedPathPrepend> path_;

public:
    qsim::SimulatedPru pru;
    qsim::SimulatedPowerRegister power;

private:
    boost::shared_ptr<Common::SimpleConfig> savedConfig_;
};

// The settings model's update state, copied under the settings lock.
amp::UpdateInfo LockedUpdates(PreampSetting& settings);

}  // namespace qtest
