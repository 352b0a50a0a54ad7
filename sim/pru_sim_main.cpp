// pru-sim: the simulated PRU firmware as a program, for the host simulation
// and the Python tests. Serves the mailbox in $AMP_ROOT/dev/mem, prints each
// request as it reaches the PRU and reads commands on its standard input.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "sim/prusim.h"

namespace {

// The usage text goes to standard output for --help, -h and the help command, and to standard
// error for any other unaccepted argument list.
const char kUsage[] =
    "usage: pru-sim [--changes FIFO]   (AMP_ROOT names the unit root; serves $AMP_ROOT/dev/mem)\n"
    "Prints \"ready\", then one line per slow-SPI request:\n"
    "  write <seq> <reg> 0x<left> 0x<right> <register name>\n"
    "Commands on standard input, one a line:\n"
    "  encoder <i> <count>   set encoder i's (0-6) count and its changed flag\n"
    "  turn <i> <steps>      turn encoder i by steps (added to a count not yet read)\n"
    "  remote <word>         a new IR word (event counter advanced); 0x... for hex\n"
    "  hold | release        withhold or give acknowledgements\n"
    "  delay <ms>            acknowledge each request after ms\n"
    "  help                  this text\n"
    "  quit\n"
    "With --changes, a line goes to FIFO once an encoder or remote command has\n"
    "reached the RAM, so that a reader of the controls may wait instead of polling.\n";

// Names a mailbox register number for the end of each printed write line; numbers 4 and up print
// as "unknown-register".
const char* RegisterName(uint32_t reg) {
    static const char* const names[] = {"selector", "output-1", "output-2", "output-3"};
    return reg < 4 ? names[reg] : "unknown-register";
}

}  // namespace

// The program accepts either no arguments or exactly "--changes FIFO". Any other list prints the
// usage and exits with 2, or with 0 when the first argument is a help flag. For example, "pru-sim
// --changes" alone has argc 2, so it takes the usage path and exits with 2.
int main(int argc, char** argv) {
    const char* changesPath = nullptr;
    if (argc == 3 && std::strcmp(argv[1], "--changes") == 0) {
        changesPath = argv[2];
    } else if (argc > 1) {
        const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        (help ? std::cout : std::cerr) << kUsage;
        return help ? 0 : 2;
    }
    const char* root = std::getenv("AMP_ROOT");
    // An empty AMP_ROOT is refused in the same way as an unset one.
    if (root == nullptr || *root == '\0') {
        std::cerr << "pru-sim: AMP_ROOT is not set" << std::endl;
        return 2;
    }
    // Read-write and without waiting: the open never waits for a reader, and
    // a full FIFO already holds a change for it.
    const int changes = changesPath ? open(changesPath, O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
    if (changesPath && changes < 0) {
        std::cerr << "pru-sim: cannot open " << changesPath << ": " << std::strerror(errno) << std::endl;
        return 2;
    }
    // A full FIFO already holds a change for the reader: a failed write loses nothing.
    auto changed = [changes] {
        // The (void)! form discards write's result without a warning about an unused return value.
        if (changes >= 0) (void)!write(changes, "\n", 1);
    };
    qsim::SimulatedPru pru(root);
    // Serializes standard output between the serving thread, which prints write lines through the
    // callback, and this thread's ready line and help text, so lines never interleave.
    std::mutex out;
    // The callback is installed before Start, so every request the serving thread sees is printed.
    pru.SetOnWrite([&out](const qsim::PruWrite& w) {
        std::lock_guard<std::mutex> g(out);
        std::printf("write %u %u 0x%x 0x%x %s\n", w.sequence, w.reg, w.left, w.right, RegisterName(w.reg));
        std::fflush(stdout);
    });
    pru.Start();
    {
        std::lock_guard<std::mutex> g(out);
        // "ready" appears only after Start has launched the serving thread, so a reader may wait
        // for it before sending requests.
        std::printf("ready\n");
        std::fflush(stdout);
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "encoder" || cmd == "turn") {
            unsigned i = 0;
            long count = 0;
            // A missing number, a missing index or an index of 7 or more prints an error and
            // changes nothing.
            if (!(in >> i >> count) || i >= 7) {
                std::cerr << "pru-sim: " << cmd << " needs an encoder 0-6 and a number" << std::endl;
            } else if (cmd == "encoder") {
                // "encoder" overwrites the count and sets the changed flag to 1. The long is
                // narrowed to int32_t.
                pru.SetEncoder(i, static_cast<int32_t>(count), 1);
                changed();
            } else {
                // "turn" adds to the count while its changed flag is still set, and otherwise
                // starts from 0. For example, count 5 with the flag set followed by "turn 2 3"
                // leaves 8.
                pru.Turn(i, static_cast<int32_t>(count));
                changed();
            }
        } else if (cmd == "remote") {
            std::string word;
            if (in >> word) {
                try {
                    // Base 0 lets stoul take decimal, 0x hex or leading-0 octal, so "0x10" and
                    // "16" give the same word. Text stoul cannot parse, or that is out of range,
                    // throws and is reported without touching the RAM.
                    pru.Remote(static_cast<uint32_t>(std::stoul(word, nullptr, 0)));
                    changed();
                } catch (const std::exception&) {
                    std::cerr << "pru-sim: bad IR word: " << word << std::endl;
                }
            }
        } else if (cmd == "hold") {
            // While held, requests are still recorded and printed, but the acknowledge word is
            // left alone until "release".
            pru.HoldAcks(true);
        } else if (cmd == "release") {
            pru.HoldAcks(false);
        } else if (cmd == "delay") {
            long ms = 0;
            // A negative or unparsable delay is ignored without a message.
            if (in >> ms && ms >= 0) pru.SetAckDelay(std::chrono::milliseconds(ms));
        } else if (cmd == "help") {
            // Takes the output lock because the serving thread may be printing a write line at the
            // same moment.
            std::lock_guard<std::mutex> g(out);
            std::cout << kUsage << std::flush;
        } else if (cmd == "quit") {
            break;
        } else if (!cmd.empty()) {
            std::cerr << "pru-sim: unknown command: " << cmd << " (help lists them)" << std::endl;
        }
    }
    // Reached on "quit" or at the end of standard input. It joins the serving thread before the
    // destructor unmaps the RAM.
    pru.Stop();
    return 0;
}
