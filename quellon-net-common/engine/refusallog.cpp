/*
 * The first refusal of a cause is admitted with zero skipped; with a 1 s interval, refusals at 0.3
 * s and 0.6 s are counted, and one at 1.2 s is admitted with skipped = 2.
 */
#include "quellon-net-common/engine/refusallog.h"

namespace qnet {

bool RefusalLog::Admit(const std::string& cause, std::chrono::steady_clock::time_point now,
                       unsigned& skipped) {
    auto found = causes_.find(cause);
    if (found == causes_.end()) {
        causes_[cause].logged = now;
        skipped = 0;
        return true;
    }
    Cause& entry = found->second;
    if (now - entry.logged < interval_) {
        ++entry.skipped;
        return false;
    }
    skipped = entry.skipped;
    entry.skipped = 0;
    entry.logged = now;
    return true;
}

}  // namespace qnet
