#include "common/move_dir_contents.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#ifndef RENAME_NOREPLACE
#include <linux/fs.h>
#endif

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/logger/log.h"
#include "common/temporaryfile.h"

QLOG_SOURCE("move_dir_contents.cpp");

namespace fs = boost::filesystem;

namespace amp {

namespace {

// rename(2) that fails with EEXIST instead of replacing what is there. musl
// has no wrapper for it.
int RenameNoReplace(const char* from, const char* to) {
#ifdef __GLIBC__
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
#else
    return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
#endif
}

const std::uintmax_t kMinFreeBytes = 1000000000;
// A flash partition under 4 GB can never offer 1e9 bytes: evicting for them
// would delete every older folder and then save nothing. Such a partition is
// asked for a quarter of its size, room for several sets of rotated logs.
const std::uintmax_t kCapacityShare = 4;
// Room beyond the files' bytes for what the flash file system keeps about
// them: the folder, each file's nodes and its last block.
const std::uintmax_t kCopyMargin = 1 << 20;
const std::uintmax_t kFileMargin = 4096;
const size_t kCopyChunk = 64 * 1024;
// "<destination>.partial-XXXXXX", as mkdtemp fills it in.
const char* const kPartialMark = ".partial-";
const size_t kPartialTail = 6;
// Names tried for a folder to evict before the eviction gives it up.
const int kRenameAttempts = 16;

// The room a save asks for: `required` below which it does not start (the
// smaller of 1e9 bytes and a quarter of the partition), and `wanted`, what
// the eviction makes while it finds old entries: at least the copy itself
// with its margin, never more than the partition.
struct Room {
    std::uintmax_t required;
    std::uintmax_t wanted;
};

Room RoomFor(const fs::space_info& info, std::uintmax_t copyBytes) {
    const std::uintmax_t required = std::min(kMinFreeBytes, info.capacity / kCapacityShare);
    return {required, std::min(std::max(required, copyBytes), info.capacity)};
}

// The bytes that copying the plain files of `source` takes, with the margins.
std::uintmax_t CopyBytes(const fs::path& source) {
    std::uintmax_t bytes = kCopyMargin;
    boost::system::error_code ec;
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
        const std::uintmax_t size = fs::is_regular_file(it->status()) ? fs::file_size(it->path(), ec) : 0;
        if (!ec) bytes += size + kFileMargin;
        ec.clear();
    }
    return bytes;
}

// Whether `name` is that of a folder begun or given up by a save:
// "<name>.partial-XXXXXX".
bool IsUnfinishedName(const std::string& name) {
    const size_t mark = name.rfind(kPartialMark);
    return mark != std::string::npos && mark != 0 &&
           name.size() - mark == std::strlen(kPartialMark) + kPartialTail;
}

// The entries beside the new folder, listed once and taken oldest first (by
// modification time, whole seconds; equal times in listing order). An entry
// that cannot be removed (immutable, busy, damaged) is said once and
// skipped, so that it never stops a save. A folder leaves the saved folders'
// names before its removal begins, so that a removal cut short never leaves
// a saved folder missing files.
class Eviction {
public:
    Eviction(const fs::path& partial, const fs::path& destination)
        : partial_(partial), destination_(destination) {}

    // Whether an entry is left to try.
    bool AnyLeft() {
        List();
        return next_ < candidates_.size();
    }

    // Removes the oldest entry left that can be removed; false when none can.
    bool RemoveOldest() {
        List();
        while (next_ < candidates_.size()) {
            const fs::path& oldest = candidates_[next_++].path;
            // The path's stream form: quoted, with '"' and '&' escaped by
            // '&'; named as the new folder's neighbour.
            const fs::path shown = destination_ / ".." / oldest.filename();
            QLOG_INFO << "Removing folder " << shown << " to make space for new logs.";
            boost::system::error_code ec;
            Remove(oldest, ec);
            if (!ec) return true;
            QLOG_WARN << "Unable to remove " << shown << ", skipped: " << ec.message();
        }
        return false;
    }

private:
    struct Candidate {
        fs::path path;
        std::time_t time;
    };

