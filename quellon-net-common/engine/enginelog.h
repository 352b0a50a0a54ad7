// Routes the log records of the UPnP libraries (GUPnP, GSSDP, libsoup) into
// the process logger. Only records of GLib's critical and error levels (the
// libraries' severe and fatal ones) become one message each, at information
// level, with the library's own formatting (colours included) as their text
// and the fixed source "NptLogging", function "HandlerLog", line 1135, as the
// unit's log has always shown library records. Records of lower levels,
// warnings included, are dropped: they reach neither the log nor the
// console (a busy network makes the libraries warn at every odd datagram).
// Records of other GLib users keep GLib's own handling.
#pragma once

#include <glib.h>

#include <string>

namespace qnet {

// Installs the routing once per process; later calls do nothing. The engine
// installs it before it creates its first library object.
void RouteEngineLogs();

// Whether a record of this GLib log domain comes from the UPnP libraries.
// Records without a domain count as theirs: GSSDP names none in several of
// its files, and nothing else in the process logs through GLib without one.
bool IsEngineLogDomain(const char* domain);

// Whether a record of this level reaches the process logger.
bool IsRoutedEngineLogLevel(GLogLevelFlags level);

// The text of one record as the logger receives it.
std::string FormatEngineLogRecord(const char* domain, GLogLevelFlags level, const char* message);

// Writes one record of the engine's own making exactly as a routed library
// record: for steps that stand in for the library's own.
void LogEngineRecord(const char* domain, GLogLevelFlags level, const std::string& message);

}  // namespace qnet
