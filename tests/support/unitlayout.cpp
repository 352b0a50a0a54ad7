/*
 * Gives a test two separate tmpfs mounts under one root, inside a private mount namespace the
 * process enters once, on first use. The constructor mounts tmp and then writeable, undoing tmp if
 * the second mount fails; the destructor detaches both. FillWriteable grows a single filler file
 * until the free space reported by statvfs falls to the requested amount, and FreeWriteable
 * deletes that file.
 */
#include "tests/support/unitlayout.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace qtest {

namespace {

[[noreturn]] void Fail(const std::string& what) {
    // errno is read here, so callers must call this right after the failing system call.
    throw std::runtime_error("unit layout: " + what + ": " + std::strerror(errno));
}

void EnterPrivateMounts() {
    // Unsharing again would create a second namespace without the mounts made so far, so it
    // happens once per process.
    static std::once_flag once;
    std::call_once(once, [] {
        if (unshare(CLONE_NEWNS) != 0) Fail("unshare(CLONE_NEWNS)");
        // Nothing mounted here may propagate back to the host's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail("making / private");
    });
}

void MountTmpfs(const std::string& where, const std::string& options) {
    std::filesystem::create_directories(where);
    if (mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        Fail("mounting " + where);
}

std::string FillerPath(const UnitLayout& layout) { return layout.Writeable() + "/.filler"; }

}  // namespace

UnitLayout::UnitLayout(const std::string& root, std::uint64_t writeableBytes) : root_(root) {
    EnterPrivateMounts();
    MountTmpfs(Tmp(), "mode=1777");
    try {
        MountTmpfs(Writeable(), "mode=0755,size=" + std::to_string(writeableBytes));
    } catch (...) {
        // Detaches tmp so that a failed constructor leaves no mount behind.
        umount2(Tmp().c_str(), MNT_DETACH);
        throw;
    }
}

UnitLayout::~UnitLayout() {
    umount2(Writeable().c_str(), MNT_DETACH);
    umount2(Tmp().c_str(), MNT_DETACH);
}

std::uint64_t UnitLayout::WriteableAvailable() const {
    struct statvfs info {};
    if (statvfs(Writeable().c_str(), &info) != 0) Fail("statvfs " + Writeable());
    // Free blocks for unprivileged users times the fragment size gives bytes.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

void UnitLayout::FillWriteable(std::uint64_t leaveBytes) {
    const int fd = open(FillerPath(*this).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) Fail("opening the filler");
    const std::vector<char> chunk(1 << 20, 'f');
    std::uint64_t available = WriteableAvailable();
    while (available > leaveBytes) {
        // Whole pages, as tmpfs counts its room.
        const std::uint64_t want = available - leaveBytes;
        // With 10000 bytes wanted, 8192 are written; below one page, a whole page is still
        // written, so the fill may overshoot leaveBytes or run into ENOSPC.
        const size_t n = want >= chunk.size() ? chunk.size()
                         : want > 4096        ? static_cast<size_t>(want / 4096 * 4096)
                                              : 4096;
        const ssize_t written = write(fd, chunk.data(), n);
        // ENOSPC means the file system is full, which is the goal here.
        if (written < 0 && errno == ENOSPC) break;
        if (written < 0) {
            // errno is saved because close may change it, and Fail reports errno.
            const int saved = errno;
            close(fd);
            errno = saved;
            Fail("filling " + Writeable());
        }
        available = WriteableAvailable();
    }
    close(fd);
}

void UnitLayout::FreeWriteable() { unlink(FillerPath(*this).c_str()); }

}  // namespace qtest
