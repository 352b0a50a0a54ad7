// Register access to the Ethernet switch chip on /dev/spidev1.0: one SPI
// message per access, the device opened before and closed after each one.
#pragma once

// Writes one register. Returns the device's result for the message (bytes
// transferred, negative on failure), or 1 when the device cannot be opened.
int SpiWrite(unsigned short reg, unsigned char value);

// Reads `len` consecutive registers (at most 32) starting at `reg` into
// `result`, which holds `len` bytes. Returns as SpiWrite; when the device
// cannot be opened `result` is left as it was.
int SpiRead(unsigned short reg, unsigned short len, unsigned char* result);
