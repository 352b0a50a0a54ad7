#include "common/logger/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

QLOG_SOURCE("log.cpp");

namespace fs = std::filesystem;

namespace qx {
namespace logger {

namespace {

// ---- Process-wide state -------------------------------------------------------
// Held on the heap and never freed, so that a statement logged from another
// library's static initialiser or destructor still finds it, whatever the
// order of static construction and destruction.

// The library's one lock: configuration, the log file and every emission.
// Recursive, because set-up logs its own warning. It knows its holder, so
// that an emergency statement can tell that it interrupted its own thread
// inside the logger.
class OwnedMutex {
public:
    void lock() {
        mutex_.lock();
        enter();
    }
    // Waits up to `limit` without blocking in the kernel (safe inside a
    // signal handler).
    bool tryLockFor(int limitMs) {
        for (int waited = 0;; ++waited) {
            if (mutex_.try_lock()) {
                enter();
                return true;
            }
            if (waited >= limitMs) return false;
            struct timespec ms = {0, 1000000};
            nanosleep(&ms, nullptr);
        }
    }
    void unlock() {
        if (--depth_ == 0) owner_.store(pthread_t(), std::memory_order_relaxed);
        mutex_.unlock();
    }
    bool heldByThisThread() const {
        return pthread_equal(owner_.load(std::memory_order_relaxed), pthread_self());
    }

private:
    void enter() {
        if (depth_++ == 0) owner_.store(pthread_self(), std::memory_order_relaxed);
    }

    std::recursive_mutex mutex_;
    std::atomic<pthread_t> owner_{pthread_t()};
    unsigned depth_ = 0;  // guarded by mutex_
};

OwnedMutex& Mux() {
    static OwnedMutex* m = new OwnedMutex;
    return *m;
}

struct Config {
    std::string progname = "logger";
    std::string logdir;
    std::string header;
    int max_log_file_count = 10;
};

Config& Cfg() {  // guarded by Mux()
    static Config* c = new Config;
    return *c;
}

// Thresholds and line form, read by every statement without the lock.
std::atomic<unsigned> printLevel{Logger::eInfo};
std::atomic<unsigned> fileLevel{Logger::eDebug};
std::atomic<unsigned> queueLevel{Logger::eWarning};
std::atomic<unsigned> leastLevel{Logger::eDebug};  // the lowest of the three
std::atomic<bool> quietMode{false};

std::atomic<bool> emergency{false};
// Set when an emergency statement waited for the lock in vain: later ones do not wait.
std::atomic<bool> emergencyWaitFailed{false};
constexpr int kEmergencyWaitMs = 200;

// Written only under Mux(), once the logger is fully built; read without it.
std::atomic<Logger*> instance{nullptr};

// File 0, the one being written. A line that finds it open, sound and below
// its size limit is written without any lock: the file is opened for
// appending, so each line's one write(2) lands whole at the end, and a
// reopened file takes the same descriptor number, with its header already
// written, so that number is never stale. The number is closed only when no
// line is using it (`writers`): a number closed under a line could be reused
// by any file of the process. Everything else (opening, rotation, failures)
// happens under Mux().
struct LogFile {
    std::atomic<int> fd{-1};                                  // written under Mux()
    std::atomic<int> writers{0};                              // lines using `fd` without the lock
    std::atomic<uint64_t> size{0};                            // bytes in the file: counted, never asked
    std::atomic<uint32_t> sizeMax{Logger::default_size_max};  // copy of the configured limit
    std::atomic<bool> failed{false};  // the last opening or write failed: reopen first
    std::atomic<uint64_t> lost{0};    // lines not written since the last report
    std::string path;                 // of the open file, for the reports; guarded by Mux()
    std::string failure;  // what failed first since the file was last sound; said once; guarded by Mux()
    std::string folderMessages;  // what the last folder resolution said, said once; guarded by Mux()
    // The last file 0 that got the header from this process; guarded by Mux().
    bool headed = false;
    dev_t headedDevice = 0;
    ino_t headedInode = 0;
};

LogFile& File() {
    static LogFile* f = new LogFile;
    return *f;
}

enum Sink : uint8_t { kConsole = 1, kFile = 2, kQueue = 4 };

uint8_t SinksFor(Logger::LogLevel p) {
    if (p < leastLevel.load(std::memory_order_relaxed)) return 0;
    uint8_t sinks = 0;
    if (p >= printLevel.load(std::memory_order_relaxed)) sinks |= kConsole;
    const unsigned file = fileLevel.load(std::memory_order_relaxed);
    if (file != Logger::eNone && p >= file) sinks |= kFile;
    if (p >= queueLevel.load(std::memory_order_relaxed)) sinks |= kQueue;
    return sinks;
}

// Holds Mux() for its scope, except in an emergency: then it never waits for
// its own thread (interrupted inside the logger) and waits a bounded time for
// another one.
class MuxGuard {
public:
    MuxGuard() : held_(acquire()) {}
    ~MuxGuard() {
        if (held_) Mux().unlock();
    }
    MuxGuard(const MuxGuard&) = delete;
    MuxGuard& operator=(const MuxGuard&) = delete;
    bool held() const { return held_; }

private:
    static bool acquire() {
        if (!emergency.load()) {
            Mux().lock();
            return true;
        }
        if (Mux().heldByThisThread()) return false;
        if (Mux().tryLockFor(emergencyWaitFailed.load() ? 0 : kEmergencyWaitMs)) return true;
        emergencyWaitFailed = true;
        return false;
    }

