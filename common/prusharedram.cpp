#include "common/prusharedram.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "common/logger/log.h"
#include "common/logger/logsources.h"
#include "common/unitpath.h"

// The mapping was the PRU interface's; its lines keep that name.
QLOG_SOURCE(qx::logger::sources::kPru);

PruRamMapping MapPruSharedRam(size_t size) {
    const std::string path = Common::UnitPath("/dev/mem");
    int fd = -1;
#if defined(__arm__)
    fd = open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
#else
    // Never the host's own /dev/mem: off the unit the PRU RAM exists only
    // under AMP_ROOT, and without it the RAM is missing.
    if (path != "/dev/mem") fd = open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
#endif
    if (fd < 0) {
        QLOG_ERROR << "Couldn't open /dev/mem??";
        throw std::runtime_error("Couldn't open /dev/mem??");
    }
    void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, kPruRamAddress);
    if (mem == MAP_FAILED) {
        close(fd);
        QLOG_ERROR << "Couldn't memory map pru shared region";
        throw std::runtime_error("Couldn't memory map pru shared region");
    }
    PruRamMapping mapping;
    mapping.fd = fd;
    mapping.base = static_cast<volatile uint8_t*>(mem);
    mapping.size = size;
    return mapping;
}

void UnmapPruSharedRam(PruRamMapping& mapping) {
    if (mapping.base == nullptr) return;
    munmap(const_cast<uint8_t*>(mapping.base), mapping.size);
    close(mapping.fd);
    mapping = PruRamMapping();
}
