/*
 * Tells registered listeners when a SoupSession queues or finishes a NOTIFY message that carries
 * an SID header. Class-wide emission hooks on the session's "request-queued" and
 * "request-unqueued" signals are added once, at the first registration, and stay. Each emission
 * picks the listeners registered for the emitting thread's default main context and calls
 * EventQueued or EventDone with the SID. The registry holds a weak pointer and a context reference
 * per entry, and drops the entries whose listener has ended whenever it is searched.
 */
#include "quellon-net-common/engine/eventmessages.h"

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "quellon-net-common/engine/callbackguard.h"

namespace qnet {

namespace {

struct Registration {
    GMainContext* context;  // a reference
    std::weak_ptr<EventMessageListener> listener;
};

std::mutex registryMutex;
std::vector<Registration>* registry = nullptr;  // guarded by registryMutex; never freed

// The live listeners of `context`; drops those that ended. Caller holds
// registryMutex.
std::vector<std::shared_ptr<EventMessageListener>> ListenersOf(GMainContext* context) {
    std::vector<std::shared_ptr<EventMessageListener>> found;
    // Erasing returns the next entry, so the loop advances only past kept entries; the context
    // reference taken at registration is dropped with its entry.
    for (auto entry = registry->begin(); entry != registry->end();) {
        std::shared_ptr<EventMessageListener> listener = entry->listener.lock();
        if (!listener) {
            g_main_context_unref(entry->context);
            entry = registry->erase(entry);
            continue;
        }
        if (entry->context == context) found.push_back(std::move(listener));
        ++entry;
    }
    return found;
}

// Emission hook of SoupSession's "request-queued" (data non-null) and
// "request-unqueued" (data null); it stays connected.
gboolean OnSessionRequest(GSignalInvocationHint*, guint count, const GValue* values,
                          gpointer queued) noexcept {
    return Guarded("an event message", TRUE, [&]() -> gboolean {
        if (count < 2 || !G_VALUE_HOLDS(&values[1], SOUP_TYPE_MESSAGE)) return TRUE;
        auto* msg = static_cast<SoupMessage*>(g_value_get_object(&values[1]));
        const char* method = msg != nullptr ? soup_message_get_method(msg) : nullptr;
        if (method == nullptr || std::strcmp(method, "NOTIFY") != 0) return TRUE;
        const char* sid = soup_message_headers_get_one(soup_message_get_request_headers(msg), "SID");
        if (sid == nullptr) return TRUE;
        GMainContext* context = g_main_context_get_thread_default();
        std::vector<std::shared_ptr<EventMessageListener>> listeners;
        {
            std::lock_guard<std::mutex> lock(registryMutex);
            // A thread with no pushed context runs GLib's global default one, so listeners
            // registered for that context are found here.
            listeners = ListenersOf(context != nullptr ? context : g_main_context_default());
        }
        // Listeners are called after registryMutex is released, each held by a strong pointer for
        // the call.
        for (const auto& listener : listeners) {
            if (queued != nullptr)
                listener->EventQueued(sid);
            else
                listener->EventDone(sid);
        }
        return TRUE;
    });
}

}  // namespace

void WatchEventMessages(GMainContext* context, std::weak_ptr<EventMessageListener> listener) {
    static std::once_flag hooked;
    std::call_once(hooked, [] {
        auto* session = static_cast<GTypeClass*>(g_type_class_ref(SOUP_TYPE_SESSION));
        // Only a non-null address matters: it tells the shared hook that it runs for
        // "request-queued".
        static int queued = 1;
        g_signal_add_emission_hook(g_signal_lookup("request-queued", SOUP_TYPE_SESSION), 0, &OnSessionRequest,
                                   &queued, nullptr);
        g_signal_add_emission_hook(g_signal_lookup("request-unqueued", SOUP_TYPE_SESSION), 0,
                                   &OnSessionRequest, nullptr, nullptr);
        g_type_class_unref(session);
    });
    std::lock_guard<std::mutex> lock(registryMutex);
    if (registry == nullptr) registry = new std::vector<Registration>();
    ListenersOf(nullptr);  // drops the listeners that ended
    registry->push_back({g_main_context_ref(context), std::move(listener)});
}

}  // namespace qnet