    const bool held_;
};

// ---- Writing ---------------------------------------------------------------------

// Writes all of `iov`, resuming after a partial write or an interruption.
bool WriteAll(int fd, struct iovec* iov, int count) {
    while (count > 0) {
        ssize_t n = writev(fd, iov, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        while (count > 0 && static_cast<size_t>(n) >= iov->iov_len) {
            n -= static_cast<ssize_t>(iov->iov_len);
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + n;
            iov->iov_len -= static_cast<size_t>(n);
        }
    }
    return true;
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The library's own messages go to standard error unbuffered, without the
// stream's lock.
void SayOnConsole(const std::string& text) {
    if (!text.empty()) WriteAll(STDERR_FILENO, text.data(), text.size());
}

// Set when an emergency line waited for standard output's lock in vain:
// later ones do not wait.
std::atomic<bool> emergencyConsoleWaitFailed{false};

// Standard output's lock, so that a console line stays whole among other
// writers of the stream; in an emergency only if it is free soon.
bool LockStdout(bool inEmergency) {
    if (!inEmergency) {
        flockfile(stdout);
        return true;
    }
    const int limitMs = emergencyConsoleWaitFailed.load() ? 0 : kEmergencyWaitMs;
    for (int waited = 0;; ++waited) {
        if (ftrylockfile(stdout) == 0) return true;
        if (waited >= limitMs) break;
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
    }
    emergencyConsoleWaitFailed = true;
    return false;
}

// ---- Formatting --------------------------------------------------------------------

const char* LevelName(Logger::LogLevel level) {
    static const char* const names[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL", "NONE"};
    return level <= Logger::eNone ? names[level] : nullptr;
}

const char* BaseName(const char* path) {
    if (!path) return "";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

struct timeval Now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv;
}

// The local time's offset from UTC at `secs`. The C library is asked once per
// second that is logged (it takes the time-zone lock); the answer is kept in
// one word for every thread: the second above bit 20, the offset below. In
// an emergency the interrupted thread may hold the time-zone lock: the last
// offset kept is used, UTC if there is none (the logger's creation keeps one).
std::atomic<uint64_t> offsetCache{0};  // 0: nothing kept
constexpr long kOffsetBias = 1L << 19;
constexpr int64_t kCachedSecondsLimit = int64_t(1) << 43;

long LocalOffset(time_t secs) {
    const uint64_t cached = offsetCache.load(std::memory_order_relaxed);
    const bool cacheable = secs >= 0 && secs < kCachedSecondsLimit;
    if (emergency.load() || (cached != 0 && cacheable && (cached >> 20) == static_cast<uint64_t>(secs)))
        return cached != 0 ? static_cast<long>(cached & 0xfffff) - kOffsetBias : 0;
    struct tm tm;
    if (!localtime_r(&secs, &tm)) return 0;
    const long offset = tm.tm_gmtoff;
    if (cacheable && offset > -kOffsetBias && offset < kOffsetBias)
        offsetCache.store((static_cast<uint64_t>(secs) << 20) | static_cast<uint64_t>(offset + kOffsetBias),
                          std::memory_order_relaxed);
    return offset;
}

char* TwoDigits(char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

// ISO extended local time; the fraction only when it is not zero. Writes at
// most 48 bytes.
char* FormatTime(char* p, const struct timeval& tv) {
    const int64_t local = static_cast<int64_t>(tv.tv_sec) + LocalOffset(tv.tv_sec);
    int64_t days = local / 86400;
    int64_t secOfDay = local % 86400;
    if (secOfDay < 0) {
        secOfDay += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2);

    if (year >= 0 && year <= 9999) {
        p = TwoDigits(p, static_cast<unsigned>(year / 100));
        p = TwoDigits(p, static_cast<unsigned>(year % 100));
    } else {
        p += snprintf(p, 24, "%04lld", static_cast<long long>(year));
    }
    *p++ = '-';
    p = TwoDigits(p, month);
    *p++ = '-';
    p = TwoDigits(p, day);
    *p++ = 'T';
    p = TwoDigits(p, static_cast<unsigned>(secOfDay / 3600));
    *p++ = ':';
    p = TwoDigits(p, static_cast<unsigned>(secOfDay / 60 % 60));
    *p++ = ':';
    p = TwoDigits(p, static_cast<unsigned>(secOfDay % 60));
    if (tv.tv_usec != 0) {
        unsigned long usec = static_cast<unsigned long>(tv.tv_usec) % 1000000;
        *p++ = '.';
        for (int i = 5; i >= 0; --i, usec /= 10) p[i] = static_cast<char>('0' + usec % 10);
        p += 6;
    }
    return p;
}

void AppendNumber(LineBuffer& out, long long value) {
    char* p = out.reserve(24);
    out.commit(static_cast<size_t>(std::to_chars(p, p + 24, value).ptr - p));
}

void AppendText(LineBuffer& out, const char* text) { out.append(text, std::strlen(text)); }

// The file line's start: "<time>:<LEVEL>:<file>[<line>]:<func>():", or in
// quiet mode "<time>:<LEVEL> ".
void AppendPrefix(LineBuffer& out, const struct timeval& ts, Logger::LogLevel level, const char* file,
                  const char* func, int line) {
    char* start = out.reserve(64);
    char* p = FormatTime(start, ts);
    *p++ = ':';
    out.commit(static_cast<size_t>(p - start));
    if (const char* name = LevelName(level))
        AppendText(out, name);
    else
        AppendNumber(out, static_cast<long long>(level));
    if (quietMode.load(std::memory_order_relaxed)) {
        out.push(' ');
        return;
    }
    out.push(':');
    AppendText(out, file);
    out.push('[');
    AppendNumber(out, line);
    out.append("]:", 2);
    AppendText(out, func);
    out.append("():", 3);
}

const char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, unsigned char c) {
    out += '\\';
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
}

bool Printable(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

std::string Format(const char* fmt, va_list args) {
    char buf[4096];
    int n = vsnprintf(buf, sizeof buf, fmt, args);
    if (n < 0) return std::string();
    return buf;
}

// ---- Log files --------------------------------------------------------------------------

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

std::string FileNameLocked(int num) {
    std::string name = ResolveFolderLocked() + "/" + Cfg().progname;
    if (num > 0) name += "." + std::to_string(num);
    return name + ".log";
}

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

// Opens file 0 (appending, or emptied) and writes the header. A new opening
// takes the old descriptor's number once its header is in; a failed one
// leaves the old descriptor open, unused while the file counts as failed.
// The header stands at the top of each file only: a reopening of the file
// this process last headed (a logger made again at exit, a retry after a
// failure) goes on without it.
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
    f.size = size;
    f.failed = false;
}

constexpr int kCloseWaitMs = 1000;

void CloseFileLocked() {
    LogFile& f = File();
    const int fd = f.fd.exchange(-1);
    if (fd >= 0) {
        // Other threads may log while the process ends: a line still writing
        // keeps the number; one that never finishes keeps it for good.
        for (int waited = 0; f.writers.load() != 0 && waited < kCloseWaitMs; ++waited) {
            struct timespec ms = {0, 1000000};
            nanosleep(&ms, nullptr);
        }
        if (f.writers.load() == 0) close(fd);
    }
    if (f.lost > 0) SayOnConsole(std::to_string(f.lost) + " log lines lost: " + f.failure + "\n");
    f.lost = 0;
    f.failure.clear();
}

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
    if (!f.failed && f.fd.load() >= 0 && f.size >= f.sizeMax) RotateLocked();
    const int fd = f.fd.load();
    if (fd < 0 || f.failed) {
        ++f.lost;
        return;
    }
    if (f.lost > 0) {
        LineBuffer report;
        AppendPrefix(report, Now(), Logger::eWarning, qlogSourceFile, "writeFileLine", __LINE__);
        const std::string text = std::to_string(f.lost.load()) + " log lines lost: " + f.failure + "\n";
        report.append(text.data(), text.size());
        if (!WriteAll(fd, report.data(), report.size())) {
            f.failed = true;
            ++f.lost;
            return;
        }
        f.size += report.size();
        f.lost = 0;
    }
    if (!WriteAll(fd, data, size)) {
        f.failed = true;
        ++f.lost;
        NoteFailureLocked(FailureText("write", f.path, errno));
        return;
    }
    f.size += size;
    f.failure.clear();
}

// Counts a line in among those using file 0's descriptor without the lock.
class DescriptorUse {
public:
    DescriptorUse() { File().writers.fetch_add(1); }
    ~DescriptorUse() { File().writers.fetch_sub(1); }
    DescriptorUse(const DescriptorUse&) = delete;
    DescriptorUse& operator=(const DescriptorUse&) = delete;
    int fd() const { return File().fd.load(); }
};

void WriteFileLine(const char* data, size_t size) {
    LogFile& f = File();
    int error = 0;
    {
        DescriptorUse use;
        const int fd = use.fd();
        if (fd >= 0 && !f.failed.load(std::memory_order_relaxed) &&
            f.lost.load(std::memory_order_relaxed) == 0 &&
            f.size.load(std::memory_order_relaxed) < f.sizeMax.load(std::memory_order_relaxed)) {
            if (WriteAll(fd, data, size)) {
                f.size.fetch_add(size, std::memory_order_relaxed);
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
        DescriptorUse use;
        if (use.fd() >= 0) WriteAll(use.fd(), data, size);
    }
}

void WriteConsoleLine(struct iovec* parts, int count, bool inEmergency) {
    // Whatever the stream holds goes first, so lines keep their order.
    if (LockStdout(inEmergency)) {
        fflush_unlocked(stdout);
        WriteAll(fileno(stdout), parts, count);
        funlockfile(stdout);
    } else {
        WriteAll(STDOUT_FILENO, parts, count);
    }
}

}  // namespace

// ---- LineBuffer -------------------------------------------------------------------

LineBuffer::LineBuffer(LineBuffer&& other) noexcept : size_(other.size_) {
    if (other.data_ == other.inline_) {
        std::memcpy(inline_, other.inline_, other.size_);
    } else {
        data_ = other.data_;
        capacity_ = other.capacity_;
        other.data_ = other.inline_;
        other.capacity_ = kInline;
    }
    other.size_ = 0;
}

void LineBuffer::grow(size_t more) {
    size_t capacity = std::max(capacity_ * 2, size_ + more);
    char* data = static_cast<char*>(std::malloc(capacity));
    if (!data) throw std::bad_alloc();
    std::memcpy(data, data_, size_);
    if (data_ != inline_) std::free(data_);
    data_ = data;
    capacity_ = capacity;
}

// ---- DualStream ------------------------------------------------------------

// Writes the stream's output into the statement.
class DualStream::Formatter : private std::streambuf {
public:
    explicit Formatter(LineBuffer* out) : out_(out), stream_(this) {}
    void retarget(LineBuffer* out) { out_ = out; }
    std::ostream& stream() { return stream_; }

private:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) out_->push(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        out_->append(s, static_cast<size_t>(n));
        return n;
    }

    LineBuffer* out_;
    std::ostream stream_;
};

DualStream::DualStream(Logger&, const char* file, const char* func, int line, Logger::LogLevel priority,
                       const char* colorStr)
    : priority_(priority), sinks_(SinksFor(priority)) {
    if (sinks_) begin(file, func, line, colorStr, Now());
}

DualStream::DualStream(Logger&, const char* file, const char* func, int line, Logger::LogLevel priority,
                       const char* colorStr, const struct timeval& ts)
    : priority_(priority), sinks_(SinksFor(priority)) {
    if (sinks_) begin(file, func, line, colorStr, ts);
}

DualStream::DualStream(DualStream&& other) noexcept
    : line_(std::move(other.line_)),
      formatter_(other.formatter_),
      colorEnd_(other.colorEnd_),
      textStart_(other.textStart_),
      priority_(other.priority_),
      sinks_(other.sinks_),
      inserted_(other.inserted_),
      ended_(other.ended_) {
    if (formatter_) formatter_->retarget(&line_);
    other.formatter_ = nullptr;
    other.sinks_ = 0;
    other.inserted_ = false;
}

void DualStream::begin(const char* file, const char* func, int line, const char* colorStr,
                       const struct timeval& ts) {
    if (sinks_ & kConsole) AppendText(line_, colorStr ? colorStr : color::kReset);
    colorEnd_ = static_cast<uint32_t>(line_.size());
    if (sinks_ & kFile) AppendPrefix(line_, ts, priority_, BaseName(file), func ? func : "", line);
    textStart_ = static_cast<uint32_t>(line_.size());
}

void DualStream::finish() noexcept {
    try {
        flush();
    } catch (...) {
        // A failing disk or a full memory must never take a statement's caller down.
    }
    delete formatter_;
    formatter_ = nullptr;
}

void DualStream::putText(const char* text) {
    if (text)
        AppendText(line_, text);
    else
        ended_ = true;
}

void DualStream::putSigned(long long value) { AppendNumber(line_, value); }

void DualStream::putUnsigned(unsigned long long value) {
    char* p = line_.reserve(24);
    line_.commit(static_cast<size_t>(std::to_chars(p, p + 24, value).ptr - p));
}

// As a stream's default: "%g" with six digits.
void DualStream::putFloating(double value) {
    char* p = line_.reserve(32);
    line_.commit(static_cast<size_t>(std::to_chars(p, p + 32, value, std::chars_format::general, 6).ptr - p));
}

std::ostream& DualStream::stream() {
    if (!formatter_) formatter_ = new Formatter(&line_);
    return formatter_->stream();
}

void DualStream::flush() {
    if (!inserted_) return;
    inserted_ = false;
    // Emitted at most once, whatever happens below; a later insertion starts
    // a new text, with a fresh stream state.
    struct Reset {
        DualStream& s;
        ~Reset() {
            s.line_.truncate(s.textStart_);
            delete s.formatter_;
            s.formatter_ = nullptr;
            s.ended_ = false;
        }
    } reset{*this};
    Logger::emit(*this);
}

// ---- Logger: creation and configuration -------------------------------------

Logger* Logger::getLogger() {
    Logger* l = instance.load(std::memory_order_acquire);
    if (l) return l;
    MuxGuard lock;
    if (lock.held()) return createLocked();
    // An emergency statement that interrupted the logger's own creation or
    // set-up: a logger without a file, and the file as the other left it.
    l = new Logger;
    Logger* first = nullptr;
    if (instance.compare_exchange_strong(first, l)) return l;
    delete l;
    return first;
}

Logger* Logger::createLocked() {
    Logger* l = instance.load(std::memory_order_acquire);
    if (l) return l;
    l = new Logger;
    if (fileLevel.load() != eNone) OpenFile0Locked(false);
    LocalOffset(time(nullptr));
    instance.store(l, std::memory_order_release);
    atexit(&Logger::killLogger);
    return l;
}

void Logger::setup(const std::string& program_name, const std::string& log_dir, int size_max,
                   LogLevel print_level, LogLevel file_level, LogLevel queue_level, bool quiet_mode,
                   const std::string& header) {
    std::lock_guard<OwnedMutex> lock(Mux());
    if (instance.load(std::memory_order_relaxed)) {
        getLogger()->log(qlogSourceFile, "setup", eWarning, "%s", __LINE__,
                         "Attempt to call Logger::setup after initialization ignored.");
        return;
    }
    Config& c = Cfg();
    c.progname = program_name;
    c.logdir = log_dir;
    c.header = header;
    printLevel = print_level;
    fileLevel = file_level;
    queueLevel = queue_level;
    leastLevel = std::min({print_level, file_level, queue_level});
    quietMode = quiet_mode;
    // Validated last: a refused size is logged, which creates the logger, and
    // it should open its file with this set-up's folder, header and levels.
    fileSettings(size_max, c.max_log_file_count);
}

void Logger::fileSettings(const int& size_max, const int& max_files) {
    std::lock_guard<OwnedMutex> lock(Mux());
    if (size_max < 1000 || size_max > 1000000000) {
        File().sizeMax = default_size_max;
        const std::string text = "Warning: Max file size of " + std::to_string(size_max) +
                                 " is disallowed. Must be in range 1E3 <= size <= 1E9. Defaulting to " +
                                 std::to_string(default_size_max) + ".";
        getLogger()->log(qlogSourceFile, "fileSettings", eWarning, "%s", __LINE__, text.c_str());
    } else {
        File().sizeMax = static_cast<uint32_t>(size_max);
    }
    setMaxLogFileCount(max_files);
}

void Logger::setMaxLogFileCount(int pi_maxLogCount) {
    std::lock_guard<OwnedMutex> lock(Mux());
    if (pi_maxLogCount < 0) {
        throw std::runtime_error("QX::Logger: Invalid maxLogCount value: " + std::to_string(pi_maxLogCount));
    }
    Cfg().max_log_file_count = pi_maxLogCount;
}

void Logger::killLogger() {
    // Other threads may still be logging while an ending process runs its
    // exit handlers: the logger stays, and the file closes with the process.
    if (emergency.load()) return;
    std::lock_guard<OwnedMutex> lock(Mux());
    Logger* l = instance.load(std::memory_order_relaxed);
    if (!l) return;
    CloseFileLocked();
    instance.store(nullptr, std::memory_order_release);
    delete l;
}

void Logger::enterEmergencyMode() { emergency = true; }

Logger::LogLevel Logger::getLogLevel() const { return static_cast<LogLevel>(leastLevel.load()); }

std::string Logger::convertNonPrintables(const std::string& input) {
    std::string out;
    out.reserve(input.size());
    for (char ch : input) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (Printable(c))
            out += ch;
        else
            AppendHex(out, c);
    }
    return out;
}

// ---- Statements ---------------------------------------------------------------

DualStream Logger::getStream(const char* file, const char* func, int line, LogLevel priority,
                             const char* colorStr) {
    return DualStream(*this, file, func, line, priority, colorStr);
}

DualStream Logger::getStream(const char* file, const char* func, int line, LogLevel priority) {
    return DualStream(*this, file, func, line, priority, color::kReset);
}

DualStream Logger::getStream(const char* file, const char* func, int line) {
    return DualStream(*this, file, func, line, eInfo, color::kReset);
}

DualStream Logger::getStream(const std::string& file, const std::string& func, int line) {
    return DualStream(*this, file.c_str(), func.c_str(), line, eInfo, color::kReset);
}

void Logger::log(const std::string& file, const std::string& func, int line, std::string message) {
    getStream(file, func, line) << message;
}

void Logger::log(const char* file, const char* func, std::string message, int line, ...) {
    va_list args;
    va_start(args, line);
    std::string text = Format(message.c_str(), args);
    va_end(args);
    getStream(file, func, line) << text;
}

void Logger::log(const char* file, const char* func, LogLevel priority, std::string message, int line, ...) {
    va_list args;
    va_start(args, line);
    std::string text = Format(message.c_str(), args);
    va_end(args);
    getStream(file, func, line, priority) << text;
}

void Logger::logToStream(LogLevel priority, unsigned char* msg, int msgSize, bool pretty) {
    std::string text;
    if (msgSize < 0 || !msg) msgSize = 0;
    if (!pretty) {
        for (int i = 0; i < msgSize; ++i) {
            unsigned char c = msg[i];
            if (c == '\n')
                text += "\\n";
            else if (Printable(c))
                text += static_cast<char>(c);
            else
                AppendHex(text, c);
        }
    } else {
        text = "\n\n";
        for (int start = 0; start < msgSize; start += 16) {
            int end = std::min(msgSize, start + 16);
            for (int i = start; i < end; ++i) {
                text += ' ';
                text += Printable(msg[i]) ? static_cast<char>(msg[i]) : ' ';
                text += "  ";
            }
            text += '\n';
            for (int i = start; i < end; ++i) {
                AppendHex(text, msg[i]);
                text += ' ';
            }
            text += '\n';
        }
    }
    getStream(qlogSourceFile, "logToStream", __LINE__, priority) << text;
}

// ---- Emission -------------------------------------------------------------------

void Logger::emit(DualStream& s) {
    const uint8_t sinks = s.sinks_;
    const size_t textEnd = s.line_.size();
    if (sinks & kFile) s.line_.push('\n');
    char* data = const_cast<char*>(s.line_.data());
    const bool inEmergency = emergency.load();
    // The message goes to the logger alive now: the one that made this stream
    // may have been destroyed by killLogger at exit.
    Logger* logger = getLogger();
    if (sinks & kConsole) {
        struct iovec parts[3] = {{data, s.colorEnd_},
                                 {data + s.textStart_, textEnd - s.textStart_},
                                 {const_cast<char*>("\x1b[0m\n"), 5}};
        WriteConsoleLine(parts, 3, inEmergency);
    }
    if ((sinks & kFile) && fileLevel.load(std::memory_order_relaxed) != eNone)
        WriteFileLine(data + s.colorEnd_, s.line_.size() - s.colorEnd_);
    // Nobody drains the queue of an ending process.
    if ((sinks & kQueue) && !inEmergency)
        logger->enqueue(s.priority_, std::string(data + s.textStart_, textEnd - s.textStart_));
}

void Logger::enqueue(LogLevel priority, const std::string& text) {
    if (priority < queueLevel.load()) return;
    Message m;
    m.priority = priority;
    m.message = text;
    std::lock_guard<std::mutex> lock(msgQueue.GetMutex());
    msgQueue.PushNolock(m);
    if (msgQueue.SizeNolock() > MAX_QUEUE_SIZE) msgQueue.PopNolock();
}

// ---- Log files ------------------------------------------------------------------

std::string Logger::getLogFilename(int num) {
    std::lock_guard<OwnedMutex> lock(Mux());
    return FileNameLocked(num);
}

}  // namespace logger
}  // namespace qx
