/*
 * Runs a one-thread HTTP server on a loopback port the kernel chooses. The thread accepts a
 * connection, reads the request head, records the path, takes the reply set for it (the 404 page
 * otherwise) and sends it with "Connection: close" before accepting the next. Two pipes steer the
 * thread: a byte in stop_ ends every wait and then the thread, and a byte in release_ lets held
 * replies go. Neither byte is ever read, so once written each stays in effect for every later
 * wait. Set and Requests share the reply map and request list with the thread under mutex_.
 */
#include "tests/support/loopbackhttp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>

namespace qtest {

namespace {

// Only 200 and 404 get their own reason phrase; any other status is sent with "Error".
const char* StatusText(int status) { return status == 200 ? "OK" : status == 404 ? "Not Found" : "Error"; }

void SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        // A failed or zero send drops the rest without notice; the client then sees a short
        // message.
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is 0, so the kernel chooses one, and getsockname reads it back into addr.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0 || ::pipe2(release_, O_CLOEXEC) != 0)
        throw std::runtime_error("LoopbackHttpServer: cannot listen on loopback");
    port_ = ntohs(addr.sin_port);
    // Started last, once every descriptor the thread polls exists.
    thread_ = std::thread(&LoopbackHttpServer::Serve, this);
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // The byte stays in the pipe: every wait of the server thread sees it.
    char c = 0;
    if (::write(stop_[1], &c, 1) != 1) {}
    // Joined before the descriptors are closed, because the thread polls them until it sees the
    // stop byte.
    thread_.join();
    for (int fd : {listener_, stop_[0], stop_[1], release_[0], release_[1]}) ::close(fd);
}

void LoopbackHttpServer::Set(const std::string& path, const Reply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[path] = reply;
}

void LoopbackHttpServer::ReleaseHeld() {
    char c = 0;
    if (::write(release_[1], &c, 1) != 1) {}
}

std::vector<std::string> LoopbackHttpServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void LoopbackHttpServer::Serve() {
    while (true) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Stop is checked before accept, so a connection still waiting at shutdown is never
        // answered.
        if (fds[1].revents != 0) return;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Answer(fd);
        ::close(fd);
    }
}

bool LoopbackHttpServer::WaitForRelease(int fd) {
    while (true) {
        pollfd fds[3] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}, {release_[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) continue;
        if (fds[1].revents != 0) return false;
        // Request bytes that arrive while the answer is held are read and dropped, so the next
        // poll reports only new data; a peek of 0 or an error means the client closed.
        if (fds[0].revents != 0) {
            char c;
            if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;  // the client left
            // More request bytes: nothing to do with them but wait on.
            char drain[512];
            if (::recv(fd, drain, sizeof drain, MSG_DONTWAIT) <= 0) return false;
        }
        // Checked after stop and after the client's data, so a stop byte wins when both pipes are
        // readable.
        if (fds[2].revents != 0) return true;
    }
}

void LoopbackHttpServer::Trickle(int fd, const std::string& body) {
    for (char c : body) {
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
        pollfd stop = {stop_[0], POLLIN, 0};
        // Waits up to 200 ms between bytes; a stop byte ends the body at once, and a failed send
        // means the client left.
        if (::poll(&stop, 1, 200) > 0) return;
    }
}

void LoopbackHttpServer::Answer(int fd) {
    std::string request;
    char buf[2048];
    // Reads until the blank line that ends the head; any body is left unread, and a client that
    // closes first gets no answer.
    while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        request.append(buf, static_cast<size_t>(n));
    }
    std::istringstream line(request.substr(0, request.find("\r\n")));
    std::string method, path;
    // The path is the request line's second word; a request line without one records and looks up
    // an empty path.
    line >> method >> path;
    Reply reply{404, "<html><body>404 Not Found</body></html>\n", false, false};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(path);
        auto it = replies_.find(path);
        // Copied under the lock, so Set may change the map while this answer is being sent.
        if (it != replies_.end()) reply = it->second;
    }
    if (reply.held && !WaitForRelease(fd)) return;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + StatusText(reply.status) +
                       "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    SendAll(fd, head.data(), head.size());
    // Small pieces apart in time reach the client as separate reads.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (reply.trickle) {
        Trickle(fd, reply.body);
        return;
    }
    // Slow bodies go in 256-byte pieces 1 ms apart: a 1000-byte body is sent as 256, 256, 256 and
    // 232. Otherwise the body is one piece; an empty body makes piece 0, and the loop does not
    // run.
    const size_t piece = reply.slow ? 256 : reply.body.size();
    for (size_t at = 0; at < reply.body.size(); at += piece) {
        SendAll(fd, reply.body.data() + at, std::min(piece, reply.body.size() - at));
        if (reply.slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace qtest
