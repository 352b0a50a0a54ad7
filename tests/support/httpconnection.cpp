/*
 * Implements the loopback test client. Exchange connects on demand, sends the request in one send,
 * then reads until the head and the body length announced by Content-Length have arrived, and
 * closes when the server said it would. IsWholeMessage applies the same length rule to bytes
 * already in hand. Both lower the head before looking up fields, so field names match in any case.
 * Send and receive failures close the socket before throwing, so the next Exchange opens, and
 * counts, a new connection.
 */
#include "tests/support/httpconnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace qtest {

namespace {

// Only a fault makes a loopback server this slow, even at high load.
constexpr int kAnswerLimitMs = 30000;

std::string Lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The value of a header field in a lowered head, or empty.
std::string Field(const std::string& head, const std::string& name) {
    // Searching for CRLF before the name matches only a whole field name at a line start. The head
    // must end with its own CRLF so the last field's value is ended too, which is why callers cut
    // it at headEnd + 2.
    const size_t at = head.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    // Skips the CRLF, the name and the colon, then any spaces. In "\r\ncontent-length: 12\r\n", at
    // + 14 + 3 is the space after the colon, and start lands on the '1'.
    const size_t start = head.find_first_not_of(' ', at + name.size() + 3);
    return head.substr(start, head.find("\r\n", start) - start);
}

}  // namespace

bool IsWholeMessage(const std::string& bytes) {
    const size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    const std::string length = Field(Lowered(bytes.substr(0, headEnd + 2)), "content-length");
    // Example: with "\r\n\r\n" at 36 the head ends at 40, and Content-Length 5 makes 45 bytes
    // whole. A value that is not a number makes stoul throw.
    return bytes.size() >= headEnd + 4 + (length.empty() ? 0 : std::stoul(length));
}

HttpConnection::~HttpConnection() { Close(); }

void HttpConnection::Close() {
    if (sock_ >= 0) close(sock_);
    sock_ = -1;
}

bool HttpConnection::WaitForClose() {
    pollfd ready{sock_, POLLIN, 0};
    char byte;
    // A readable socket whose peek returns no byte (end of stream or an error) has been closed by
    // the server. A waiting byte, a timeout or no open socket all count as not closed, and peeking
    // leaves any answer bytes unread.
    if (sock_ < 0 || poll(&ready, 1, kAnswerLimitMs) != 1 || recv(sock_, &byte, 1, MSG_PEEK) > 0)
        return false;
    Close();
    return true;
}

void HttpConnection::Connect() {
    sock_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port_));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    // Binding to `from` before connect gives the connection that source address; an empty `from`
    // skips bind and leaves the choice to the kernel.
    const bool bound =
        from_.empty() || (inet_pton(AF_INET, from_.c_str(), &source.sin_addr) == 1 &&
                          bind(sock_, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0);
    // One check covers socket, bind and connect; Close leaves sock_ at -1, so a later Exchange
    // tries to connect again.
    if (sock_ < 0 || !bound || connect(sock_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        Close();
        throw std::runtime_error("cannot connect to port " + std::to_string(port_) +
                                 (from_.empty() ? "" : " from " + from_));
    }
    ++connections_;
}

std::string HttpConnection::Exchange(const std::string& request) {
    if (sock_ < 0) Connect();
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A send that takes
    // only part of the request is treated as a failure, not retried.
    if (send(sock_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        Close();
        throw std::runtime_error("the server took the request only in part");
    }
    std::string answer;
    size_t headEnd = std::string::npos;
    size_t wanted = 0;
    bool closing = false;
    // wanted stays 0 until the head is complete, so the loop first runs until the blank line is
    // found, then until wanted bytes are in.
    while (headEnd == std::string::npos || answer.size() < wanted) {
        pollfd ready{sock_, POLLIN, 0};
        char buffer[16384];
        const ssize_t got = poll(&ready, 1, kAnswerLimitMs) == 1 ? recv(sock_, buffer, sizeof buffer, 0) : -1;
        if (got <= 0) {
            Close();
            throw std::runtime_error("no complete answer: " + answer);
        }
        answer.append(buffer, static_cast<size_t>(got));
        if (headEnd == std::string::npos && (headEnd = answer.find("\r\n\r\n")) != std::string::npos) {
            const std::string head = Lowered(answer.substr(0, headEnd + 2));
            const std::string length = Field(head, "content-length");
            wanted = headEnd + 4 + (length.empty() ? 0 : std::stoul(length));
            // Decided from the head alone; a connection without the field stays open for the next
            // request.
            closing = Field(head, "connection") == "close";
        }
    }
    if (closing) Close();
    return answer;
}

}  // namespace qtest
