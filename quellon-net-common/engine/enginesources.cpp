/*
 * Attaches GLib sources to the calling thread's default main context and ends them; the caller
 * keeps the reference each start returns until StopSource destroys the source and drops that
 * reference.
 */
#include "quellon-net-common/engine/enginesources.h"

namespace qnet {

GSource* AttachSource(GSource* source, GSourceFunc callback, gpointer data) {
    g_source_set_callback(source, callback, data, nullptr);
    g_source_attach(source, g_main_context_get_thread_default());
    return source;
}

GSource* StartTimer(std::chrono::seconds after, GSourceFunc callback, gpointer data) {
    return AttachSource(g_timeout_source_new_seconds(static_cast<guint>(after.count())), callback, data);
}

void StopSource(GSource*& source) {
    if (source == nullptr) return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
}

}  // namespace qnet
