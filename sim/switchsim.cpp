// switch-sim SOCKETPATH: serves the simulated Ethernet switch chip on a
// SOCK_SEQPACKET socket (put it at $AMP_ROOT/dev/spidev1.0) until SIGINT or
// SIGTERM, with commands on standard input (see kUsage).
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "sim/stopsignals.h"
#include "sim/switchchip.h"

namespace {

// Printed on standard output for a help flag or command, and on standard error for a bad argument
// list.
const char kUsage[] =
    "usage: switch-sim SOCKETPATH\n"
    "Serves the simulated Ethernet switch chip on the SOCK_SEQPACKET socket SOCKETPATH\n"
    "(the unit's /dev/spidev1.0 under its root) until SIGINT or SIGTERM.\n"
    "Commands on standard input, one a line:\n"
    "  magic PORT   a magic packet arrives on port 1 to 4\n"
    "  help         this text\n";

// "magic" without a parsable port falls through to the unknown-command message. A blank line is
// ignored.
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
    if (word == "help") {
        std::cout << kUsage << std::flush;
        return;
    }
    std::cerr << "unknown command: " << line << " (help lists them)" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << kUsage;
        return 0;
    }
    // An option is never taken for a socket path.
    if (argc != 2 || argv[1][0] == '-') {
        std::cerr << kUsage;
        return 2;
    }
    // Blocked before server.Start creates its thread, so that thread inherits the mask and the
    // signals reach only sigFd.
    sigset_t stopSignals = qsim::BlockStopSignals();
    int sigFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (sigFd < 0) {
        std::cerr << "switch-sim: signalfd failed" << std::endl;
        return 1;
    }

    qsim::SwitchChip chip;
    // The answer function captures the chip's address. The chip is declared first, so it is
    // destroyed after the server.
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
        // Once standard input has closed, its fd is -1, which poll ignores, so the loop then waits
        // only for a stop signal.
        pollfd fds[2] = {{sigFd, POLLIN, 0}, {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        // A stop signal ends the loop even while input is waiting.
        if (fds[0].revents & POLLIN) break;
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buf[256];
            ssize_t got = read(STDIN_FILENO, buf, sizeof(buf));
            // At end of input or on a read error, commands stop but serving goes on until a signal
            // arrives.
            if (got <= 0) {
                inputOpen = false;
                continue;
            }
            // Reads arrive in arbitrary chunks, so pending holds a partial line until its newline.
            // A last line without a newline never runs.
            pending.append(buf, static_cast<size_t>(got));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                RunCommand(chip, pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
    }
    // Closes every connection and removes the socket file before exit.
    server.Stop();
    close(sigFd);
    return 0;
}
