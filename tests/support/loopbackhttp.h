// A small HTTP server on 127.0.0.1 for tests of code that downloads: fixed
// answers per path, a 404 page for every other path, and answers held back
// until the test lets them go (a stalled server) or sent a byte at a time.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <map>

namespace qtest {

// Serves one connection at a time on a port of its own; records the paths
// asked for. The destructor ends every connection, held ones too.
class LoopbackHttpServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        bool slow = false;  // sent in small pieces, so the download reports progress often
        bool held = false;  // nothing is sent until ReleaseHeld(): the server stalls
        bool trickle = false;  // one byte of the body every 200 ms, until the client or the server leaves
    };

    LoopbackHttpServer();
    ~LoopbackHttpServer();
    void Set(const std::string& path, const Reply& reply);
    // Answers every held request, now and from then on.
    void ReleaseHeld();
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> Requests() const;

private:
    void Serve();
    void Answer(int fd);
    // Waits until the held answer may go: false when the client or the server gave up.
    bool WaitForRelease(int fd);
    // Sends the body a byte at a time, never stalling long, until the client
    // or the server gives up.
    void Trickle(int fd, const std::string& body);

    int listener_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    int release_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::map<std::string, Reply> replies_;  // guarded by mutex_
    std::vector<std::string> requests_;     // guarded by mutex_
    std::thread thread_;
};

}  // namespace qtest
