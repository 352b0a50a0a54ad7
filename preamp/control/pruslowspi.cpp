// PruInterface::CalculateSlowSpi and its source, apart from pru.cpp because
// its lines name the settings model, whose copy it takes.
#include <mutex>

#include "common/logger/log.h"
#include "common/logger/logsources.h"
#include "common/scopedlock.h"
#include "preamp/control/pru.h"

// The copy was made by the settings model; its lines keep that name.
QLOG_SOURCE(qx::logger::sources::kPreampSetting);

void PruInterface::SetSettingsSource(const boost::shared_ptr<SlowSpiSource>& settings) {
    std::lock_guard<std::mutex> lock(source_mutex_);
    settings_ = settings;
}

void PruInterface::CalculateSlowSpi(bool force) {
    boost::shared_ptr<SlowSpiSource> settings;
    {
        std::lock_guard<std::mutex> lock(source_mutex_);
        settings = settings_.lock();
    }
    if (!settings) {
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
