// Process-wide logger: console, rotating log file and a bounded queue of
// warnings and worse that the Python application drains.
//
// Cost of a statement: one that no sink takes costs the test of its level,
// made before the logger or the statement is reached: its values are neither
// computed nor formatted. One that a sink takes is formatted into a buffer
// of its own, outside any lock, and goes out with one system call per sink:
// the console's under standard output's lock, the file's without a lock
// while the file is sound (its size is counted, never asked).
//
// Nothing thrown by the file system leaves set-up or a statement. A file line
// that cannot be written is counted: the console (standard error) says once
// what failed, and the file starts again with the count of the lines lost.
//
// Once enterEmergencyMode() has been called the process is ending, possibly
// inside a signal handler that interrupted a thread in the middle of a log
// statement: from then on no statement waits for a lock that the interrupted
// thread may hold. A statement that cannot have the emission lock at once (or
// within a short bound) writes its console and file lines directly, and the
// queue, which nobody will drain any more, is left alone.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <ostream>
#include <queue>
#include <string>
#include <string_view>
#include <type_traits>

namespace qx {

// FIFO with its own (non-recursive) mutex; the *Nolock twins are for callers
// that already hold the mutex obtained from GetMutex().
template <typename T>
class SafeQueue {
public:
    void push(const T& v) {
        std::lock_guard<std::mutex> g(qmutex);
        PushNolock(v);
    }
    T pop() {
        std::lock_guard<std::mutex> g(qmutex);
        return PopNolock();
    }
    T front() {
        std::lock_guard<std::mutex> g(qmutex);
        return FrontNolock();
    }
    bool empty() {
        std::lock_guard<std::mutex> g(qmutex);
        return EmptyNolock();
    }
    size_t size() {
        std::lock_guard<std::mutex> g(qmutex);
        return SizeNolock();
    }
    unsigned clear() {
        std::lock_guard<std::mutex> g(qmutex);
        return ClearNolock();
    }
    std::mutex& GetMutex() { return qmutex; }

    void PushNolock(const T& v) { sq.push(v); }
    T PopNolock() {
        T v = sq.front();
        sq.pop();
        return v;
    }
    T FrontNolock() { return sq.front(); }
    bool EmptyNolock() const { return sq.empty(); }
    size_t SizeNolock() const { return sq.size(); }
    unsigned ClearNolock() {
        unsigned n = static_cast<unsigned>(sq.size());
        std::queue<T, std::deque<T>>().swap(sq);
        return n;
    }

private:
    std::queue<T, std::deque<T>> sq;
    std::mutex qmutex;  // guards sq
};

namespace logger {

class DualStream;

namespace detail {
// The lowest of the three thresholds (logstate.h).
extern std::atomic<unsigned> leastLevel;
}  // namespace detail

class Logger {
public:
    enum LogLevel : unsigned { eDebug = 0, eInfo = 1, eWarning = 2, eError = 3, eFatal = 4, eNone = 5 };

    static constexpr uint32_t default_size_max = 1000000;
    static constexpr uint32_t MAX_QUEUE_SIZE = 100;

    struct Message {
        LogLevel priority = eDebug;
        std::string message;
    };

    static Logger* getLogger();
    // Whether a sink takes a statement of `level`; the whole cost of one that
    // none takes.
    static bool wouldLog(LogLevel level) noexcept {
        return level >= detail::leastLevel.load(std::memory_order_relaxed);
    }
    static void setup(const std::string& program_name, const std::string& log_dir, int size_max,
                      LogLevel print_level, LogLevel file_level, LogLevel queue_level, bool quiet_mode,
                      const std::string& header);
    static void setMaxLogFileCount(int pi_maxLogCount);
    static void fileSettings(const int& size_max, const int& max_files);
    static void killLogger();
    static std::string convertNonPrintables(const std::string& input);
    // The process is ending (fatal signal, emergency shutdown): see the top of
    // this file. Never undone. Safe inside a signal handler.
    static void enterEmergencyMode();

    DualStream getStream(const char* file, const char* func, int line, LogLevel priority,
                         const char* colorStr);
    DualStream getStream(const char* file, const char* func, int line, LogLevel priority);
    DualStream getStream(const char* file, const char* func, int line);
    DualStream getStream(const std::string& file, const std::string& func, int line);
    // A QLOG statement's: `file` is a base name already, and both were
    // measured where the statement is written.
    DualStream getStream(std::string_view file, std::string_view func, int line, LogLevel priority,
                         const char* colorStr);

