// Programs the Ethernet switch chip once at boot: the MAC address of eth0,
// port 5 off, Next Page off, magic-packet detection on ports 1 to 4 with the
// PME output pin, and the port interrupts. Every check is reported and the
// sequence always runs to the end.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "amplifier/switchspi.h"
#include "common/unitpath.h"

namespace {

// The six MAC bytes lie in consecutive registers, so one six-byte read starting here fills
// readBuffer[0..5], and a write of field i goes to register 104 + i.
const unsigned short kRegMac = 104;  // 104..109
const int kMacLen = 6;
const unsigned short kRegIndirectControl = 110;
const unsigned short kRegIndirectAddress = 111;
const unsigned short kRegIndirectData = 160;
const unsigned char kIndirectRead = 0x10;

// Shared by every read in main; PrintSwitchMac prints from it, so a six-byte SpiRead into it must
// come just before each print.
unsigned char readBuffer[32];

void ClearReadBuffer() { std::memset(readBuffer, 0, sizeof(readBuffer)); }

// The buffer is zeroed first, so when the device cannot be opened (SpiRead then leaves the buffer
// alone) this returns 0 rather than a byte from an earlier read.
unsigned char CheckRead(unsigned short reg) {
    ClearReadBuffer();
    SpiRead(reg, 1, readBuffer);
    return readBuffer[0];
}

// Control and address are written before the data register, and each write is a separate SPI
// message.
void IndirectWrite(unsigned char control, unsigned char address, unsigned char value) {
    SpiWrite(kRegIndirectControl, control);
    SpiWrite(kRegIndirectAddress, address);
    SpiWrite(kRegIndirectData, value);
}

// Control gets the read bit ORed in, so 0x20 is sent as 0x30 and 0x81 as 0x91, before the byte is
// taken from the data register.
unsigned char IndirectRead(unsigned char control, unsigned char address) {
    SpiWrite(kRegIndirectControl, control | kIndirectRead);
    SpiWrite(kRegIndirectAddress, address);
    return CheckRead(kRegIndirectData);
}

// Formats readBuffer[0..5] as two-digit uppercase hex joined by colons, e.g. bytes 00 1a 2b 3c 4d
// 5e print as "00:1A:2B:3C:4D:5E".
void PrintSwitchMac(const char* label) {
    std::ostringstream text;
    text << label << std::hex << std::uppercase << std::setfill('0');
    for (int i = 0; i < kMacLen; ++i) {
        if (i > 0) text << ':';
        text << std::setw(2) << static_cast<int>(readBuffer[i]);
    }
    std::cout << text.str() << std::endl;
}

// Callers end `text` with "(val = ". std::cerr is left in decimal here, so a value of 0x1E prints
// as "30)".
void ReportFailure(const std::string& text, unsigned char value) {
    std::cerr << text << static_cast<int>(value) << ")" << std::endl;
}

// Leading white space skipped, stops at the first non-hexadecimal character,
// keeps the low 8 bits.
unsigned char ParseHexField(const std::string& field) {
    // Examples: " 0a\n" gives 0x0A, "1ff" gives 0xFF (0x01, 0x1F, then 0xFF after masking), and an
    // empty or non-hex field gives 0.
    size_t i = 0;
    while (i < field.size() && std::isspace(static_cast<unsigned char>(field[i]))) ++i;
    unsigned value = 0;
    for (; i < field.size() && std::isxdigit(static_cast<unsigned char>(field[i])); ++i) {
        char c = field[i];
        unsigned digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        value = ((value << 4) | digit) & 0xFF;
    }
    return static_cast<unsigned char>(value);
}

// There is always at least one field: "a:b" gives {"a","b"}, "a:" gives {"a",""}, and "" gives
// {""}. At the last field, colon is npos, so substr takes the rest of the text.
std::vector<std::string> SplitFields(const std::string& text) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t colon = text.find(':', start);
        fields.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) return fields;
        start = colon + 1;
    }
}

// Returns false when the pipe cannot be opened.
bool ReadEth0Address(std::string& text) {
    // The path passes through the shell-quoting helper before it is joined into the command.
    const std::string command = "cat " + Common::ShellQuotedUnitPath("/sys/class/net/eth0/address");
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char piece[127];
    size_t got;
    while ((got = std::fread(piece, 1, sizeof(piece), pipe)) > 0) text.append(piece, got);
    // The command's exit status is not read, so true only means the pipe opened. Empty output then
    // becomes one empty field, which writes 0 to register 104.
    pclose(pipe);
    return true;
}

