// The simulated switch chip: frame decoding, indirect tables, wake events,
// and the switch-sim program serving it.
#include "sim/switchchip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "amplifier/switchspi.h"
#include "tests/support/testsupport.h"

namespace {

using qsim::SpiFrame;
using qsim::SwitchChip;
using qsim::SwitchRegisterWrite;

// Builds the three-byte write frame: 0x40 with the register's bit 7 in the low bits, then the
// register shifted left by one, then the value; for register 110 that gives 0x40 0xDC value.
SpiFrame Write(uint16_t reg, uint8_t value) {
    return {static_cast<uint8_t>(0x40 | reg >> 7), static_cast<uint8_t>(reg << 1), value};
}

// Sends a one-register read frame (0x60 prefix) with a zero filler byte and returns byte 2, the
// byte the chip clocks out after the two command bytes.
uint8_t ReadOne(SwitchChip& chip, uint16_t reg) {
    return chip.Answer({static_cast<uint8_t>(0x60 | reg >> 7), static_cast<uint8_t>(reg << 1), 0})[2];
}

// Goes through registers 110 and 111 (control, then address) before the data register 160, so the
// data byte lands on the table entry the first two writes selected.
void IndirectWrite(SwitchChip& chip, uint8_t control, uint8_t address, uint8_t value) {
    chip.Answer(Write(110, control));
    chip.Answer(Write(111, address));
    chip.Answer(Write(160, value));
}

// Selects the entry through 110 and 111 as a write would, then reads data register 160 instead of
// writing it.
uint8_t IndirectRead(SwitchChip& chip, uint8_t control, uint8_t address) {
    chip.Answer(Write(110, control));
    chip.Answer(Write(111, address));
    return ReadOne(chip, 160);
}

}  // namespace

// Registers 127, 128 and 129 straddle the point where the register's bit 7 moves into the first
// command byte, so a read can be checked across that boundary.
TEST(SwitchChip, DecodesWritesAndReadsAndRecordsWritesInOrder) {
    SwitchChip chip;
    chip.SetRegister(127, 1);
    chip.SetRegister(128, 2);
    chip.SetRegister(129, 3);

    // Register 300: 0x40 | 300 >> 7, (300 << 1) & 0xFF.
    EXPECT_EQ(chip.Answer({0x42, 0x58, 0x5C}), (SpiFrame{0, 0, 0}));
    EXPECT_EQ(chip.Register(300), 0x5C);
    // A read across 127/128 clocks the registers back in order after the command.
    EXPECT_EQ(chip.Answer({0x60, 0xFE, 0xFF, 0xFF, 0xFF}), (SpiFrame{0, 0, 1, 2, 3}));
    // Neither read nor write: answered with zeros, changes nothing.
    EXPECT_EQ(chip.Answer({0x20, 0x58, 0x11}), (SpiFrame{0, 0, 0}));
    EXPECT_EQ(chip.Register(300), 0x5C);
    // Register 14 written with 0x08: the first command byte is 0x40 (14 >> 7 is 0) and the second
    // is 14 << 1 = 0x1C.
    EXPECT_EQ(chip.Answer({0x40, 0x1C, 0x08}), (SpiFrame{0, 0, 0}));

    // Only the two real writes are recorded, in order; the read and the frame with neither bit
    // leave no entry.
    EXPECT_EQ(chip.Writes(), (std::vector<SwitchRegisterWrite>{{300, 0x5C}, {14, 0x08}}));
}

