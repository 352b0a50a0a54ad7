/*
 * Creates the one logger, configures it and turns statements into lines. getLogger builds the
 * instance lazily under Mux(). setup, fileSettings and setMaxLogFileCount write the shared
 * configuration and thresholds, and setup works only before the instance exists. The log overloads
 * and logToStream format their text and hand it to a DualStream. emit then sends the finished line
 * to the console, file 0 and the queue, as the stream's sinks say. killLogger and an exit handler
 * close file 0, and both do nothing once emergency is set.
 */
#include <sys/uio.h>

#include <algorithm>
#include <cstdarg>
#include <stdexcept>

#include "common/logger/log.h"
#include "common/logger/logfiles.h"
#include "common/logger/logformat.h"
#include "common/logger/logoutput.h"
#include "common/logger/logsources.h"
#include "common/logger/logstate.h"

QLOG_SOURCE(qx::logger::sources::kLog);

namespace qx {
namespace logger {

using namespace detail;

namespace {

// Other threads may still log while the process ends (a script that outlived
// the wait for it): the file is closed, and the logger stays for them. A
// line after this opens the file again.
void CloseFileAtExit() {
    if (emergency.load()) return;
    std::lock_guard<OwnedMutex> lock(Mux());
    CloseFileLocked();
}

}  // namespace

// ---- Logger: creation and configuration -------------------------------------

Logger* Logger::getLogger() {
    // The acquire load pairs with createLocked's release store, so a pointer seen here is a logger
    // that has been fully set up.
    Logger* l = instance.load(std::memory_order_acquire);
    if (l) return l;
    // Normally this waits as long as it takes. In an emergency it refuses when this thread already
    // holds Mux(), and otherwise waits at most kEmergencyWaitMs.
    MuxGuard lock;
    if (lock.held()) return createLocked();
    // An emergency statement that interrupted the logger's own creation or
    // set-up: a logger without a file, and the file as the other left it.
    l = new Logger;
    // Built without the lock, several emergency callers may race here. The compare-exchange
    // publishes one of them, and each loser deletes its own copy and returns the winner's. No file
    // is opened and no exit handler is registered on this path.
    Logger* first = nullptr;
    if (instance.compare_exchange_strong(first, l)) return l;
    delete l;
    return first;
}

Logger* Logger::createLocked() {
    // Checked again under the lock, because another thread may have created the logger between
    // getLogger's load and taking the lock.
    Logger* l = instance.load(std::memory_order_acquire);
    if (l) return l;
    l = new Logger;
    // File 0 is opened at creation only when file logging is on; eNone skips it.
    if (fileLevel.load() != eNone) OpenFile0Locked(false);
    struct timeval now;
    if (Now(now)) LocalOffset(now.tv_sec);
    // Published last, with release, so any reader that sees the pointer also sees the file opened
    // above.
    instance.store(l, std::memory_order_release);
    // Each creation registers the handler again, so after killLogger and a new getLogger it runs
    // once more at exit.
    atexit(&CloseFileAtExit);
    return l;
}

void Logger::setup(const std::string& program_name, const std::string& log_dir, int size_max,
                   LogLevel print_level, LogLevel file_level, LogLevel queue_level, bool quiet_mode,
                   const std::string& header) {
    std::lock_guard<OwnedMutex> lock(Mux());
    // Mux() is recursive, so the warning's getLogger and log can take it again while it is held
    // here.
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
    // SinksFor drops a statement below all three thresholds with this one load. With the defaults
    // eInfo, eDebug and eWarning this is eDebug.
    leastLevel = std::min({print_level, file_level, queue_level});
    quietMode = quiet_mode;
    // Validated last: a refused size is logged, which creates the logger, and
    // it should open its file with this set-up's folder, header and levels.
    fileSettings(size_max, c.max_log_file_count);
}

void Logger::fileSettings(const int& size_max, const int& max_files) {
    std::lock_guard<OwnedMutex> lock(Mux());
    // 999 and 1000000001 are refused and replaced by default_size_max with a warning; 1000 and
    // 1000000000 are kept.
    if (size_max < 1000 || size_max > 1000000000) {
        File().sizeMax = default_size_max;
        const std::string text = "Warning: Max file size of " + std::to_string(size_max) +
                                 " is disallowed. Must be in range 1E3 <= size <= 1E9. Defaulting to " +
                                 std::to_string(default_size_max) + ".";
        // Logged while Mux() is held; if no logger exists yet, this creates it with the
        // configuration stored so far.
        getLogger()->log(qlogSourceFile, "fileSettings", eWarning, "%s", __LINE__, text.c_str());
    } else {
        File().sizeMax = static_cast<uint32_t>(size_max);
    }
    // setup passes the current count, so a setup call leaves the count as it was.
    setMaxLogFileCount(max_files);
}

void Logger::setMaxLogFileCount(int pi_maxLogCount) {
    std::lock_guard<OwnedMutex> lock(Mux());
    // Zero is accepted. A negative count throws after fileSettings has already stored the size,
    // and the lock_guard releases Mux() as the exception leaves.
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
    // The file is closed before the pointer is cleared, so a statement that still sees the old
    // pointer finds either the open file or none.
    CloseFileLocked();
    instance.store(nullptr, std::memory_order_release);
    // Streams made from this logger do not keep it: their constructors ignore the reference, and
    // emit queues through getLogger().
    delete l;
}

void Logger::enterEmergencyMode() { emergency = true; }

// The lowest of the print, file and queue thresholds.
Logger::LogLevel Logger::getLogLevel() const { return static_cast<LogLevel>(leastLevel.load()); }

std::string Logger::convertNonPrintables(const std::string& input) {
    std::string out;
    // Only a lower bound: each non-printable byte grows into its hex escape.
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

// This form takes `file` as given; the const char* forms keep only the part after its last slash.
DualStream Logger::getStream(std::string_view file, std::string_view func, int line, LogLevel priority,
                             const char* colorStr) {
    return DualStream(*this, file, func, line, priority, colorStr);
}

DualStream Logger::getStream(const std::string& file, const std::string& func, int line) {
    return DualStream(*this, file.c_str(), func.c_str(), line, eInfo, color::kReset);
}

void Logger::log(const std::string& file, const std::string& func, int line, std::string message) {
    // Logged at eInfo; `message` is inserted as text and never read as a format.
    getStream(file, func, line) << message;
}

// The variadic arguments follow `line`, so va_start names `line`. Format cuts the text at 4095
// bytes and gives empty text on a format error.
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
    // A negative size or a null buffer logs no bytes: an empty text, or just the two newlines in
    // pretty mode.
    if (msgSize < 0 || !msg) msgSize = 0;
    if (!pretty) {
        for (int i = 0; i < msgSize; ++i) {
            unsigned char c = msg[i];
            // A newline is escaped so the message stays on a single file line.
            if (c == '\n')
                text += "\\n";
            else if (Printable(c))
                text += static_cast<char>(c);
            else
                AppendHex(text, c);
        }
    } else {
        // Pretty mode prints 16 bytes per pair of rows: printable characters each four wide, then
        // the hex of the same bytes. For example, 20 bytes give rows for 0–15 and for 16–19.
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
    // Taken before the newline is added, so the console and queue copies end before it.
    const size_t textEnd = s.line_.size();
    if (sinks & kFile) s.line_.push('\n');
    char* data = const_cast<char*>(s.line_.data());
    // Read once, so a single emission never mixes emergency and normal handling.
    const bool inEmergency = emergency.load();
    if (sinks & kConsole) {
        // Three parts: the colour, the text with the prefix skipped, then the reset and newline.
        // The prefix appears only in the file. With colorEnd_ 5 and textStart_ 40, the parts are
        // bytes 0–4, bytes 40 to textEnd, and the 5-byte reset.
        struct iovec parts[3] = {{data, s.colorEnd_},
                                 {data + s.textStart_, textEnd - s.textStart_},
                                 {const_cast<char*>("\x1b[0m\n"), 5}};
        WriteConsoleLine(parts, 3, inEmergency);
    }
    // fileLevel is checked again at emission, so switching it to eNone after the stream was built
    // drops the file line. The file copy starts after the colour and includes the prefix and
    // newline.
    if ((sinks & kFile) && fileLevel.load(std::memory_order_relaxed) != eNone)
        WriteFileLine(data + s.colorEnd_, s.line_.size() - s.colorEnd_);
    // Nobody drains the queue of an ending process.
    // The message goes to the logger alive now: the one that made this stream
    // may have been destroyed by killLogger at exit.
    if ((sinks & kQueue) && !inEmergency)
        getLogger()->enqueue(s.priority_, std::string(data + s.textStart_, textEnd - s.textStart_));
}

void Logger::enqueue(LogLevel priority, const std::string& text) {
    // The current queueLevel is checked again, so a message is only queued if it still meets the
    // threshold.
    if (priority < queueLevel.load()) return;
    Message m;
    m.priority = priority;
    m.message = text;
    std::lock_guard<std::mutex> lock(msgQueue.GetMutex());
    msgQueue.PushNolock(m);
    // Capped: one push past MAX_QUEUE_SIZE pops one message, which keeps the size at the limit.
    if (msgQueue.SizeNolock() > MAX_QUEUE_SIZE) msgQueue.PopNolock();
}

}  // namespace logger
}  // namespace qx