    void log(const std::string& file, const std::string& func, int line, std::string message);
    void log(const char* file, const char* func, std::string message, int line, ...);
    void log(const char* file, const char* func, LogLevel priority, std::string message, int line, ...);
    void logToStream(LogLevel priority, unsigned char* msg, int msgSize, bool pretty);
    LogLevel getLogLevel() const;
    std::string getLogFilename(int num);

    SafeQueue<Message>& queue() { return msgQueue; }

private:
    friend class DualStream;
    Logger() = default;
    ~Logger() = default;
    static Logger* createLocked();
    static void emit(DualStream& s);
    void enqueue(LogLevel priority, const std::string& text);

    SafeQueue<Message> msgQueue;
};

// The bytes of one statement: inline for a typical line, on the heap beyond.
class LineBuffer {
public:
    LineBuffer() = default;
    LineBuffer(LineBuffer&& other) noexcept;
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    ~LineBuffer() {
        if (data_ != inline_) std::free(data_);
    }

    void append(const char* s, size_t n) {
        std::memcpy(reserve(n), s, n);
        size_ += n;
    }
    void push(char c) {
        *reserve(1) = c;
        ++size_;
    }
    // Room for `n` more bytes at the end; `commit` counts those written.
    char* reserve(size_t n) {
        if (n > capacity_ - size_) grow(n);
        return data_ + size_;
    }
    void commit(size_t n) { size_ += n; }
    void truncate(size_t n) { size_ = n; }
    const char* data() const { return data_; }
    size_t size() const { return size_; }

private:
    static constexpr size_t kInline = 256;
    void grow(size_t more);

    char* data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = kInline;
    char inline_[kInline];
};

// A log statement; emitted once, on flush() or destruction. Which sinks take
// it is decided when it is made: a statement that none takes ignores its
// insertions. The file, function and colour texts are copied into the
// statement when it is made, so a caller's temporary strings may go first.
// Values are formatted as a standard output stream formats them.
class DualStream {
public:
    DualStream(Logger& logger, const char* file, const char* func, int line, Logger::LogLevel priority,
               const char* colorStr);
    // As above with a given time stamp instead of the current time.
    DualStream(Logger& logger, const char* file, const char* func, int line, Logger::LogLevel priority,
               const char* colorStr, const struct timeval& ts);
    // As the first, with a base name and a function name already measured.
    DualStream(Logger& logger, std::string_view file, std::string_view func, int line,
               Logger::LogLevel priority, const char* colorStr);
    DualStream(DualStream&& other) noexcept;
    DualStream(const DualStream&) = delete;
    DualStream& operator=(const DualStream&) = delete;
    ~DualStream() {
        if (sinks_) finish();
    }

    template <typename T>
    DualStream& operator<<(const T& value) & {
        if (sinks_) put(value);
        return *this;
    }
    // A character array, measured here: where the statement is written, a
    // literal's length is known and its copy is a few moves.
    template <size_t N>
    DualStream& operator<<(const char (&text)[N]) & {
        if (sinks_) putText(text, std::char_traits<char>::length(text));
        return *this;
    }
    // Manipulators such as std::endl.
    DualStream& operator<<(std::ostream& (*manip)(std::ostream&)) & {
        if (sinks_) {
            inserted_ = true;
            if (!ended_) stream() << manip;
        }
        return *this;
    }
    // The temporary of a log statement. A free function, so that it is more
    // specialised than the standard library's rvalue-stream insertion.
    template <typename T>
    friend DualStream& operator<<(DualStream&& s, const T& value) {
        return s << value;
    }
    friend DualStream& operator<<(DualStream&& s, std::ostream& (*manip)(std::ostream&)) {
        return s << manip;
    }

    void flush();

private:
    friend class Logger;
    class Formatter;

    template <typename T>
    void put(const T& value);
    void putText(const char* text, size_t size) {
        inserted_ = true;
        if (ended_) return;
        if (formatter_)
            stream() << text;
        else
            line_.append(text, size);
    }
    void putSigned(long long value);
    void putUnsigned(unsigned long long value);
    void putFloating(double value);
    // A standard stream writing into the statement, for manipulators and the
    // types below without a path of their own; once made, it formats every
    // later insertion, so that the state it keeps (base, width) applies.
    std::ostream& stream();
    // `ts` null: the current time.
    void begin(std::string_view file, std::string_view func, int line, const char* colorStr,
               const struct timeval* ts);
    void finish() noexcept;