TEST(SwitchChip, IndirectTablesWakeEventsInterruptsAndPme) {
    SwitchChip chip;
    // Writes go through control 0x83 and reads come back through 0x93; the read through 0x94 shows
    // that another port's entry stays apart.
    IndirectWrite(chip, 0x20, 0x35, 0x00);
    IndirectWrite(chip, 0x83, 0x07, 0x04);  // detection on port 3 only
    EXPECT_EQ(IndirectRead(chip, 0x93, 0x07), 0x04);
    EXPECT_EQ(IndirectRead(chip, 0x94, 0x07), 0x00);
    EXPECT_EQ(chip.Indirect(0x83, 0x07), 0x04);

    // Port 4 was never given detection, so the packet is refused and port 4's status entry at
    // address 0x03 stays zero.
    EXPECT_FALSE(chip.RaiseMagicPacket(4));
    EXPECT_EQ(IndirectRead(chip, 0x94, 0x03), 0x00);

    // Interrupt of port 3 enabled: its status bit rises with the packet.
    chip.Answer(Write(125, 0x04));
    // With detection and the interrupt both set for port 3, the packet is accepted, and it sets
    // both the port's status entry and the bit in register 124.
    EXPECT_TRUE(chip.RaiseMagicPacket(3));
    EXPECT_EQ(IndirectRead(chip, 0x93, 0x03), 0x04);
    EXPECT_EQ(ReadOne(chip, 124), 0x04);
    EXPECT_FALSE(chip.PmeAsserted());
    IndirectWrite(chip, 0x80, 0x03, 0x02);  // PME output pin on
    // PME rises only once the output pin is enabled, while the wake status from the packet is
    // still pending.
    EXPECT_TRUE(chip.PmeAsserted());

    // Both clear by writing ones; port 0's address 3 is plain storage.
    chip.Answer(Write(124, 0x1F));
    EXPECT_EQ(ReadOne(chip, 124), 0x00);
    // Writing 0x04 back to port 3's address 0x03 clears the wake status bit, and PME then drops
    // with it.
    IndirectWrite(chip, 0x83, 0x03, 0x04);
    EXPECT_EQ(IndirectRead(chip, 0x93, 0x03), 0x00);
    EXPECT_FALSE(chip.PmeAsserted());
    EXPECT_EQ(IndirectRead(chip, 0x90, 0x03), 0x02);
}

TEST(SwitchSim, ServesPortwickAndRaisesMagicPacketsFromItsInput) {
    qtest::TempDir root;
    qtest::ScopedEnv env("AMP_ROOT", root.path().c_str());
    qtest::MakeDirs(root / "dev");
    qtest::MakeDirs(root / "sys/class/net/eth0");
    qtest::WriteFile(root / "sys/class/net/eth0/address", "02:00:00:00:00:01\n");
    const std::string socketPath = root / "dev/spidev1.0";
    const std::string outPath = root / "sim-out.txt";

    // The simulator's standard input is this pipe, so the test can send it commands after portwick
    // has finished.
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // In the child, standard input and output are redirected before the exec; _exit(127) is
    // reached only if execl fails.
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        // The child closes its copy of the write end, so that once the parent closes its own, the
        // simulator sees end of input.
        close(in[1]);
        const std::string sim = qtest::BinaryDir() + "/bin/switch-sim";
        execl(sim.c_str(), sim.c_str(), socketPath.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    // Ends the simulator whatever the test's outcome.
    struct Reaper {
        pid_t pid;
        int status = -1;
        ~Reaper() { Stop(); }
        void Stop() {
            // The guard on pid lets Stop run twice, once explicitly and once from the destructor,
            // while signalling and reaping only once.
            if (pid <= 0) return;
            kill(pid, SIGTERM);
            waitpid(pid, &status, 0);
            pid = -1;
        }
    } sim{pid};
    // Portwick would see no device if it ran before the simulator had created its socket under the
    // unit root.
    ASSERT_TRUE(qtest::WaitUntil([&] { return qtest::Exists(socketPath); })) << "switch-sim never listened";

    auto run = qtest::RunProgram({qtest::BinaryDir() + "/bin/portwick"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.output.find("Modified switch MAC: 02:00:00:00:00:01\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Interrupt status register cleared\n"), std::string::npos) << run.output;

    const char command[] = "magic 3\n";
    // sizeof minus one leaves out the string's terminating NUL, so exactly the eight bytes of
    // "magic 3\n" are sent.
    ASSERT_EQ(write(in[1], command, sizeof(command) - 1), static_cast<ssize_t>(sizeof(command) - 1));
    close(in[1]);  // the program keeps serving after its input ends
    // Waits until the simulator has written a complete line before the output file is compared.
    EXPECT_TRUE(qtest::WaitForText(outPath, "\n"));
    EXPECT_EQ(qtest::ReadFile(outPath), "magic packet on port 3 detected\n");

    // Polled over SPI as the network monitor does.
    SpiWrite(110, 0x93);
    SpiWrite(111, 0x03);
    unsigned char status = 0;
    // A one-register read returns 3: the two command bytes plus one data byte.
    EXPECT_EQ(SpiRead(160, 1, &status), 3);
    EXPECT_EQ(status, 0x04);

    sim.Stop();
    // A SIGTERM ends the simulator with exit status 0, and it removes its socket (checked next).
    EXPECT_TRUE(WIFEXITED(sim.status) && WEXITSTATUS(sim.status) == 0) << sim.status;
    EXPECT_FALSE(qtest::Exists(socketPath));
}
