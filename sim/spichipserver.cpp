#include "sim/spichipserver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qsim {

SpiChipServer::SpiChipServer(std::string socketPath, Answer answer)
    : path_(std::move(socketPath)), answer_(std::move(answer)) {}

SpiChipServer::~SpiChipServer() { Stop(); }

namespace {

// A new SOCK_SEQPACKET socket bound to `path`, which it replaces.
int BoundSocket(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long: " + path);
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket: " + std::string(strerror(errno)));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        std::string err = strerror(errno);
        close(fd);
        throw std::runtime_error("cannot bind " + path + ": " + err);
    }
    return fd;
}

}  // namespace

void LeaveRefusingSocket(const std::string& socketPath) { close(BoundSocket(socketPath)); }

void SpiChipServer::Start() {
    listenFd_ = BoundSocket(path_);
    if (listen(listenFd_, 8) != 0 || pipe2(stopFds_, O_CLOEXEC) != 0) {
        std::string err = strerror(errno);
        close(listenFd_);
        listenFd_ = -1;
        throw std::runtime_error("cannot serve " + path_ + ": " + err);
    }
    stopping_ = false;
    serveThread_ = std::thread([this] { Serve(); });
}

void SpiChipServer::Serve() {
    // One thread serves every connection: a client connects for each
    // transfer, and a thread of its own each time would cost a start and an
    // end per transfer. It waits without a time limit; the stop pipe's write
    // end closes once to stop.
    std::vector<uint8_t> buffer(65536);
    std::vector<pollfd> fds;
    while (!stopping_) {
        fds.assign({{stopFds_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}});
        for (int fd : clientFds_) fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) return;
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents != 0 && !ServeFrame(fds[i].fd, buffer)) EndClient(fds[i].fd);
        }
        if (fds[1].revents & POLLIN) {
            // A client sends its frame right after connecting: it is
            // usually there already, and answered without another wait.
            const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 && ServeFrame(fd, buffer))
                clientFds_.push_back(fd);
            else if (fd >= 0)
                close(fd);
        }
    }
}

bool SpiChipServer::ServeFrame(int fd, std::vector<uint8_t>& buffer) {
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (got <= 0) return false;
    SpiFrame frame(buffer.begin(), buffer.begin() + got);
    {
        std::lock_guard<std::mutex> g(mutex_);
        frames_.push_back(frame);
        if (drops_ > 0) {
            --drops_;
            return false;
        }
    }
    const SpiFrame reply = answer_(frame);
    // A client that reads no replies loses its connection rather than
    // holding up the others.
    return send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0;
}

void SpiChipServer::EndClient(int fd) {
    clientFds_.erase(std::find(clientFds_.begin(), clientFds_.end(), fd));
    close(fd);
}

void SpiChipServer::Stop() {
    stopping_ = true;
    if (stopFds_[1] >= 0) {
        close(stopFds_[1]);
        stopFds_[1] = -1;
    }
    if (serveThread_.joinable()) serveThread_.join();
    for (int fd : clientFds_) close(fd);
    clientFds_.clear();
    if (listenFd_ >= 0) {
        close(listenFd_);
        listenFd_ = -1;
        unlink(path_.c_str());
    }
    if (stopFds_[0] >= 0) {
        close(stopFds_[0]);
        stopFds_[0] = -1;
    }
}

std::vector<SpiFrame> SpiChipServer::Frames() const {
    std::lock_guard<std::mutex> g(mutex_);
    return frames_;
}

void SpiChipServer::DropNextFrames(unsigned count) {
    std::lock_guard<std::mutex> g(mutex_);
    drops_ = count;
}

void SpiChipServer::ClearFrames() {
    std::lock_guard<std::mutex> g(mutex_);
    frames_.clear();
}

}  // namespace qsim
