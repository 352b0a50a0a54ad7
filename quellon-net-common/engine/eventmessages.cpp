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
    std::weak_ptr<CancellationHold> hold;
};

std::mutex registryMutex;
std::vector<Registration>* registry = nullptr;  // guarded by registryMutex; never freed

// The live holds of `context`; drops those that ended. Caller holds
// registryMutex.
std::vector<std::shared_ptr<CancellationHold>> HoldsOf(GMainContext* context) {
    std::vector<std::shared_ptr<CancellationHold>> found;
    for (auto entry = registry->begin(); entry != registry->end();) {
        std::shared_ptr<CancellationHold> hold = entry->hold.lock();
        if (!hold) {
            g_main_context_unref(entry->context);
            entry = registry->erase(entry);
            continue;
        }
        if (entry->context == context) found.push_back(std::move(hold));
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
        std::vector<std::shared_ptr<CancellationHold>> holds;
        {
            std::lock_guard<std::mutex> lock(registryMutex);
            holds = HoldsOf(context != nullptr ? context : g_main_context_default());
        }
        for (const auto& hold : holds) {
            if (queued != nullptr)
                hold->EventQueued(sid);
            else
                hold->EventDone(sid);
        }
        return TRUE;
    });
}

}  // namespace

void CancellationHold::AfterEvents(const std::string& sid, std::function<void()> cancel) {
    if (!Sending(sid)) {
        cancel();
        return;
    }
    waiting_.emplace(sid, std::move(cancel));
}

void CancellationHold::EventDone(const std::string& sid) {
    auto queued = sending_.find(sid);
    if (queued == sending_.end() || --queued->second != 0) return;
    sending_.erase(queued);
    auto range = waiting_.equal_range(sid);
    std::vector<std::function<void()>> go;
    for (auto entry = range.first; entry != range.second; ++entry) go.push_back(std::move(entry->second));
    waiting_.erase(range.first, range.second);
    for (const auto& cancel : go) cancel();
}

void WatchEventMessages(GMainContext* context, std::weak_ptr<CancellationHold> hold) {
    static std::once_flag hooked;
    std::call_once(hooked, [] {
        auto* session = static_cast<GTypeClass*>(g_type_class_ref(SOUP_TYPE_SESSION));
        static int queued = 1;
        g_signal_add_emission_hook(g_signal_lookup("request-queued", SOUP_TYPE_SESSION), 0, &OnSessionRequest,
                                   &queued, nullptr);
        g_signal_add_emission_hook(g_signal_lookup("request-unqueued", SOUP_TYPE_SESSION), 0,
                                   &OnSessionRequest, nullptr, nullptr);
        g_type_class_unref(session);
    });
    std::lock_guard<std::mutex> lock(registryMutex);
    if (registry == nullptr) registry = new std::vector<Registration>();
    HoldsOf(nullptr);  // drops the holds that ended
    registry->push_back({g_main_context_ref(context), std::move(hold)});
}

}  // namespace qnet
