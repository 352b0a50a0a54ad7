#include "common/logger/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>

QLOG_SOURCE("log.cpp");

namespace fs = std::filesystem;

namespace qx {
namespace logger {

namespace {

// Process-wide configuration. Held on the heap and never freed, so that a
// statement logged from another library's static initialiser or destructor
// still finds it, whatever the order of static construction and destruction.
struct Config {
    std::string progname = "logger";
    std::string logdir;
    std::string header;
    int max_log_file_count = 10;
    Logger::LogLevel print_level = Logger::eInfo;
    Logger::LogLevel file_level = Logger::eDebug;
    Logger::LogLevel queue_level = Logger::eWarning;
    uint32_t size_max = Logger::default_size_max;
    bool quiet_mode = false;
};

// Outermost lock of the library; the queue's own mutex is taken inside it.
std::recursive_mutex& Mux() {
    static std::recursive_mutex* m = new std::recursive_mutex;
    return *m;
}

Config& Cfg() {  // guarded by Mux()
    static Config* c = new Config;
    return *c;
}

// Written only under Mux(), once the logger is fully built; read without it.
std::atomic<Logger*> instance{nullptr};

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

// ISO extended local time; the fraction only when it is not zero.
std::string IsoTime(const struct timeval& tv) {
    struct tm tm;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm);
    char buf[64];
    int n = snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (tv.tv_usec != 0) snprintf(buf + n, sizeof buf - n, ".%06ld", static_cast<long>(tv.tv_usec));
    return buf;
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

}  // namespace

// ---- DualStream ------------------------------------------------------------

DualStream::DualStream(Logger& logger, const char* file, const char* func, int line,
                       Logger::LogLevel priority, const char* colorStr)
    : DualStream(logger, file, func, line, priority, colorStr, Now()) {}

DualStream::DualStream(Logger& logger, const char* file, const char* func, int line,
                       Logger::LogLevel priority, const char* colorStr, const struct timeval& ts)
    : logger(&logger),
      m_ts(ts),
      file(BaseName(file)),
      func(func ? func : ""),
      line(line),
      priority(priority),
      colorStr(colorStr ? colorStr : color::kReset) {}

void DualStream::flush() {
    if (!str) return;
    std::lock_guard<std::recursive_mutex> lock(Mux());
    // Emitted at most once, whatever happens below.
    struct Drop {
        std::unique_ptr<std::ostringstream>& text;
        ~Drop() { text.reset(); }
    } drop{str};
    // The message goes to the logger alive now: the one that made this stream
    // may have been destroyed by killLogger at exit.
    Logger::getLogger()->emit(*this);
}

// ---- Logger: creation and configuration -------------------------------------

Logger::Logger() { openLog(); }

Logger::~Logger() = default;

Logger* Logger::getLogger() {
    Logger* l = instance.load(std::memory_order_acquire);
    if (l) return l;
    std::lock_guard<std::recursive_mutex> lock(Mux());
    l = instance.load(std::memory_order_relaxed);
    if (!l) {
        l = new Logger;  // may throw: the logger then stays uncreated
        instance.store(l, std::memory_order_release);
        atexit(&Logger::killLogger);
    }
    return l;
}

void Logger::setup(const std::string& program_name, const std::string& log_dir, int size_max,
                   LogLevel print_level, LogLevel file_level, LogLevel queue_level, bool quiet_mode,
                   const std::string& header) {
    std::lock_guard<std::recursive_mutex> lock(Mux());
    if (instance.load(std::memory_order_relaxed)) {
        getLogger()->log(qlogSourceFile, "setup", eWarning, "%s", __LINE__,
                         "Attempt to call Logger::setup after initialization ignored.");
        return;
    }
    Config& c = Cfg();
    c.progname = program_name;
    c.print_level = print_level;
    c.file_level = file_level;
    c.logdir = log_dir;
    c.queue_level = queue_level;
    c.quiet_mode = quiet_mode;
    c.header = header;
    // Validated last: a refused size is logged, which creates the logger, and
    // it should open its file with this set-up's folder, header and levels.
    fileSettings(size_max, c.max_log_file_count);
}

void Logger::fileSettings(const int& size_max, const int& max_files) {
    std::lock_guard<std::recursive_mutex> lock(Mux());
    if (size_max < 1000 || size_max > 1000000000) {
        Cfg().size_max = default_size_max;
        std::ostringstream text;
        text << "Warning: Max file size of " << size_max
             << " is disallowed. Must be in range 1E3 <= size <= 1E9. Defaulting to " << default_size_max
             << ".";
        getLogger()->log(qlogSourceFile, "fileSettings", eWarning, "%s", __LINE__, text.str().c_str());
    } else {
        Cfg().size_max = static_cast<uint32_t>(size_max);
    }
    setMaxLogFileCount(max_files);
}

void Logger::setMaxLogFileCount(int pi_maxLogCount) {
    std::lock_guard<std::recursive_mutex> lock(Mux());
    if (pi_maxLogCount < 0) {
        throw std::runtime_error("QX::Logger: Invalid maxLogCount value: " + std::to_string(pi_maxLogCount));
    }
    Cfg().max_log_file_count = pi_maxLogCount;
}

void Logger::killLogger() {
    std::lock_guard<std::recursive_mutex> lock(Mux());
    Logger* l = instance.load(std::memory_order_relaxed);
    if (!l) return;
    l->output.close();
    instance.store(nullptr, std::memory_order_release);
    delete l;
}

Logger::LogLevel Logger::getLogLevel() const {
    std::lock_guard<std::recursive_mutex> lock(Mux());
    const Config& c = Cfg();
    LogLevel least = c.print_level;
    if (c.file_level < least) least = c.file_level;
    if (c.queue_level < least) least = c.queue_level;
    return least;
}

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
    std::lock_guard<std::recursive_mutex> lock(Mux());
    getStream(file, func, line) << message;
}

void Logger::log(const char* file, const char* func, std::string message, int line, ...) {
    va_list args;
    va_start(args, line);
    std::string text = Format(message.c_str(), args);
    va_end(args);
    std::lock_guard<std::recursive_mutex> lock(Mux());
    getStream(file, func, line) << text;
}

void Logger::log(const char* file, const char* func, LogLevel priority, std::string message, int line, ...) {
    va_list args;
    va_start(args, line);
    std::string text = Format(message.c_str(), args);
    va_end(args);
    std::lock_guard<std::recursive_mutex> lock(Mux());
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
    std::lock_guard<std::recursive_mutex> lock(Mux());
    const Config& c = Cfg();
    const std::string text = s.str->str();

    if (s.priority >= c.print_level) {
        std::string out;
        out.reserve(s.colorStr.size() + text.size() + 8);
        out += s.colorStr;
        out += text;
        out += color::kReset;
        out += '\n';
        fwrite(out.data(), 1, out.size(), stdout);
        fflush(stdout);
    }

    if (c.file_level != eNone && s.priority >= c.file_level) {
        try {
            writeFileLine(s);
        } catch (const std::exception&) {
            // The folder could not be resolved while reopening or rotating:
            // this file line is lost, console and queue still get the message.
        }
    }

    enqueue(s.priority, text);
}

void Logger::writeFileLine(const DualStream& s) {
    const Config& c = Cfg();
    // A file that failed to open or write is reopened, not rotated: rotating
    // on every line while the disk fails would push every older log out.
    if (!output.is_open() || !output.good()) {
        output.close();
        output.clear();
        openLog();
    }
    if (output.good()) {
        std::streampos pos = output.tellp();
        if (pos != std::streampos(-1) && static_cast<uint64_t>(static_cast<std::streamoff>(pos)) >= c.size_max)
            rotate();
    }

    std::string line = IsoTime(s.m_ts);
    line += ':';
    const char* name = LevelName(s.priority);
    line += name ? name : std::to_string(static_cast<unsigned>(s.priority));
    if (c.quiet_mode) {
        line += ' ';
    } else {
        line += ':';
        line += s.file;
        line += '[';
        line += std::to_string(s.line);
        line += "]:";
        line += s.func;
        line += "():";
    }
    line += s.str->str();
    line += '\n';
    output.write(line.data(), static_cast<std::streamsize>(line.size()));
    output.flush();
}

void Logger::enqueue(LogLevel priority, const std::string& text) {
    // Lock order: Mux(), then the queue's mutex (taken by push/size/pop).
    if (priority < Cfg().queue_level) return;
    Message m;
    m.priority = priority;
    m.message = text;
    msgQueue.push(m);
    if (msgQueue.size() > MAX_QUEUE_SIZE) msgQueue.pop();
}

// ---- Log files ------------------------------------------------------------------

std::string Logger::getLogFilename(int num) {
    std::lock_guard<std::recursive_mutex> lock(Mux());
    const Config& c = Cfg();
    std::string folder;
    if (!c.logdir.empty()) {
        if (!fs::exists(fs::status(c.logdir))) {  // a dangling link counts as absent
            std::error_code ec;
            fs::create_directories(c.logdir, ec);
            if (ec) {
                std::string msg = "Could not create log directory: " + c.logdir + "\n";
                fputs(msg.c_str(), stderr);
            }
        }
        if (fs::is_directory(fs::status(c.logdir))) folder = c.logdir;
    }
    if (folder.empty()) {
        if (!c.logdir.empty())
            fputs("The log directory is either not a directory or couldn't be created. Using default.\n", stderr);
        fs::path def = fs::current_path() / "logout";
        if (!fs::is_directory(fs::status(def))) fs::create_directory(def);  // throws unless it is made
        folder = def.string();
    }
    std::string name = c.progname;
    if (num > 0) name += "." + std::to_string(num);
    name += ".log";
    return folder + "/" + name;
}

void Logger::openLog() {
    std::lock_guard<std::recursive_mutex> lock(Mux());
    if (Cfg().file_level == eNone) return;
    openFile0(false);
}

void Logger::openFile0(bool truncate) {
    const std::string name = getLogFilename(0);
    // At the end, so that the size test sees a continued file's real size.
    output.open(name, truncate ? (std::ios::out | std::ios::trunc) : (std::ios::out | std::ios::app | std::ios::ate));
    output << Cfg().header;
    output.flush();
}

void Logger::rotate() {
    std::lock_guard<std::recursive_mutex> lock(Mux());
    const Config& c = Cfg();
    if (c.file_level == eNone) return;
    output.close();
    output.clear();
    for (int i = c.max_log_file_count - 2; i >= 0; --i) {
        const std::string from = getLogFilename(i);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(from, ec))) continue;
        const std::string to = getLogFilename(i + 1);
        fs::remove(to, ec);
        fs::rename(from, to, ec);
    }
    // With one file kept there is nothing to shift into: start file 0 again
    // rather than let it grow without bound.
    openFile0(c.max_log_file_count <= 1);
}

}  // namespace logger
}  // namespace qx
