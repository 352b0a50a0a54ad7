// Runs the real portwick binary against the simulated switch chip under a
// temporary unit root.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/spichipserver.h"
#include "sim/switchchip.h"
#include "tests/support/testsupport.h"

namespace {

using qsim::SpiFrame;
using qsim::SwitchChip;

struct PortwickRun {
    int status = -1;
    std::string out;
    std::string err;
};

// A unit root holding eth0's address file (when given) and, once Serve() is
// called, the switch chip's socket at /dev/spidev1.0.
class UnitRoot {
public:
    explicit UnitRoot(const char* eth0Address) : env_("AMP_ROOT", dir_.path().c_str()) {
        qtest::MakeDirs(dir_ / "dev");
        if (eth0Address != nullptr) {
            qtest::MakeDirs(dir_ / "sys/class/net/eth0");
            qtest::WriteFile(dir_ / "sys/class/net/eth0/address", eth0Address);
        }
    }

    void Refuse() { qsim::LeaveRefusingSocket(dir_ / "dev/spidev1.0"); }

    qsim::SpiChipServer& Serve(qsim::SpiChipServer::Answer answer) {
        server_.reset(new qsim::SpiChipServer(dir_ / "dev/spidev1.0", std::move(answer)));
        server_->Start();
        return *server_;
    }

    // Standard output and standard error apart; the program's exit status.
    PortwickRun RunPortwick() {
        const std::string errPath = dir_ / "stderr.txt";
        auto r = qtest::RunProgram({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", qtest::BinaryDir() + "/bin/portwick",
                                    errPath});
        EXPECT_TRUE(r.exited) << r.output;
        return {r.status, r.output, qtest::ReadFile(errPath)};
    }

private:
    qtest::TempDir dir_;
    qtest::ScopedEnv env_;
    std::unique_ptr<qsim::SpiChipServer> server_;
};

const char* const kEth0 = "12:34:56:78:9a:bc\n";

// The switch as found at boot: its own MAC address differs from eth0's,
// port 3 has link, port 5 is on, an interrupt is pending.
void PresetSwitch(SwitchChip& chip) {
    const uint8_t mac[6] = {0x12, 0x0A, 0x56, 0x00, 0x9A, 0x4E};
    for (int i = 0; i < 6; ++i) chip.SetRegister(static_cast<uint16_t>(104 + i), mac[i]);
    chip.SetRegister(62, 0x25);
    chip.SetRegister(78, 0x1F);
    chip.SetRegister(82, 0x06);
    chip.SetRegister(124, 0x13);
}

std::vector<SpiFrame> GoldenFrames() {
    std::ifstream in(qtest::SourceDir() + "/tests/amplifier/data/portwick-frames.txt");
    std::vector<SpiFrame> frames;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream bytes(line);
        SpiFrame frame;
        unsigned b;
        while (bytes >> std::hex >> b) frame.push_back(static_cast<uint8_t>(b));
        frames.push_back(frame);
    }
    return frames;
}

std::string Hex(const SpiFrame& frame) {
    std::ostringstream s;
    for (uint8_t b : frame) s << std::hex << std::uppercase << (b < 16 ? "0" : "") << int(b) << ' ';
    return s.str();
}

const char* const kAllGoodTail =
    "Next Page disabled for all ports.\n"
    "Magic Packet detect enabled, port 1\n"
    "Magic Packet detect enabled, port 2\n"
    "Magic Packet detect enabled, port 3\n"
    "Magic Packet detect enabled, port 4\n"
    "PME output pin enabled\n"
    "Port interrupts enabled\n"
    "Interrupt status register cleared\n";

}  // namespace

TEST(Portwick, SendsTheWholeSetUpSequenceAndReportsEachCheck) {
    UnitRoot root(kEth0);
    SwitchChip chip;
    PresetSwitch(chip);
    auto& server = root.Serve(chip.Server());

    PortwickRun run = root.RunPortwick();

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string("Original switch MAC: 12:0A:56:00:9A:4E\n"
                                   "Modified switch MAC: 12:34:56:78:9A:BC\n"
                                   "Port 3 link good\n") +
                           kAllGoodTail);
    EXPECT_EQ(run.err, "");

    const auto golden = GoldenFrames();
    const auto frames = server.Frames();
    ASSERT_EQ(golden.size(), 73u);
    ASSERT_EQ(frames.size(), golden.size());
    for (size_t i = 0; i < golden.size(); ++i) EXPECT_EQ(Hex(frames[i]), Hex(golden[i])) << "frame " << i;

    // The chip ends up programmed as the sequence intends.
    EXPECT_EQ(chip.Register(82), 0);
    EXPECT_EQ(chip.Register(29), 0x20);
    EXPECT_EQ(chip.Register(124), 0);
    for (uint8_t port = 1; port <= 4; ++port) EXPECT_EQ(chip.Indirect(0x80 + port, 0x07), 0x04) << int(port);
    EXPECT_EQ(chip.Indirect(0x80, 0x03), 0x02);
}

