// Process-wide logger: console, rotating log file and a bounded queue of
// warnings and worse that the Python application drains.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <queue>
#include <sstream>
#include <string>

namespace qx {

// FIFO with its own (non-recursive) mutex; the *Nolock twins are for callers
// that already hold the mutex obtained from GetMutex().
template <typename T>
class SafeQueue {
public:
    void push(const T& v) { std::lock_guard<std::mutex> g(qmutex); PushNolock(v); }
    T pop() { std::lock_guard<std::mutex> g(qmutex); return PopNolock(); }
    T front() { std::lock_guard<std::mutex> g(qmutex); return FrontNolock(); }
    bool empty() { std::lock_guard<std::mutex> g(qmutex); return EmptyNolock(); }
    size_t size() { std::lock_guard<std::mutex> g(qmutex); return SizeNolock(); }
    unsigned clear() { std::lock_guard<std::mutex> g(qmutex); return ClearNolock(); }
    std::mutex& GetMutex() { return qmutex; }

    void PushNolock(const T& v) { sq.push(v); }
    T PopNolock() { T v = sq.front(); sq.pop(); return v; }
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
    static void setup(const std::string& program_name, const std::string& log_dir, int size_max,
                      LogLevel print_level, LogLevel file_level, LogLevel queue_level,
                      bool quiet_mode, const std::string& header);
    static void setMaxLogFileCount(int pi_maxLogCount);
    static void fileSettings(const int& size_max, const int& max_files);
    static void killLogger();
    static std::string convertNonPrintables(const std::string& input);

    DualStream getStream(const char* file, const char* func, int line, LogLevel priority,
                         const char* colorStr);
    DualStream getStream(const char* file, const char* func, int line, LogLevel priority);
    DualStream getStream(const char* file, const char* func, int line);
    DualStream getStream(const std::string& file, const std::string& func, int line);

    void log(const std::string& file, const std::string& func, int line, std::string message);
    void log(const char* file, const char* func, std::string message, int line, ...);
    void log(const char* file, const char* func, LogLevel priority, std::string message, int line, ...);
    void logToStream(LogLevel priority, unsigned char* msg, int msgSize, bool pretty);
    LogLevel getLogLevel() const;
    std::string getLogFilename(int num);

    SafeQueue<Message>& queue() { return msgQueue; }

private:
    friend class DualStream;
    Logger();
    ~Logger();
    void openLog();
    void openFile0(bool truncate);
    void rotate();
    void writeFileLine(const DualStream& s);
    void enqueue(LogLevel priority, const std::string& text);
    void emit(DualStream& s);

    SafeQueue<Message> msgQueue;
    std::ofstream output;  // guarded by mux
};

// A log statement's text; emitted once, on flush() or destruction.
// File, function and colour texts are copied: a caller's temporary string
// may be gone before the statement ends.
class DualStream : public std::ostringstream {
public:
    DualStream(Logger& logger, const char* file, const char* func, int line,
               Logger::LogLevel priority, const char* colorStr);
    // As above with a given time stamp instead of the current time.
    DualStream(Logger& logger, const char* file, const char* func, int line,
               Logger::LogLevel priority, const char* colorStr, const struct timeval& ts);
    DualStream(DualStream&&) = default;
    virtual ~DualStream() {
        try {
            flush();
        } catch (...) {
            // A failing disk must never take a statement's caller down.
        }
    }

    template <typename T>
    DualStream& operator<<(const T& value) & {
        text() << value;
        return *this;
    }
    // Manipulators such as std::endl.
    DualStream& operator<<(std::ostream& (*manip)(std::ostream&)) & {
        text() << manip;
        return *this;
    }
    // The temporary of a log statement. A free function, so that it is more
    // specialised than the standard library's rvalue-stream insertion, which
    // would otherwise make every statement ambiguous.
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
    // The buffer is made on the first insertion only.
    std::ostringstream& text() {
        if (!str) str.reset(new std::ostringstream);
        return *str;
    }

    std::unique_ptr<std::ostringstream> str;
    Logger* logger;
    struct timeval m_ts;
    std::string file;
    std::string func;
    int line;
    Logger::LogLevel priority;
    std::string colorStr;
};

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
#define QLOG_SOURCE(name)                                                   \
    namespace {                                                             \
    [[maybe_unused]] constexpr const char* const qlogSourceFile = (name);   \
    }                                                                       \
    static_assert(true, "")

// One statement per line: QLOG_INFO << "text " << value;
#define QLOG_STREAM(source, level, colour) \
    ::qx::logger::Logger::getLogger()->getStream((source), __func__, __LINE__, (level), (colour))
#define QLOG_AT(level, colour) QLOG_STREAM(qlogSourceFile, (level), (colour))
#define QLOG_DEBUG QLOG_AT(::qx::logger::Logger::eDebug, ::qx::logger::color::kDebug)
#define QLOG_INFO QLOG_AT(::qx::logger::Logger::eInfo, ::qx::logger::color::kInfo)
#define QLOG_WARN QLOG_AT(::qx::logger::Logger::eWarning, ::qx::logger::color::kWarning)
#define QLOG_ERROR QLOG_AT(::qx::logger::Logger::eError, ::qx::logger::color::kError)
#define QLOG_FATAL QLOG_AT(::qx::logger::Logger::eFatal, ::qx::logger::color::kFatal)
