// A plain HTTP/1.1 client on loopback for tests and benchmarks that count
// what a server keeps per connection or per request: raw sockets, nothing
// kept between requests but the connection itself, so the figures are the
// server's.
#pragma once

#include <string>
#include <utility>

namespace qtest {

class HttpConnection {
public:
    // Talks to 127.0.0.1:port from the loopback address `from` (the
    // kernel's choice when empty), as a host of its own; connects on the
    // first request.
    explicit HttpConnection(int port, std::string from = "") : port_(port), from_(std::move(from)) {}
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Sends `request` (head and body) on the open connection, or on a new one
    // when there is none, and reads the answer: head and a body of the length
    // it announces. The connection stays open for the next request unless the
    // server closed it or said it would ("Connection: close"). Throws
    // std::runtime_error when the server cannot be reached, sends no
    // complete answer within 30 s, or closes the connection before answering.
    std::string Exchange(const std::string& request);
    // Closes the connection, if one is open.
    void Close();
    // Waits up to 30 s for the server to close the open connection, reading
    // nothing; true when it did (and the connection is closed here too).
    bool WaitForClose();
    // The connections made so far.
    unsigned Connections() const { return connections_; }

private:
    void Connect();

    const int port_;
    const std::string from_;
    int sock_ = -1;
    unsigned connections_ = 0;
};

// Whether `bytes` hold an HTTP message's head and as much of its body as the
// head announces: a request or answer read in pieces is whole.
bool IsWholeMessage(const std::string& bytes);

}  // namespace qtest
