#include "tests/preamp/update/updaterig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "preamp/control/preampsetting.h"

namespace qtest {

const char* const UpdateRig::kPassphrase = "quellon 8416 s3cret phrase";
const char* const UpdateRig::kSerial = "A1B2C3";

namespace {

const char* StatusText(int status) { return status == 200 ? "OK" : status == 404 ? "Not Found" : "Error"; }

void SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void Run(const std::vector<std::string>& argv) {
    ChildResult r = RunProgram(argv, "", 60);
    if (!r.exited || r.status != 0) throw std::runtime_error("test tool failed: " + argv[0] + ": " + r.output);
}

// Records its arguments, separated by \x1f, one run per line.
std::string Recorder(const std::string& file, const std::string& first = "") {
    return "{ printf '%s\\037' " + first + "\"$@\"; echo; } >> '" + file + "'\n";
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0)
        throw std::runtime_error("LoopbackHttpServer: cannot listen on loopback");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread(&LoopbackHttpServer::Serve, this);
}

LoopbackHttpServer::~LoopbackHttpServer() {
    char c = 0;
    if (::write(stop_[1], &c, 1) != 1) {}
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
}

void LoopbackHttpServer::Set(const std::string& path, const Reply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[path] = reply;
}

std::vector<std::string> LoopbackHttpServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void LoopbackHttpServer::Serve() {
    while (true) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Answer(fd);
        ::close(fd);
    }
}