    void List() {
        if (listed_) return;
        listed_ = true;
        // Reached through the new folder, so a relative destination works too.
        for (fs::directory_iterator it(partial_ / ".."), end; it != end; ++it) {
            const fs::path candidate = it->path();
            // Never the new folder, whatever its time stamp says.
            if (candidate.filename() == partial_.filename()) continue;
            boost::system::error_code ec;
            const std::time_t time = fs::last_write_time(candidate, ec);
            if (ec) {
                QLOG_WARN << "Unable to read the time of " << destination_ / ".." / candidate.filename()
                          << ", skipped: " << ec.message();
                continue;
            }
            candidates_.push_back({candidate, time});
        }
        std::stable_sort(candidates_.begin(), candidates_.end(),
                         [](const Candidate& a, const Candidate& b) { return a.time < b.time; });
    }

    // A folder is first renamed to an unfinished save's name, which the
    // launcher's start sweeps; a file or a link goes in one step. The rename
    // takes a name no one holds and makes nothing, so it works on a full flash.
    void Remove(const fs::path& entry, boost::system::error_code& ec) {
        if (!fs::is_directory(fs::symlink_status(entry, ec)) || IsUnfinishedName(entry.filename().string())) {
            if (!ec) fs::remove_all(entry, ec);
            return;
        }
        const std::string away = RenameAway(entry, ec);
        if (!ec) fs::remove_all(away, ec);
    }

    // Renames `entry` to "<destination>.partial-XXXXXX", never over a name
    // another save holds; the name taken, or an error in `ec`.
    std::string RenameAway(const fs::path& entry, boost::system::error_code& ec) {
        const std::string stem =
            (partial_ / "..").string() + "/" + destination_.filename().string() + kPartialMark;
        for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
            const std::string away = stem + RandomTail();
            if (RenameNoReplace(entry.c_str(), away.c_str()) == 0) return away;
            if (errno != EEXIST) break;
        }
        ec.assign(errno, boost::system::system_category());
        return {};
    }

    static std::string RandomTail() {
        static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        thread_local std::mt19937 generator(std::random_device{}());
        std::string tail(kPartialTail, 'X');
        for (char& c : tail) c = kLetters[generator() % (sizeof kLetters - 1)];
        return tail;
    }

    fs::path partial_;
    fs::path destination_;
    bool listed_ = false;
    std::vector<Candidate> candidates_;
    size_t next_ = 0;
};

[[noreturn]] void FailCopy(const fs::path& from, const fs::path& to, int error) {
    throw fs::filesystem_error("copy_file", from, to,
                               boost::system::error_code(error, boost::system::system_category()));
}

// Closes a descriptor when the copy leaves its scope.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

// Copies one file whole with plain reads and writes, which work between any
// two file systems (Boost's copy_file fails from RAM to flash after creating
// an empty file), and syncs it. What it could not copy whole it removes and
// reports by throwing.
void CopyFileWhole(const fs::path& from, const fs::path& to) {
    // Not blocking: a FIFO among the logs must not stop the save.
    const Descriptor in{open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (in.fd < 0) FailCopy(from, to, errno);
    struct stat info {};
    if (fstat(in.fd, &info) != 0) FailCopy(from, to, errno);
    if (!S_ISREG(info.st_mode)) FailCopy(from, to, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    Descriptor out{open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 0777)};
    if (out.fd < 0) FailCopy(from, to, errno);
    std::vector<char> buffer(kCopyChunk);
    int error = 0;
    for (;;) {
        const ssize_t got = read(in.fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            error = got < 0 ? errno : 0;
            break;
        }
        for (ssize_t done = 0; done < got && error == 0;) {
            const ssize_t put = write(out.fd, buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0 && errno != EINTR) error = errno;
            if (put > 0) done += put;
        }
        if (error != 0) break;
    }
    if (error == 0 && fsync(out.fd) != 0) error = errno;
    const int closed = close(out.fd);
    if (error == 0 && closed != 0) error = errno;
    out.fd = -1;
    if (error != 0) {
        unlink(to.c_str());
        FailCopy(from, to, error);
    }
}

// The saves' folder is used only as a real folder: through a link, the
// eviction would remove what the link's target holds. A link there is
// replaced by a folder.
void MakeRealFolder(const fs::path& folder) {
    if (fs::is_symlink(fs::symlink_status(folder))) {
        QLOG_WARN << folder.string() << " was a link; made a folder anew.";
        fs::remove(folder);
    }
    fs::create_directories(folder);
}

void RemovePartial(const fs::path& partial) {
    boost::system::error_code ec;
    fs::remove_all(partial, ec);
    if (ec) QLOG_ERROR << "Unable to remove " << partial << ": " << ec.message();
}

}  // namespace

bool CopyDirectoryContents(const fs::path& source, const fs::path& destination) {
    return CopyDirectoryContents(source, destination, [](const fs::path& p) { return fs::space(p); });
}