namespace {

// Builds the report of a run in which no access reaches the chip: each access
// prints `accessError`, every check judges the cleared buffer.
PortwickRun NoChipRun(const std::string& accessError) {
    PortwickRun r;
    r.status = 0;
    r.out = "Original switch MAC: 00:00:00:00:00:00\n"
            "Modified switch MAC: 00:00:00:00:00:00\n"
            "Next Page disabled for all ports.\n"
            "Interrupt status register cleared\n";
    auto access = [&](int n) {
        for (int i = 0; i < n; ++i) r.err += accessError + "\n";
    };
    access(1 + 5 + 1 + 1 + 6 + 1 + 2 + 6 + 4 + 12);  // up to the detect read-backs
    for (int port = 1; port <= 4; ++port) {
        access(3);
        r.err += "Unable to set magic packet detect enable for port " + std::to_string(port) + "! (val = 0)\n";
    }
    access(12 + 3 + 3);
    r.err += "Unable to set PME output pin enable! (val = 0)\n";
    access(2);
    r.err += "Unable to enable port interrupts! (val = 0)\n";
    access(2);
    return r;
}

// Answers every byte of every frame with `byte`, like a stuck data line.
SpiFrame Stuck(uint8_t byte, const SpiFrame& f) { return SpiFrame(f.size(), byte); }

struct CheckCase {
    const char* name;
    // nullptr: no chip at /dev/spidev1.0.
    std::function<SpiFrame(SwitchChip&, const SpiFrame&)> answer;
    PortwickRun expected;
    bool refusing = false;  // without a chip: a socket that nothing listens on, else no device
};

}  // namespace

