#include "common/logger/logfiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/logger/logformat.h"
#include "common/logger/logoutput.h"
#include "common/logger/logsources.h"
#include "common/logger/logstate.h"

QLOG_SOURCE(qx::logger::sources::kLog);

namespace fs = std::filesystem;

namespace qx {
namespace logger {
namespace detail {

namespace {

const char kNotADirectory[] =
    "The log directory is either not a directory or couldn't be created. Using default.\n";

// The configured folder when it is, or can be made, a directory this process
// may write in; otherwise "logout" in the working directory. What went wrong
// is said on standard error when it differs from what the last resolution
// said. Never throws.
std::string ResolveFolderLocked() {
    const Config& c = Cfg();
    std::string messages;
    std::string folder;
    std::error_code ec;
    if (!c.logdir.empty()) {
        if (!fs::exists(fs::status(c.logdir, ec))) {  // a dangling link counts as absent
            fs::create_directories(c.logdir, ec);
            if (ec) messages += "Could not create log directory: " + c.logdir + "\n";
        }
        if (!fs::is_directory(fs::status(c.logdir, ec)))
            messages += kNotADirectory;
        else if (faccessat(AT_FDCWD, c.logdir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
            messages += "The log directory " + c.logdir + " is not writable. Using default.\n";
        else
            folder = c.logdir;
    }
    if (folder.empty()) {
        fs::path cwd = fs::current_path(ec);
        fs::path def = ec ? fs::path("logout") : cwd / "logout";
        if (!fs::is_directory(fs::status(def, ec))) {
            fs::create_directory(def, ec);
            if (ec) messages += "Could not create log directory: " + def.string() + "\n";
        }
        folder = def.string();
    }
    LogFile& f = File();
    if (messages != f.folderMessages) {
        SayOnConsole(messages);
        f.folderMessages = messages;
    }
    return folder;
}

}  // namespace

std::string FileNameLocked(int num) {
    std::string name = ResolveFolderLocked() + "/" + Cfg().progname;
    if (num > 0) name += "." + std::to_string(num);
    return name + ".log";
}

namespace {

// The first failure since the last line written is said once.
void NoteFailureLocked(const std::string& failure) {
    LogFile& f = File();
    if (!failure.empty() && f.failure.empty()) {
        f.failure = failure;
        SayOnConsole(failure + "\n");
    }
}

std::string FailureText(const char* what, const std::string& path, int error) {
    return std::string("Could not ") + what + " log file " + path + ": " + std::strerror(error);
}

}  // namespace

// A new opening takes the old descriptor's number once its header is in; a
// failed one leaves the old descriptor open, unused while the file counts as
// failed.
void OpenFile0Locked(bool truncate) {
    LogFile& f = File();
    f.path = FileNameLocked(0);
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    int fd = open(f.path.c_str(), flags, 0666);
    if (fd < 0) {
        f.failed = true;
        NoteFailureLocked(FailureText("open", f.path, errno));
        return;
    }
    struct stat st;
    const bool statted = fstat(fd, &st) == 0;
    uint64_t size = statted ? static_cast<uint64_t>(st.st_size) : 0;
    const bool headedAlready =
        statted && size > 0 && f.headed && st.st_dev == f.headedDevice && st.st_ino == f.headedInode;
    if (!headedAlready) {
        const std::string& header = Cfg().header;
        if (!WriteAll(fd, header.data(), header.size())) {
            const int error = errno;
            close(fd);
            f.failed = true;
            NoteFailureLocked(FailureText("write", f.path, error));
            return;
        }
        size += header.size();
    }
    if (statted) {
        f.headed = true;
        f.headedDevice = st.st_dev;
        f.headedInode = st.st_ino;
    }
    const int old = f.fd.load();
    if (old < 0) {
        f.fd = fd;
    } else if (dup3(fd, old, O_CLOEXEC) == old) {
        close(fd);
    } else {
        const int error = errno;
        close(fd);
        f.failed = true;
        NoteFailureLocked(FailureText("open", f.path, error));
        return;
    }
    f.use.setSize(size);
    f.failed = false;
}

namespace {

constexpr int kCloseWaitMs = 1000;

}  // namespace

void CloseFileLocked() {
    LogFile& f = File();
    const int fd = f.fd.exchange(-1);
    if (fd >= 0) {
        // Other threads may log while the process ends: a line still writing
        // keeps the number; one that never finishes keeps it for good.
        for (int waited = 0; f.use.lines() != 0 && waited < kCloseWaitMs; ++waited) {
            struct timespec ms = {0, 1000000};
            nanosleep(&ms, nullptr);
        }
        if (f.use.lines() == 0) close(fd);
    }
    if (f.lost > 0) SayOnConsole(std::to_string(f.lost) + " log lines lost: " + f.failure + "\n");
    f.lost = 0;
    f.failure.clear();
}

namespace {

// The numbers of the log files there are that a rotation shifts (those
// below the last place kept), highest first. Read from the folder: a large
// file count must not cost a look at every name it allows.
std::vector<int> ShiftedFilesLocked(int count) {
    std::vector<int> numbers;
    if (count < 2) return numbers;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(FileNameLocked(0), ec))) numbers.push_back(0);
    const std::string prefix = Cfg().progname + ".", suffix = ".log";
    for (fs::directory_iterator it(ResolveFolderLocked(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const char* first = name.data() + prefix.size();
        const char* last = name.data() + name.size() - suffix.size();
        int n = 0;
        const auto [end_of_number, error] = std::from_chars(first, last, n);
        // Only the names FileNameLocked gives: no sign, no leading zero.
        if (error != std::errc() || end_of_number != last || *first == '0' || n > count - 2) continue;
        numbers.push_back(n);
    }
    std::sort(numbers.rbegin(), numbers.rend());
    return numbers;
}

// Shifts the older files up by one and opens a new file 0.
void RotateLocked() {
    const Config& c = Cfg();
    for (int i : ShiftedFilesLocked(c.max_log_file_count)) {
        std::error_code ec;
        const std::string to = FileNameLocked(i + 1);
        fs::remove(to, ec);
        fs::rename(FileNameLocked(i), to, ec);
    }
    // With one file kept there is nothing to shift into: start file 0 again
    // rather than let it grow without bound.
    OpenFile0Locked(c.max_log_file_count <= 1);
}

// Writes one file line (line end included) that the lock-free path could not
// write, rotating first when file 0 is full. `error` is what that path's
// write failed with, if it tried. A file that failed is reopened, not
// rotated: rotating on every line while the disk fails would push every
// older log out.
void WriteFileLineLocked(const char* data, size_t size, int error) {
    LogFile& f = File();
    if (error != 0) {
        f.failed = true;
        ++f.lost;
        NoteFailureLocked(FailureText("write", f.path, error));
        return;
    }
    if (f.fd.load() < 0 || f.failed) OpenFile0Locked(false);
    if (!f.failed && f.fd.load() >= 0 && f.use.size() >= f.sizeMax) RotateLocked();
    const int fd = f.fd.load();
    if (fd < 0 || f.failed) {
        ++f.lost;
        return;
    }
    if (f.lost > 0) {
        LineBuffer report;
        struct timeval now;
        AppendPrefix(report, Now(now) ? &now : nullptr, Logger::eWarning, qlogSourceFile, "writeFileLine",
                     __LINE__);
        const std::string text = std::to_string(f.lost.load()) + " log lines lost: " + f.failure + "\n";
        report.append(text.data(), text.size());
        if (!WriteAll(fd, report.data(), report.size())) {
            f.failed = true;
            ++f.lost;
            return;
        }
        f.use.add(report.size());
        f.lost = 0;
    }
    if (!WriteAll(fd, data, size)) {
        f.failed = true;
        ++f.lost;
        NoteFailureLocked(FailureText("write", f.path, errno));
        return;
    }
    f.use.add(size);
    f.failure.clear();
}

// Counts a line in among those using file 0's descriptor without the lock,
// and its bytes once written.
class DescriptorUse {
public:
    explicit DescriptorUse(LogFile& f) : file_(f), sizeFound_(f.use.enter()) {}
    ~DescriptorUse() { file_.use.leave(written_); }
    DescriptorUse(const DescriptorUse&) = delete;
    DescriptorUse& operator=(const DescriptorUse&) = delete;
    int fd() const { return file_.fd.load(); }
    uint64_t sizeFound() const { return sizeFound_; }
    void wrote(size_t bytes) { written_ = bytes; }

private:
    LogFile& file_;
    const uint64_t sizeFound_;
    size_t written_ = 0;
};

}  // namespace

void WriteFileLine(const char* data, size_t size) {
    LogFile& f = File();
    int error = 0;
    {
        DescriptorUse use(f);
        const int fd = use.fd();
        if (fd >= 0 && !f.failed.load(std::memory_order_relaxed) &&
            f.lost.load(std::memory_order_relaxed) == 0 &&
            use.sizeFound() < f.sizeMax.load(std::memory_order_relaxed)) {
            if (WriteAll(fd, data, size)) {
                use.wrote(size);
                return;
            }
            error = errno;
        }
    }
    MuxGuard lock;
    if (lock.held()) {
        WriteFileLineLocked(data, size, error);
    } else if (error == 0) {
        // An emergency, and the lock is not to be had: as the file stands.
        DescriptorUse use(f);
        if (use.fd() >= 0) WriteAll(use.fd(), data, size);
    }
}

}  // namespace detail

std::string Logger::getLogFilename(int num) {
    std::lock_guard<detail::OwnedMutex> lock(detail::Mux());
    return detail::FileNameLocked(num);
}

}  // namespace logger
}  // namespace qx
