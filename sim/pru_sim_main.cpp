// pru-sim: the simulated PRU firmware as a program, for the host simulation
// and the Python tests. Serves the mailbox in $AMP_ROOT/dev/mem, prints each
// request as "write <seq> <reg> 0x<left> 0x<right>", and reads commands on
// its standard input:
//   encoder <i> <count>   set encoder i's count and its changed flag
//   remote <word>         a new IR word (event counter advanced); 0x... for hex
//   hold | release        withhold or give acknowledgements
//   delay <ms>            acknowledge each request after ms
//   quit
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "sim/prusim.h"

int main() {
    const char* root = std::getenv("AMP_ROOT");
    if (root == nullptr || *root == '\0') {
        std::cerr << "pru-sim: AMP_ROOT is not set" << std::endl;
        return 2;
    }
    qsim::SimulatedPru pru(root);
    std::mutex out;
    pru.SetOnWrite([&out](const qsim::PruWrite& w) {
        std::lock_guard<std::mutex> g(out);
        std::printf("write %u %u 0x%x 0x%x\n", w.sequence, w.reg, w.left, w.right);
        std::fflush(stdout);
    });
    pru.Start();
    {
        std::lock_guard<std::mutex> g(out);
        std::printf("ready\n");
        std::fflush(stdout);
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "encoder") {
            unsigned i = 0;
            long count = 0;
            if (in >> i >> count && i < 7) pru.SetEncoder(i, static_cast<int32_t>(count), 1);
        } else if (cmd == "remote") {
            std::string word;
            if (in >> word) {
                try {
                    pru.Remote(static_cast<uint32_t>(std::stoul(word, nullptr, 0)));
                } catch (const std::exception&) {
                    std::cerr << "pru-sim: bad IR word: " << word << std::endl;
                }
            }
        } else if (cmd == "hold") {
            pru.HoldAcks(true);
        } else if (cmd == "release") {
            pru.HoldAcks(false);
        } else if (cmd == "delay") {
            long ms = 0;
            if (in >> ms && ms >= 0) pru.SetAckDelay(std::chrono::milliseconds(ms));
        } else if (cmd == "quit") {
            break;
        } else if (!cmd.empty()) {
            std::cerr << "pru-sim: unknown command: " << cmd << std::endl;
        }
    }
    pru.Stop();
    return 0;
}
