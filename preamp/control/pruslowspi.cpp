// PruInterface::CalculateSlowSpi, apart from pru.cpp because its input is the
// manager's settings model (copied under the settings lock), whose module
// uses the PRU interface's: one file would make the two include each other.
#include "common/logger/log.h"
#include "common/logger/logsources.h"
#include "common/scopedlock.h"
#include "preamp/control/preampsetting.h"
#include "preamp/control/pru.h"
#include "preamp/core/ampsubsystemmanager.h"

// The copy was made by the settings model; its lines keep that name.
QLOG_SOURCE(qx::logger::sources::kPreampSetting);

void PruInterface::CalculateSlowSpi(bool force) {
    PreampSetting* settings = amp::AmpSubsystemManager::Instance()->preampSetting.get();
    if (settings == nullptr) {
        QLOG_WARN << "No settings model, slow spi words not computed";
        return;
    }
    SlowSpiSettings in;
    {
        Common::ScopedLock lock(*settings);
        in = settings->SlowSpiSnapshot();
    }
    HandOverSlowSpi(CalculateSlowSpiWords(in), force);
}

void PruInterface::CalculateSlowSpi() { CalculateSlowSpi(false); }