bool CopyDirectoryContents(const fs::path& source, const fs::path& destination, const SpaceQuery& space) {
    fs::path partial;
    try {
        if (!fs::is_directory(source)) {
            QLOG_ERROR << "Source directory " << source.string() << " does not exist or is not a directory.";
            return false;
        }
        if (fs::exists(fs::symlink_status(destination))) {
            QLOG_ERROR << "Destination directory " << destination.string() << " already exists.";
            return false;
        }
        // The copy goes into a neighbour that takes the folder's name only
        // when whole: a save cut short (a kill, a power cut) keeps the
        // ".partial-" name, which the launcher sweeps at its start.
        if (destination.has_parent_path()) MakeRealFolder(destination.parent_path());
        std::string partialName = destination.string() + kPartialMark + std::string(kPartialTail, 'X');
        if (mkdtemp(&partialName[0]) == nullptr) {
            QLOG_ERROR << "Unable to create destination directory " << destination.string();
            return false;
        }
        partial = partialName;
        fs::permissions(partial,
                        fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
        // The space is queried, and its figures logged, before the eviction
        // and again after each removal. The lines name the function itself.
        const std::uintmax_t copyBytes = CopyBytes(source);
        Eviction eviction(partial, destination);
        for (;;) {
            const fs::space_info info = space(partial);
            QLOG_INFO << "Capacity: " << info.capacity;
            QLOG_INFO << "Free: " << info.available;  // available to an unprivileged process
            const Room room = RoomFor(info, copyBytes);
            if (info.available >= room.wanted) break;
            // Short of the copy's room only: what fits is saved.
            const bool enough = info.available >= room.required;
            if (enough && !eviction.AnyLeft()) break;
            QLOG_WARN << "Not enough free space to copy new logs, old logs must be removed.";
            if (eviction.RemoveOldest()) continue;
            if (enough) break;
            QLOG_ERROR << "Unable to find oldest file to remove, logs cannot be saved.";
            RemovePartial(partial);
            return false;
        }

        bool whole = true;
        for (fs::directory_iterator it(source), end; it != end; ++it) {
            try {
                CopyFileWhole(it->path(), partial / it->path().filename());
            } catch (const fs::filesystem_error& e) {
                QLOG_ERROR << e.what();
                // The copy is flat: a sub-folder is skipped, a file is lost.
                boost::system::error_code ec;
                if (fs::is_regular_file(it->path(), ec)) whole = false;
            }
        }
        Common::SyncFolderOf((partial / ".").string());
        fs::rename(partial, destination);
        Common::SyncFolderOf(destination.string());
        return whole;
    } catch (const fs::filesystem_error& e) {
        QLOG_ERROR << e.what();
    } catch (const std::exception& e) {
        QLOG_ERROR << e.what();
    }
    // Nothing of a save that failed stays behind to fill the flash.
    if (!partial.empty()) RemovePartial(partial);
    return false;
}

void RemoveUnfinishedSaves(const fs::path& crashesFolder) {
    boost::system::error_code ec;
    // Through a link, the sweep would remove what the link's target holds.
    if (!fs::is_directory(fs::symlink_status(crashesFolder, ec))) return;
    for (fs::directory_iterator it(crashesFolder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!IsUnfinishedName(it->path().filename().string())) continue;
        QLOG_INFO << "Removing unfinished log folder " << it->path();
        boost::system::error_code removal;
        fs::remove_all(it->path(), removal);
        if (removal) QLOG_ERROR << "Unable to remove " << it->path() << ": " << removal.message();
    }
}

std::string NewCrashFolderName(const std::string& crashesFolder, std::optional<std::time_t> now) {
    // Saves of this process may start in the same second on other threads.
    static std::mutex mutex;
    static std::string lastStamp;
    static int lastNumber = 0;

    char stamp[32] = "0000-00-00_00.00.00";
    if (const std::optional<std::tm> local = Common::LocalTime(now))
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H.%M.%S", &*local);

    std::lock_guard<std::mutex> lock(mutex);
    int number = stamp == lastStamp ? lastNumber + 1 : 1;
    std::string name;
    for (;; ++number) {
        name = std::string(stamp) + (number == 1 ? "" : "_" + std::to_string(number)) + "_crash";
        boost::system::error_code ec;
        if (!fs::exists(fs::symlink_status(crashesFolder + "/" + name, ec))) break;
    }
    lastStamp = stamp;
    lastNumber = number;
    return name;
}

}  // namespace amp
