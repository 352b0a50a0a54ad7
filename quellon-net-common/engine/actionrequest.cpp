/*
 * Builds a GUPnP action request from a name and text arguments: it gathers two parallel lists,
 * names and string GValues, hands both to gupnp_service_proxy_action_new_from_list, then frees the
 * lists and their entries.
 */
#include "quellon-net-common/engine/actionrequest.h"

namespace qnet {

GUPnPServiceProxyAction* NewActionRequest(const std::string& name,
                                          const std::vector<std::pair<std::string, std::string>>& arguments) {
    GList* names = nullptr;
    GList* values = nullptr;
    // Each argument appends one name and one value, so both lists stay aligned by position and
    // keep the arguments' order.
    for (const auto& [argument, text] : arguments) {
        names = g_list_append(names, g_strdup(argument.c_str()));
        auto* value = g_new0(GValue, 1);
        g_value_init(value, G_TYPE_STRING);
        g_value_set_string(value, text.c_str());
        values = g_list_append(values, value);
    }
    GUPnPServiceProxyAction* request = gupnp_service_proxy_action_new_from_list(name.c_str(), names, values);
    g_list_free_full(names, g_free);
    // Each GValue is unset before its block is freed, releasing the string copy it holds.
    g_list_free_full(values, [](gpointer value) noexcept {
        g_value_unset(static_cast<GValue*>(value));
        g_free(value);
    });
    return request;
}

}  // namespace qnet