    // Console colour, then the file line's prefix (time stamp, level, source
    // position), then the text; each part only for the sinks that take it.
    LineBuffer line_;
    Formatter* formatter_ = nullptr;  // owned; made on first use
    uint32_t colorEnd_ = 0;
    uint32_t textStart_ = 0;
    Logger::LogLevel priority_;
    uint8_t sinks_ = 0;      // the sinks that take this statement
    bool inserted_ = false;  // something was inserted since the last emission
    bool ended_ = false;     // a null text was inserted: the rest is dropped, as a stream does
};

template <typename T>
void DualStream::put(const T& value) {
    inserted_ = true;
    if (ended_) return;
    using D = std::decay_t<T>;
    if (formatter_) {
        stream() << value;
    } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
        if (value)
            line_.append(value, std::strlen(value));
        else
            ended_ = true;
    } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
        line_.append(value.data(), value.size());
    } else if constexpr (std::is_same_v<D, char> || std::is_same_v<D, signed char> ||
                         std::is_same_v<D, unsigned char>) {
        line_.push(static_cast<char>(value));
    } else if constexpr (std::is_same_v<D, bool>) {
        line_.push(value ? '1' : '0');
    } else if constexpr (std::is_same_v<D, short> || std::is_same_v<D, int> || std::is_same_v<D, long> ||
                         std::is_same_v<D, long long>) {
        putSigned(value);
    } else if constexpr (std::is_same_v<D, unsigned short> || std::is_same_v<D, unsigned> ||
                         std::is_same_v<D, unsigned long> || std::is_same_v<D, unsigned long long>) {
        putUnsigned(value);
    } else if constexpr (std::is_same_v<D, double> || std::is_same_v<D, float>) {
        putFloating(value);
    } else {
        stream() << value;
    }
}

// Console colours used by log statements.
namespace color {
constexpr const char* kDebug = "\x1b[32m";
constexpr const char* kInfo = "\x1b[35m";
constexpr const char* kWarning = "\x1b[33m";
constexpr const char* kError = "\x1b[31m";
constexpr const char* kFatal = "\x1b[30;41m";
constexpr const char* kBlue = "\x1b[34m";
constexpr const char* kCyan = "\x1b[36m";
constexpr const char* kBlackOnYellow = "\x1b[30;43m";
constexpr const char* kReset = "\x1b[0m";
}  // namespace color

}  // namespace logger
}  // namespace qx

// Each source file that logs names itself once, near its top:
//
//   QLOG_SOURCE("pru.cpp");
//
// and its lines carry that name, whatever the file is called later: a file
// can move or be split without changing a line of the log. A file that logs
// without naming itself does not compile. Inline code in a header logs
// through QLOG_STREAM with the header's name: a name of its own would be
// found first by the classes that derive from the header's.
#define QLOG_SOURCE(name)                                                 \
    namespace {                                                           \
    [[maybe_unused]] constexpr const char* const qlogSourceFile = (name); \
    }                                                                     \
    static_assert(true, "")

namespace qx {
namespace logger {
namespace detail {
// Ends a statement's expression: both branches of its level test are void.
struct StatementEnd {
    void operator&(const DualStream&) const noexcept {}
};
// The part of a source name after its last slash, as a line names it.
constexpr std::string_view SourceBaseName(std::string_view name) {
    const size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}
}  // namespace detail
}  // namespace logger
}  // namespace qx

// One statement per line: QLOG_INFO << "text " << value; below every
// threshold it stops at the level test, before its values are computed. The
// source's base name and the function's name are measured when it compiles.
#define QLOG_STREAM(source, level, colour)                                                            \
    !::qx::logger::Logger::wouldLog(level)                                                            \
        ? (void)0                                                                                     \
        : ::qx::logger::detail::StatementEnd() &                                                      \
              ::qx::logger::Logger::getLogger()->getStream(                                           \
                  [] {                                                                                \
                      constexpr std::string_view name = ::qx::logger::detail::SourceBaseName(source); \
                      return name;                                                                    \
                  }(),                                                                                \
                  std::string_view(__func__, sizeof(__func__) - 1), __LINE__, (level), (colour))
#define QLOG_AT(level, colour) QLOG_STREAM(qlogSourceFile, (level), (colour))
#define QLOG_DEBUG QLOG_AT(::qx::logger::Logger::eDebug, ::qx::logger::color::kDebug)
#define QLOG_INFO QLOG_AT(::qx::logger::Logger::eInfo, ::qx::logger::color::kInfo)
#define QLOG_WARN QLOG_AT(::qx::logger::Logger::eWarning, ::qx::logger::color::kWarning)
#define QLOG_ERROR QLOG_AT(::qx::logger::Logger::eError, ::qx::logger::color::kError)
#define QLOG_FATAL QLOG_AT(::qx::logger::Logger::eFatal, ::qx::logger::color::kFatal)
