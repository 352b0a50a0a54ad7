// power-register-sim: the simulated power register on $AMP_ROOT/dev/spidev1.1.
// Prints "frame" and the bytes of each frame in hexadecimal; ends on SIGINT
// or SIGTERM.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "sim/spichipserver.h"

int main() {
    const char* root = std::getenv("AMP_ROOT");
    if (root == nullptr || *root == '\0') {
        std::cerr << "power-register-sim: AMP_ROOT is not set" << std::endl;
        return 2;
    }
    std::filesystem::create_directories(std::string(root) + "/dev");
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    qsim::SpiChipServer server(std::string(root) + "/dev/spidev1.1", [](const qsim::SpiFrame& f) {
        std::printf("frame");
        for (uint8_t b : f) std::printf(" 0x%02x", b);
        std::printf("\n");
        std::fflush(stdout);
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
