// PruInterface::CalculateSlowSpi: the word calculation's input is the
// manager's settings model, copied under the settings lock.
#include "common/logger/log.h"
#include "preamp/control/preampsetting.h"
#include "preamp/control/pru.h"
#include "preamp/core/ampsubsystemmanager.h"

// The copy was made by the settings model; its lines keep that name.
QLOG_SOURCE("preampsetting.cpp");

void PruInterface::CalculateSlowSpi(bool force) {
    PreampSetting* settings = amp::AmpSubsystemManager::Instance()->preampSetting.get();
    if (settings == nullptr) {
        QLOG_WARN << "No settings model, slow spi words not computed";
        return;
    }
    SlowSpiSettings in;
    settings->Lock();
    try {
        in = settings->SlowSpiSnapshot();
    } catch (...) {
        settings->Unlock();
        throw;
    }
    settings->Unlock();
    HandOverSlowSpi(CalculateSlowSpiWords(in), force);
}

void PruInterface::CalculateSlowSpi() { CalculateSlowSpi(false); }
