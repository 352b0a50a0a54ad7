// switch-sim SOCKETPATH: serves the simulated Ethernet switch chip on a
// SOCK_SEQPACKET socket (put it at $AMP_ROOT/dev/spidev1.0) until SIGINT or
// SIGTERM. Commands on standard input, one a line:
//   magic PORT   a magic packet arrives on port 1 to 4
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>

#include "sim/switchchip.h"

namespace {

void RunCommand(qsim::SwitchChip& chip, const std::string& line) {
    std::istringstream in(line);
    std::string word;
    int port = 0;
    if (!(in >> word)) return;
    if (word == "magic" && in >> port) {
        if (chip.RaiseMagicPacket(port))
            std::cout << "magic packet on port " << port << " detected" << std::endl;
        else
            std::cout << "magic packet on port " << port << " ignored: detection not enabled" << std::endl;
        return;
    }
    std::cerr << "unknown command: " << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: switch-sim SOCKETPATH" << std::endl;
        return 2;
    }
    // Blocked before the server's threads start, so only the signalfd sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    int sigFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (sigFd < 0) {
        std::cerr << "switch-sim: signalfd failed" << std::endl;
        return 1;
    }

    qsim::SwitchChip chip;
    qsim::SpiChipServer server(argv[1], chip.Server());
    try {
        server.Start();
    } catch (const std::exception& e) {
        std::cerr << "switch-sim: " << e.what() << std::endl;
        return 1;
    }

    std::string pending;
    bool inputOpen = true;
    for (;;) {
        pollfd fds[2] = {{sigFd, POLLIN, 0}, {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents & POLLIN) break;
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buf[256];
            ssize_t got = read(STDIN_FILENO, buf, sizeof(buf));
            if (got <= 0) {
                inputOpen = false;
                continue;
            }
            pending.append(buf, static_cast<size_t>(got));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                RunCommand(chip, pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
    }
    server.Stop();
    close(sigFd);
    return 0;
}
