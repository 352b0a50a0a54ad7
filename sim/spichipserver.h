// Serves a simulated SPI chip on a SOCK_SEQPACKET Unix socket: each received
// packet is one chip-select frame, answered by one reply of the same length.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qsim {

using SpiFrame = std::vector<uint8_t>;

class SpiChipServer {
public:
    // `answer` gets each frame and returns the bytes clocked back. A reply of
    // another length is sent as it is, so tests can provoke I/O errors.
    using Answer = std::function<SpiFrame(const SpiFrame&)>;

    SpiChipServer(std::string socketPath, Answer answer);
    ~SpiChipServer();
    SpiChipServer(const SpiChipServer&) = delete;
    SpiChipServer& operator=(const SpiChipServer&) = delete;

    void Start();  // binds and listens before returning
    void Stop();   // closes the socket and every connection, joins
    // Serves every connection on the calling thread until Stop() from
    // another thread; Start runs it on a thread of its own.
    void Serve();

    const std::string& SocketPath() const { return path_; }
    std::vector<SpiFrame> Frames() const;  // every frame received, in order
    void ClearFrames();
    // The next `count` frames are recorded and not answered: the server closes
    // their connection instead, as a chip's server that drops its client.
    void DropNextFrames(unsigned count);

private:
    // Answers the frame waiting on client `fd`; false when the connection
    // is to end (closed by the client, dropped, or failed).
    bool ServeFrame(int fd, std::vector<uint8_t>& buffer);
    void EndClient(int fd);

    std::string path_;
    Answer answer_;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    int stopFds_[2] = {-1, -1};  // a pipe whose write end Stop closes
    std::thread serveThread_;
    mutable std::mutex mutex_;
    std::vector<SpiFrame> frames_;  // guarded by mutex_
    unsigned drops_ = 0;            // guarded by mutex_
    std::vector<int> clientFds_;    // the serving thread's; Stop's once it has ended
};

// Leaves a socket file at `socketPath` that nothing listens on, as when the
// simulated chip's process has died: every connection is refused.
void LeaveRefusingSocket(const std::string& socketPath);

}  // namespace qsim
