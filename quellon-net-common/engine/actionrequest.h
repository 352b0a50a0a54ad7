// The request GUPnP sends for an action: its name and input arguments.
#pragma once

#include <libgupnp/gupnp.h>

#include <string>
#include <utility>
#include <vector>

namespace qnet {

// A new request for the action `name` with these arguments, in their order,
// each as text; the caller releases it with gupnp_service_proxy_action_unref.
GUPnPServiceProxyAction* NewActionRequest(const std::string& name,
                                          const std::vector<std::pair<std::string, std::string>>& arguments);

}  // namespace qnet
