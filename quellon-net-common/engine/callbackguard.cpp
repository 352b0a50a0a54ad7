#include "quellon-net-common/engine/callbackguard.h"

#include "common/logger/log.h"
#include "common/threadfailure.h"

QLOG_SOURCE("callbackguard.cpp");

namespace qnet {

void ReportEscapedException(const char* where) noexcept {
    try {
        const Common::CaughtException caught = Common::DescribeCaughtException();
        QLOG_ERROR << "UPnP: " << where << " failed: " << caught.what;
    } catch (...) {
        // Not even the line could be made (out of memory): the callback
        // still returns to the library.
    }
}

}  // namespace qnet
