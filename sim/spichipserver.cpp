#include "sim/spichipserver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
    acceptThread_ = std::thread([this] { Serve(); });
}

bool SpiChipServer::AwaitInput(int fd) {
    // The stop pipe's write end closes once to stop: it wakes every waiter.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFds_[0], POLLIN, 0}};
    while (!stopping_) {
        if (poll(fds, 2, -1) > 0) return fds[1].revents == 0;
        if (errno != EINTR) return false;
    }
    return false;
}

void SpiChipServer::Serve() {
    while (AwaitInput(listenFd_)) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> g(mutex_);
        clientFds_.push_back(fd);
        clients_.emplace_back([this, fd] { ServeClient(fd); });
    }
}

void SpiChipServer::ServeClient(int fd) {
    std::vector<uint8_t> buf(65536);
    while (AwaitInput(fd)) {
        ssize_t got = recv(fd, buf.data(), buf.size(), 0);
        if (got <= 0) break;
        SpiFrame frame(buf.begin(), buf.begin() + got);
        {
            std::lock_guard<std::mutex> g(mutex_);
            frames_.push_back(frame);
            if (drops_ > 0) {
                --drops_;
                shutdown(fd, SHUT_RDWR);  // closed by Stop, with the other connections
                break;
            }
        }
        SpiFrame reply = answer_(frame);
        if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
    }
}

void SpiChipServer::Stop() {
    stopping_ = true;
    if (stopFds_[1] >= 0) {
        close(stopFds_[1]);
        stopFds_[1] = -1;
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> clients;
    {
        std::lock_guard<std::mutex> g(mutex_);
        clients.swap(clients_);
    }
    for (auto& t : clients) t.join();
    std::lock_guard<std::mutex> g(mutex_);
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
