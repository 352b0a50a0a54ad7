// Result codes of the UPnP layer's operations that report one, as the unit's
// UPnP code has always used them: 0 for success, -1 for a generic failure.
#pragma once

namespace qnet {

constexpr int kSuccess = 0;
constexpr int kFailure = -1;

}  // namespace qnet