void LoopbackHttpServer::Answer(int fd) {
    std::string request;
    char buf[2048];
    while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        request.append(buf, static_cast<size_t>(n));
    }
    std::istringstream line(request.substr(0, request.find("\r\n")));
    std::string method, path;
    line >> method >> path;
    Reply reply{404, "<html><body>404 Not Found</body></html>\n", false};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(path);
        auto it = replies_.find(path);
        if (it != replies_.end()) reply = it->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + StatusText(reply.status) +
                       "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    SendAll(fd, head.data(), head.size());
    // Small pieces apart in time reach the client as separate reads.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const size_t piece = reply.slow ? 256 : reply.body.size();
    for (size_t at = 0; at < reply.body.size(); at += piece) {
        SendAll(fd, reply.body.data() + at, std::min(piece, reply.body.size() - at));
        if (reply.slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

UpdateRig::UpdateRig()
    : gnupg(rig.root / "gnupg"),
      staging(rig.Path("/writeable/update_staging/")),
      gnupgHome_("GNUPGHOME", gnupg.c_str()),
      noProxy_("no_proxy", "*") {
    ::mkdir(gnupg.c_str(), 0700);
    MakeDirs(rig.Path("/tmp"));
    MakeDirs(rig.Path("/etc"));
    MakeDirs(rig.root / "work");
    WriteFile(rig.Path("/etc/hostname"), std::string("quellon-8416-") + kSerial + "\n");
    WriteFile(rig.Path("/writeable/config"), "update_server " + server.Url() + "\n");
    rig.ReloadConfig();
    WriteFile(rig.root / "work/passphrase", std::string(kPassphrase) + "\n");
    WriteFile(rig.root / "work/other", "not the passphrase\n");

    const std::string& bin = rig.bin;
    MakeFakeTool(bin, "pswd", std::string("printf '%s\\n' '") + kPassphrase + "'");
    MakeFakeTool(bin, "gpg", Recorder(rig.root / "gpg.runs") + "exec /usr/bin/gpg \"$@\"");
    MakeFakeTool(bin, "tar", Recorder(rig.root / "tar.runs") + "exec /usr/bin/tar \"$@\"");
    MakeFakeTool(bin, "python",
                 Recorder(rig.root / "python.runs", "\"$PWD\" ") +
                     "[ \"$1\" = update-manager.py ] && exec /usr/bin/python3 \"$@\"\nexit 0");
    MakeFakeTool(bin, "sync", "echo sync >> '" + (rig.root / "sync.runs") + "'");
    MakeFakeTool(bin, "reboot", "echo reboot >> '" + (rig.root / "reboot.runs") + "'");
    // The restart runs "reboot" through the shell: it must find the fake.
    ChildResult which = RunProgram({"/bin/sh", "-c", "command -v reboot"});
    if (which.output != bin + "/reboot\n") throw std::runtime_error("the fake reboot is not first on PATH");
}

UpdateRig::~UpdateRig() {
    sampling_ = false;
    if (sampler_.joinable()) sampler_.join();
    RunProgram({"gpgconf", "--homedir", gnupg, "--kill", "all"}, "", 10);
}

void UpdateRig::Seal(const std::string& in, const std::string& out, Sealing sealing) {
    std::filesystem::create_directories(std::filesystem::path(out).parent_path());
    if (sealing == Sealing::kUnencrypted) {
        Run({"/usr/bin/gpg", "--homedir", gnupg, "--batch", "--yes", "--store", "-o", out, in});
        return;
    }
    const std::string pass = rig.root / (sealing == Sealing::kPassphrase ? "work/passphrase" : "work/other");
    Run({"/usr/bin/gpg", "--homedir", gnupg, "--batch", "--yes", "--pinentry-mode", "loopback",
         "--passphrase-file", pass, "-c", "-o", out, in});
}

void UpdateRig::MakePackage(const std::string& out, const std::string& version, const std::string& script,
                            Sealing sealing, size_t payloadBytes) {
    const std::string folder = "8416-update-" + version;
    const std::string src = rig.root / ("work/src-" + version);
    MakeDirs(src + "/" + folder);
    WriteFile(src + "/" + folder + "/update-manager.py", script);
    if (payloadBytes > 0) {
        std::mt19937 gen(8416);
        std::string data(payloadBytes, '\0');
        for (char& c : data) c = static_cast<char>(gen());
        WriteFile(src + "/" + folder + "/payload.bin", data);
    }
    const std::string tarFile = rig.root / ("work/" + folder + ".tar");
    Run({"/usr/bin/tar", "-cf", tarFile, "-C", src, folder});
    Seal(tarFile, out, sealing);
}

PreampSetting& UpdateRig::MakeWithInternetUpdate(const std::string& version) {
    const std::string index = "<a href=\"8416-update-" + version + ".tar.gpg\">8416-update-" + version + ".tar.gpg</a>";
    MakeFakeTool(rig.bin, "wget", "case \"$4\" in */amp/) printf '%s\\n' '" + index + "';; *) exit 8;; esac");
    WriteFile(rig.Path("/version"), "0.81\n");
    PreampSetting& s = rig.Make();
    s.Lock();
    bool newer = s.CheckForUpdates();
    s.Unlock();
    if (!newer) throw std::runtime_error("the update check found no update");
    return s;
}

std::vector<std::vector<std::string>> UpdateRig::Runs(const std::string& tool) const {
    std::vector<std::vector<std::string>> runs;
    std::istringstream in(ReadFile(rig.root / (tool + ".runs")));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> args;
        size_t start = 0, end;
        while ((end = line.find('\x1f', start)) != std::string::npos) {
            args.push_back(line.substr(start, end - start));
            start = end + 1;
        }
        runs.push_back(args);
    }
    return runs;
}

void UpdateRig::StartSampling() {
    sampling_ = true;
    sampler_ = std::thread([this] {
        const std::string file = rig.Path("/tmp/update-progress");
        while (sampling_) {
            std::string text = ReadFile(file);
            {
                std::lock_guard<std::mutex> lock(sampleMutex_);
                if (!text.empty() && (samples_.empty() || samples_.back() != text)) samples_.push_back(text);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
}

std::vector<std::string> UpdateRig::ProgressLines() {
    std::lock_guard<std::mutex> lock(sampleMutex_);
    return samples_;
}

bool UpdateRig::WaitForFile(const std::string& path, std::chrono::milliseconds timeout) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!Exists(path)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void UpdateRig::LetProgressThreadEnd(PreampSetting& s) {
    s.Lock();
    s.update_in_progress = false;
    s.Unlock();
    WriteFile(rig.Path("/tmp/update-progress"), "settled|77\n");
    for (int i = 0; i < 300; ++i) {
        s.Lock();
        int percent = s.GetUpdatePercent();
        s.Unlock();
        if (percent == 77) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
}

std::string UpdateRig::EverythingWritten() const {
    std::string all;
    for (auto& entry : std::filesystem::recursive_directory_iterator(rig.root.path())) {
        const std::string p = entry.path().string();
        // The fake pswd and the maker's key material hold the passphrase by
        // design; dev/ holds the simulated PRU memory, gigabytes of zeros.
        if (p.rfind(rig.bin, 0) == 0 || p.rfind(rig.root / "work", 0) == 0 || p.rfind(rig.root / "dev", 0) == 0)
            continue;
        if (entry.is_regular_file()) all += ReadFile(p);
    }
    return all;
}

}  // namespace qtest