TEST(Portwick, ReportsEveryFailedCheckAndStillExitsZero) {
    PortwickRun stuck;
    stuck.status = 0;
    stuck.out = "Original switch MAC: E3:E3:E3:E3:E3:E3\n"
                "Modified switch MAC: E3:E3:E3:E3:E3:E3\n"
                "Port 3 link good\n"
                "Port 4 link good\n";
    stuck.err = "Unable to disable port 5 Rx/Tx!\n"
                "Unable to disable Next Page for all ports! (val = 227)\n"
                "Unable to set magic packet detect enable for port 1! (val = 227)\n"
                "Unable to set magic packet detect enable for port 2! (val = 227)\n"
                "Unable to set magic packet detect enable for port 3! (val = 227)\n"
                "Unable to set magic packet detect enable for port 4! (val = 227)\n"
                "Unable to set PME output pin enable! (val = 227)\n"
                "Unable to enable port interrupts! (val = 227)\n"
                "Unable to clear interrupt status register! (val = 227)\n";

    // Port 2 keeps 3 in its detect enable; Next Page reads back high bits only.
    PortwickRun mixed;
    mixed.status = 0;
    mixed.out = "Original switch MAC: 12:0A:56:00:9A:4E\n"
                "Modified switch MAC: 12:34:56:78:9A:BC\n"
                "Port 3 link good\n"
                "Next Page disabled for all ports.\n"
                "Magic Packet detect enabled, port 1\n"
                "Magic Packet detect enabled, port 3\n"
                "Magic Packet detect enabled, port 4\n"
                "PME output pin enabled\n"
                "Port interrupts enabled\n"
                "Interrupt status register cleared\n";
    mixed.err = "Unable to set magic packet detect enable for port 2! (val = 3)\n";

    const CheckCase cases[] = {
        {"stuck data line", [](SwitchChip&, const SpiFrame& f) { return Stuck(0xE3, f); }, stuck},
        {"one port and Next Page",
         [](SwitchChip& chip, const SpiFrame& f) {
             SpiFrame reply = chip.Answer(f);
             chip.SetIndirect(0x82, 0x07, 0x03);
             chip.SetIndirect(0x20, 0x35, 0xF0);
             return reply;
         },
         mixed},
        {"device missing", nullptr, NoChipRun("SPI Error: No such file or directory")},
        // The chip's socket is there but nothing listens: each transfer fails.
        {"connection refused", nullptr, NoChipRun("SPI Error 111: Connection refused"), true},
        // A reply of another length is the simulated chip's I/O error.
        {"transfer fails", [](SwitchChip&, const SpiFrame& f) { return SpiFrame(f.size() + 1); },
         NoChipRun("SPI Error 5: Input/output error")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UnitRoot root(kEth0);
        SwitchChip chip;
        PresetSwitch(chip);
        if (c.answer) root.Serve([&chip, &c](const SpiFrame& f) { return c.answer(chip, f); });
        if (c.refusing) root.Refuse();
        PortwickRun run = root.RunPortwick();
        EXPECT_EQ(run.status, c.expected.status);
        EXPECT_EQ(run.out, c.expected.out);
        EXPECT_EQ(run.err, c.expected.err);
    }
}

namespace {

struct MacCase {
    const char* eth0;  // nullptr: no eth0
    std::vector<SpiFrame> writes;
    const char* modified;
    const char* err;  // standard error when eth0 exists (without it, cat complains)
};

// The frames between the write of register 14 and the read-back of the MAC.
std::vector<SpiFrame> MacWrites(const std::vector<SpiFrame>& frames) {
    const SpiFrame reg14 = {0x40, 0x1C, 0x08};
    const SpiFrame readMac = {0x60, 0xD0, 0, 0, 0, 0, 0, 0};
    std::vector<SpiFrame> window;
    bool in = false;
    for (const auto& f : frames) {
        if (f == reg14) {
            in = true;
        } else if (in && f == readMac) {
            return window;
        } else if (in) {
            window.push_back(f);
        }
    }
    ADD_FAILURE() << "MAC read-back not found";
    return window;
}

}  // namespace

TEST(Portwick, WritesEachAddressFieldToItsMacRegisterAndNeverPastThem) {
    const MacCase cases[] = {
        // No eth0: cat prints nothing, the one empty field writes 0 to 104.
        {nullptr, {{0x40, 0xD0, 0x00}}, "Modified switch MAC: 00:0A:56:00:9A:4E\n", ""},
        {"de:ad:be:ef:01\n",
         {{0x40, 0xD0, 0xDE}, {0x40, 0xD2, 0xAD}, {0x40, 0xD4, 0xBE}, {0x40, 0xD6, 0xEF}, {0x40, 0xD8, 0x01}},
         "Modified switch MAC: DE:AD:BE:EF:01:4E\n",
         ""},
        // Leading blanks skipped, reading stops at a non-digit, low 8 bits kept.
        {" a:0B:c\t:1ff:xyz:\n",
         {{0x40, 0xD0, 0x0A}, {0x40, 0xD2, 0x0B}, {0x40, 0xD4, 0x0C}, {0x40, 0xD6, 0xFF}, {0x40, 0xD8, 0x00},
          {0x40, 0xDA, 0x00}},
         "Modified switch MAC: 0A:0B:0C:FF:00:00\n",
         ""},
        // A seventh field would land in the indirect control register 110.
        {"01:02:03:04:05:06:07:80\n",
         {{0x40, 0xD0, 0x01}, {0x40, 0xD2, 0x02}, {0x40, 0xD4, 0x03}, {0x40, 0xD6, 0x04}, {0x40, 0xD8, 0x05},
          {0x40, 0xDA, 0x06}},
         "Modified switch MAC: 01:02:03:04:05:06\n",
         "MAC address fields after the sixth ignored: 07:80\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.eth0 ? c.eth0 : "no eth0");
        UnitRoot root(c.eth0);
        SwitchChip chip;
        PresetSwitch(chip);
        auto& server = root.Serve(chip.Server());
        PortwickRun run = root.RunPortwick();
        EXPECT_EQ(run.status, 0);
        std::vector<std::string> got, want;
        for (const auto& f : MacWrites(server.Frames())) got.push_back(Hex(f));
        for (const auto& f : c.writes) want.push_back(Hex(f));
        EXPECT_EQ(got, want);
        EXPECT_NE(run.out.find(c.modified), std::string::npos) << run.out;
        if (c.eth0 != nullptr) {
            EXPECT_EQ(run.err, c.err);
        }
    }
}
