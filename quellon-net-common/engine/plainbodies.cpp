#include "quellon-net-common/engine/plainbodies.h"

#include <libsoup/soup.h>

#include <mutex>
#include <string>

#include "common/logger/log.h"
#include "quellon-net-common/engine/callbackguard.h"
#include "quellon-net-common/engine/guardtools.h"

QLOG_SOURCE("plainbodies.cpp");

namespace qnet {

namespace {

// Emission hook of SoupSession's "request-queued", which comes after the
// session's features have seen the request: the decoder has asked for a
// compressed answer already, and is told not to decode it.
gboolean OnRequestQueued(GSignalInvocationHint*, guint count, const GValue* values, gpointer) noexcept {
    return Guarded("a request's encoding", TRUE, [&]() -> gboolean {
        if (count < 2 || !G_VALUE_HOLDS(&values[0], SOUP_TYPE_SESSION) ||
            !G_VALUE_HOLDS(&values[1], SOUP_TYPE_MESSAGE))
            return TRUE;
        auto* session = static_cast<SoupSession*>(g_value_get_object(&values[0]));
        auto* msg = static_cast<SoupMessage*>(g_value_get_object(&values[1]));
        if (session == nullptr || msg == nullptr ||
            !soup_session_has_feature(session, SOUP_TYPE_CONTENT_DECODER))
            return TRUE;
        soup_message_disable_feature(msg, SOUP_TYPE_CONTENT_DECODER);
        soup_message_headers_remove(soup_message_get_request_headers(msg), "Accept-Encoding");
        return TRUE;
    });
}

std::mutex refusalMutex;
guard::RefusalLines* refusals = nullptr;  // guarded by refusalMutex; never freed

// Told by libsoup, on the thread that read the body, of each answer it
// refused for its size.
void OnBodyRefused(SoupMessage* msg, goffset limit, gpointer) noexcept {
    Guarded("an answer's size", [&] {
        GUri* uri = soup_message_get_uri(msg);
        gchar* url = uri != nullptr ? g_uri_to_string(uri) : nullptr;
        const std::string host = guard::Shown(uri != nullptr ? g_uri_get_host(uri) : nullptr);
        const std::string shown = guard::Shown(url);
        g_free(url);
        std::lock_guard<std::mutex> lock(refusalMutex);
        refusals->Refused("answer body", [&](auto& line) {
            line << "closed the connection to " << host << ": the answer to its "
                 << guard::Shown(soup_message_get_method(msg)) << " " << shown << " is over " << limit
                 << " bytes";
        });
    });
}

}  // namespace

void KeepBodiesPlain() {
    static std::once_flag hooked;
    std::call_once(hooked, [] {
        auto* session = static_cast<GTypeClass*>(g_type_class_ref(SOUP_TYPE_SESSION));
        g_signal_add_emission_hook(g_signal_lookup("request-queued", SOUP_TYPE_SESSION), 0, &OnRequestQueued,
                                   nullptr, nullptr);
        g_type_class_unref(session);
        refusals = new guard::RefusalLines(qlogSourceFile);
        soup_set_response_body_limit(kMaxAnswerBody, &OnBodyRefused, nullptr);
    });
}

}  // namespace qnet
