/*
 * Simulates the power register over a SpiChipServer; Answer runs for each frame under mutex_ and
 * records single-byte writes.
 */
#include "sim/powerregistersim.h"

#include <filesystem>

namespace qsim {

SimulatedPowerRegister::SimulatedPowerRegister(const std::string& root)
    : server_((std::filesystem::create_directories(root + "/dev"), root + "/dev/spidev1.1"),
              [this](const SpiFrame& f) { return Answer(f); }) {}

void SimulatedPowerRegister::Start() { server_.Start(); }
void SimulatedPowerRegister::Stop() { server_.Stop(); }

int SimulatedPowerRegister::Value() const {
    std::lock_guard<std::mutex> g(mutex_);
    return value_;
}

void SimulatedPowerRegister::FailNextFrames(unsigned count) {
    std::lock_guard<std::mutex> g(mutex_);
    failures_ = count;
}

SpiFrame SimulatedPowerRegister::Answer(const SpiFrame& frame) {
    std::lock_guard<std::mutex> g(mutex_);
    if (failures_ > 0) {
        --failures_;
        // While failures are pending, the answer is one byte longer than the frame.
        return SpiFrame(frame.size() + 1, 0);
    }
    // Only single-byte frames change value_.
    if (frame.size() == 1) value_ = frame[0];
    return SpiFrame(frame.size(), 0);
}

}  // namespace qsim