void WriteSwitchMac(const std::string& text) {
    std::vector<std::string> fields = SplitFields(text);
    // Register 110 follows the MAC registers: a seventh field must not reach it.
    for (size_t i = 0; i < fields.size() && i < kMacLen; ++i)
        SpiWrite(static_cast<unsigned short>(kRegMac + i), ParseHexField(fields[i]));
    // E.g. "aa:bb:cc:dd:ee:ff:11:22\n" writes the first six bytes, then reports "11:22" with the
    // newline trimmed.
    if (fields.size() > kMacLen) {
        std::string extra;
        for (size_t i = kMacLen; i < fields.size(); ++i) extra += (i > kMacLen ? ":" : "") + fields[i];
        while (!extra.empty() && std::isspace(static_cast<unsigned char>(extra.back()))) extra.pop_back();
        std::cerr << "MAC address fields after the sixth ignored: " << extra << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // --help says what portwick does and touches no chip.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << "usage: portwick\n\n"
                     "Programs the unit's Ethernet switch over SPI once at boot: eth0's MAC address,\n"
                     "port 5 off, Next Page off, magic-packet detection on ports 1 to 4 with the PME\n"
                     "output pin, and the port interrupts. Every check is reported, and the sequence\n"
                     "always runs to the end. The SPI device lies under $AMP_ROOT when it is set.\n";
        return 0;
    }
    // Step 1: the switch's own address.
    ClearReadBuffer();
    SpiRead(kRegMac, kMacLen, readBuffer);
    PrintSwitchMac("Original switch MAC: ");

    // Port control of ports 1 to 4, then port 5 receive and transmit off.
    for (unsigned short reg : {29, 45, 61, 77, 82}) SpiWrite(reg, 0x00);
    // Only register 82 is read back; the four port registers written above are not checked.
    if (CheckRead(82) != 0) std::cerr << "Unable to disable port 5 Rx/Tx!" << std::endl;

    SpiWrite(14, 0x08);

    std::string address;
    if (ReadEth0Address(address))
        WriteSwitchMac(address);
    else
        std::cerr << "Unable to open pipe to read MAC address" << std::endl;

    // The buffer is cleared so that a failed read prints zeros instead of the original address.
    ClearReadBuffer();
    SpiRead(kRegMac, kMacLen, readBuffer);
    PrintSwitchMac("Modified switch MAC: ");

    // Only bit 0x20 of each register is tested, and nothing is printed when it is clear.
    if (CheckRead(62) & 0x20) std::cout << "Port 3 link good" << std::endl;
    if (CheckRead(78) & 0x20) std::cout << "Port 4 link good" << std::endl;

    IndirectWrite(0x20, 0x35, 0x00);
    // Only the low four bits decide, so a read of 0xF0 still counts as disabled.
    unsigned char nextPage = IndirectRead(0x20, 0x35);
    if ((nextPage & 0x0F) == 0)
        std::cout << "Next Page disabled for all ports." << std::endl;
    else
        ReportFailure("Unable to disable Next Page for all ports! (val = ", nextPage);

    // These are the same port control registers zeroed before the MAC was written, now set to 0x20
    // once Next Page is done.
    for (unsigned short reg : {29, 45, 61, 77}) SpiWrite(reg, 0x20);

    // Magic-packet detection enable is indirect address 07 of each port.
    for (unsigned char port = 1; port <= 4; ++port) IndirectWrite(0x80 + port, 0x07, 0x04);
    // Each port must read back exactly 0x04, and each port is reported on its own.
    for (unsigned char port = 1; port <= 4; ++port) {
        unsigned char value = IndirectRead(0x80 + port, 0x07);
        if (value == 0x04)
            std::cout << "Magic Packet detect enabled, port " << static_cast<int>(port) << std::endl;
        else
            ReportFailure("Unable to set magic packet detect enable for port " + std::to_string(port) +
                              "! (val = ",
                          value);
    }

    // These four writes are not read back; only the write with control 0x80 is checked, and it
    // must read exactly 0x02.
    for (unsigned char port = 1; port <= 4; ++port) IndirectWrite(0x80 + port, 0x03, 0x04);
    IndirectWrite(0x80, 0x03, 0x02);
    unsigned char pme = IndirectRead(0x80, 0x03);
    if (pme == 0x02)
        std::cout << "PME output pin enabled" << std::endl;
    else
        ReportFailure("Unable to set PME output pin enable! (val = ", pme);

    // The read-back must equal 0x1F exactly.
    SpiWrite(125, 0x1F);
    unsigned char enable = CheckRead(125);
    if (enable == 0x1F)
        std::cout << "Port interrupts enabled" << std::endl;
    else
        ReportFailure("Unable to enable port interrupts! (val = ", enable);

    // Interrupt status clears by writing ones; read back without clearing the buffer.
    SpiWrite(124, 0x1F);
    // If the device cannot be opened, readBuffer[0] still holds the 0x1F from register 125, and
    // the report shows "val = 31".
    SpiRead(124, 1, readBuffer);
    if (readBuffer[0] == 0)
        std::cout << "Interrupt status register cleared" << std::endl;
    else
        ReportFailure("Unable to clear interrupt status register! (val = ", readBuffer[0]);
    // Returns 0 whatever the checks reported.
    return 0;
}
