// power-register-sim: the simulated power register on $AMP_ROOT/dev/spidev1.1.
// Prints "frame" and the bytes of each frame in hexadecimal; ends on SIGTERM,
// or SIGINT unless that was ignored at start.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "sim/spichipserver.h"
#include "sim/stopsignals.h"

int main(int argc, char** argv) {
    // Any argument prints the usage text; -h and --help print it to stdout and exit 0, anything
    // else prints it to stderr and exits 2.
    if (argc > 1) {
        const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        (help ? std::cout : std::cerr)
            << "usage: power-register-sim   (AMP_ROOT names the unit root)\n"
               "Serves the simulated power register on $AMP_ROOT/dev/spidev1.1, prints \"ready\",\n"
               "then \"frame\" and the bytes of each frame in hexadecimal; ends on SIGINT or SIGTERM.\n";
        return help ? 0 : 2;
    }
    const char* root = std::getenv("AMP_ROOT");
    if (root == nullptr || *root == '\0') {
        std::cerr << "power-register-sim: AMP_ROOT is not set" << std::endl;
        return 2;
    }
    std::filesystem::create_directories(std::string(root) + "/dev");
    // Stop signals are blocked before the server exists, so threads started later inherit the mask
    // and the signal is left for sigwait.
    sigset_t set = qsim::BlockStopSignals();
    qsim::SpiChipServer server(std::string(root) + "/dev/spidev1.1", [](const qsim::SpiFrame& f) {
        std::printf("frame");
        for (uint8_t b : f) std::printf(" 0x%02x", b);
        std::printf("\n");
        // Flushing after each frame lets a reader on a pipe see the frame line at once.
        std::fflush(stdout);
        // Each frame is answered with as many zero bytes as it had.
        return qsim::SpiFrame(f.size(), 0);
    });
    server.Start();
    std::printf("ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    server.Stop();
    return 0;
}
