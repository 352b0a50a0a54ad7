#include "quellon-net-common/engine/enginelog.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "common/logger/log.h"
#include "quellon-net-common/engine/callbackguard.h"

namespace qnet {

namespace {

// GLib's handler before ours; records of other users go there.
std::atomic<GLogFunc> previousHandler{g_log_default_handler};

void RouteRecord(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) noexcept {
    Guarded("a library log record", [&] {
        if (!IsEngineLogDomain(domain)) {
            previousHandler.load()(domain, level, message, nullptr);
            return;
        }
        if (!IsRoutedEngineLogLevel(level)) return;
        LogEngineRecord(domain, level, message != nullptr ? message : "");
    });
}

bool HasPrefix(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

bool IsEngineLogDomain(const char* domain) {
    return domain == nullptr || HasPrefix(domain, "gupnp") || HasPrefix(domain, "gssdp") ||
           HasPrefix(domain, "libsoup");
}

bool IsRoutedEngineLogLevel(GLogLevelFlags level) {
    return (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0;
}

std::string FormatEngineLogRecord(const char* domain, GLogLevelFlags level, const char* message) {
    GLogField fields[] = {
        {"MESSAGE", message != nullptr ? message : "", -1},
        {"GLIB_DOMAIN", domain, -1},
    };
    gchar* text = g_log_writer_format_fields(level, fields, domain != nullptr ? 2 : 1, TRUE);
    // GLib sets a record apart on a terminal with line feeds; in the log it is one message.
    std::string result(text);
    g_free(text);
    const size_t first = result.find_first_not_of('\n');
    if (first == std::string::npos) return "";
    return result.substr(first, result.find_last_not_of('\n') - first + 1);
}

void LogEngineRecord(const char* domain, GLogLevelFlags level, const std::string& message) {
    // Runs on whichever thread logs, possibly inside a library callback: it
    // takes the logger's own lock and no other.
    qx::logger::Logger::getLogger()->getStream("NptLogging", "HandlerLog", 1135)
        << FormatEngineLogRecord(domain, level, message.c_str());
}

void RouteEngineLogs() {
    static std::once_flag installed;
    std::call_once(installed, [] { previousHandler = g_log_set_default_handler(&RouteRecord, nullptr); });
}

}  // namespace qnet
