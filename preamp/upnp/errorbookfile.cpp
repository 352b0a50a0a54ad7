/*
 * Builds the error book's text from an amplifier snapshot and replaces the book on flash by
 * writing a temporary file beside it, syncing it, then moving it over the book with mv.
 * ErrorBookWriter shares one pending snapshot between callers and its worker thread, guarded by a
 * mutex and signalled through a condition variable. Submit overwrites that snapshot, and Run takes
 * it out and calls the save function with the lock released. The destructor sets the stop flag,
 * then joins once any pending book has been written.
 */
#include "preamp/upnp/errorbookfile.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <utility>

#include "common/logger/log.h"
#include "common/logger/logsources.h"
#include "common/temporaryfile.h"
#include "common/threadfailure.h"
#include "common/toolrunner.h"
#include "common/unitpath.h"

QLOG_SOURCE(qx::logger::sources::kErrorBook);

namespace amp {

namespace {

const char* const kErrorFile = "/writeable/amplifier_errors.csv";
const char* const kTemporaryFile = "/writeable/amplifier_errors.csv.tmp";
// A move on one file system is a rename; the deadline only keeps a hung
// tool from stopping every later save.
const std::chrono::seconds kMoveDeadline{10};

// Loops because write may store fewer bytes than asked, for example 60 of 100, with the next call
// writing the remaining 40 from offset 60. EINTR retries, while any other error or a zero-byte
// write gives false.
bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string ErrorBookText(const AmplifierSnapshot& amplifiers) {
    std::ostringstream text;
    for (const auto& amplifier : amplifiers) text << *amplifier;
    return text.str();
}

void SaveErrorBook(const AmplifierSnapshot& amplifiers) { WriteErrorBook(ErrorBookText(amplifiers)); }

void WriteErrorBook(const std::string& text) {
    const std::string temporary = Common::UnitPath(kTemporaryFile);
    const int fd = Common::OpenFixedTemporary(temporary, kTemporaryFile);
    // Both lines are logged, so every failure path ends with the same "Error moving temp error
    // file!" line.
    if (fd < 0) {
        QLOG_ERROR << "Unable to create temp error file " << kTemporaryFile << ": " << std::strerror(errno);
        QLOG_ERROR << "Error moving temp error file!";
        return;
    }
    // fsync runs before the move, so the file renamed over the book already holds its data, not
    // only cached pages.
    bool written = WriteAll(fd, text) && ::fsync(fd) == 0;
    // Saved at once because close below may change errno; it is read only when writing has failed.
    int error = errno;
    // A close failure counts only when the write succeeded, so the first error is the one logged.
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        // A part of the book must not replace the whole one.
        QLOG_ERROR << "Unable to write temp error file: " << std::strerror(error);
        QLOG_ERROR << "Error moving temp error file!";
        ::unlink(temporary.c_str());
        return;
    }

    Common::ToolOptions options;
    options.deadline = kMoveDeadline;
    options.mergeStderr = true;
    // mv's stderr is merged into its output, so its own message can be logged below; the deadline
    // bounds each save.
    const Common::ToolResult moved =
        Common::ToolRunner::Run({"mv", temporary, Common::UnitPath(kErrorFile)}, options);
    if (!moved.Succeeded()) {
        QLOG_ERROR << "Error moving temp error file!";
        if (moved.timedOut) QLOG_ERROR << "mv did not end within " << kMoveDeadline.count() << " s";
        // Trailing newlines are stripped and non-printables converted, so mv's message fits one
        // log line.
        std::string said = moved.output;
        while (!said.empty() && said.back() == '\n') said.pop_back();
        if (!said.empty()) QLOG_ERROR << "mv: " << qx::logger::Logger::convertNonPrintables(said);
        ::unlink(temporary.c_str());
        return;
    }
    // Reached only after a successful move; the folder holding the book is then synced.
    Common::SyncFolderOf(Common::UnitPath(kErrorFile));
}

// It waits, writes the flash and runs mv: a worker's stack.
ErrorBookWriter::ErrorBookWriter(Save save)
    : save_(std::move(save)), thread_(Common::StartThread(Common::stack::kWorker, [this] { Run(); })) {}

// Run checks for a waiting snapshot before it checks stopping_, so a book still waiting is saved
// first and the join can last one save.
ErrorBookWriter::~ErrorBookWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

// Replaces any snapshot Run has not yet taken. One already taken is saved in full, and this one is
// saved next.
void ErrorBookWriter::Submit(AmplifierSnapshot amplifiers) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_ = std::move(amplifiers);
    }
    wake_.notify_one();
}

void ErrorBookWriter::Run() {
    try {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // Wakes on a new snapshot or on stop; the predicate also covers a notify sent before
            // the wait began.
            wake_.wait(lock, [this] { return waiting_ || stopping_; });
            if (!waiting_) return;  // stopping, nothing left to write
            const AmplifierSnapshot amplifiers = std::move(*waiting_);
            waiting_.reset();
            // Unlocked around the save, so Submit never waits for flash; a Submit during the save
            // only refills waiting_ for the next loop.
            lock.unlock();
            save_(amplifiers);
            lock.lock();
        }
    } catch (...) {
        Common::ReportThreadFailure("ErrorBookWriter");
    }
}

}  // namespace amp
