/*
 * Helpers the server and session guards share: showing network text in log lines, comparing a
 * request method, and closing a connection's socket.
 */
#include "quellon-net-common/engine/guardtools.h"

#include <cstring>

namespace qnet::guard {

std::string Shown(const char* text) {
    return qx::logger::Logger::convertNonPrintables(text != nullptr ? text : "");
}

bool IsMethod(const char* method, const char* name) {
    return method != nullptr && std::strcmp(method, name) == 0;
}

void CloseSocket(GSocket* socket) {
    // A null socket is skipped, and the close's error is not collected.
    if (socket != nullptr) g_socket_close(socket, nullptr);
}

}  // namespace qnet::guard
