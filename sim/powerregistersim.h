// Simulated power register: a one-byte SPI register served on the socket
// that stands in for /dev/spidev1.1. Records every frame; can fail frames.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/spichipserver.h"

namespace qsim {

class SimulatedPowerRegister {
public:
    // `root` stands in for "/": the socket is root + "/dev/spidev1.1".
    explicit SimulatedPowerRegister(const std::string& root);

    void Start();
    void Stop();

    std::vector<SpiFrame> Frames() const { return server_.Frames(); }
    // The register's value: the last byte of the last one-byte frame.
    int Value() const;  // -1 before any write
    // The next `count` frames get a reply of the wrong length, which the
    // firmware's transfer sees as an I/O error.
    void FailNextFrames(unsigned count);
    // The next `count` frames are not answered: their connection is dropped.
    void DropNextFrames(unsigned count) { server_.DropNextFrames(count); }

private:
    SpiFrame Answer(const SpiFrame& frame);

    mutable std::mutex mutex_;
    int value_ = -1;         // guarded by mutex_
    unsigned failures_ = 0;  // guarded by mutex_
    SpiChipServer server_;
};

}  // namespace qsim
