/*
 * Builds one log statement and hands it to the logger. A DualStream chooses its sinks from the
 * thresholds when it is constructed; with none, it writes nothing. If there are sinks, begin
 * writes the console colour and the file prefix into a LineBuffer. Insertions then append
 * directly, or through an ostream whose buffer is a Formatter created on first use. flush emits
 * the line once through Logger::emit and cuts it back to the prefix, so a later insertion reuses
 * the same colour and time stamp.
 */
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <streambuf>

#include "common/logger/log.h"
#include "common/logger/logformat.h"
#include "common/logger/logstate.h"

namespace qx {
namespace logger {

using namespace detail;

// ---- LineBuffer -------------------------------------------------------------------

LineBuffer::LineBuffer(LineBuffer&& other) noexcept : size_(other.size_) {
    // Inline storage cannot be handed over, so its bytes are copied. A heap block changes owner,
    // and `other` goes back to its inline buffer.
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
    // The capacity doubles, or grows to exactly what is needed when that is larger. With capacity
    // 256 and size 250: adding 10 gives 512, and adding 1000 gives 1250.
    size_t capacity = std::max(capacity_ * 2, size_ + more);
    char* data = static_cast<char*>(std::malloc(capacity));
    // A failed allocation becomes std::bad_alloc, which finish catches.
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
        // eof carries no character, so nothing is appended.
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
    // With no sinks, begin is skipped and the buffer stays empty. A null func becomes "".
    if (sinks_) begin(BaseName(file), func ? func : "", line, colorStr, nullptr);
}

DualStream::DualStream(Logger&, std::string_view file, std::string_view func, int line,
                       Logger::LogLevel priority, const char* colorStr)
    : priority_(priority), sinks_(SinksFor(priority)) {
    if (sinks_) begin(file, func, line, colorStr, nullptr);
}

DualStream::DualStream(Logger&, const char* file, const char* func, int line, Logger::LogLevel priority,
                       const char* colorStr, const struct timeval& ts)
    : priority_(priority), sinks_(SinksFor(priority)) {
    if (sinks_) begin(BaseName(file), func ? func : "", line, colorStr, &ts);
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
    // The formatter still writes into the moved-from buffer, so it is pointed at this one.
    if (formatter_) formatter_->retarget(&line_);
    other.formatter_ = nullptr;
    // With nothing inserted and no sinks, the moved-from stream's flush emits nothing.
    other.sinks_ = 0;
    other.inserted_ = false;
}

void DualStream::begin(std::string_view file, std::string_view func, int line, const char* colorStr,
                       const struct timeval* given) {
    // Colour is written only for the console; otherwise colorEnd_ is 0.
    if (sinks_ & kConsole) AppendText(line_, colorStr ? colorStr : color::kReset);
    colorEnd_ = static_cast<uint32_t>(line_.size());
    if (sinks_ & kFile) {
        struct timeval now;
        // A given time wins, then the clock; with neither, the prefix shows kUnknownTime.
        const struct timeval* ts = given ? given : Now(now) ? &now : nullptr;
        AppendPrefix(line_, ts, priority_, file, func, line);
    }
    textStart_ = static_cast<uint32_t>(line_.size());
}

void DualStream::finish() noexcept {
    try {
        flush();
    } catch (...) {
        // A failing disk or a full memory must never take a statement's caller down.
    }
    // Deleted here as well, for a flush that returned early or threw before its Reset was built.
    delete formatter_;
    formatter_ = nullptr;
}

void DualStream::putSigned(long long value) { AppendNumber(line_, value); }

void DualStream::putUnsigned(unsigned long long value) {
    char* p = line_.reserve(24);
    // 24 bytes hold the 20 digits of the largest unsigned long long.
    line_.commit(static_cast<size_t>(std::to_chars(p, p + 24, value).ptr - p));
}

// As a stream's default: "%g" with six digits.
void DualStream::putFloating(double value) { AppendFloating(line_, value); }

std::ostream& DualStream::stream() {
    if (!formatter_) formatter_ = new Formatter(&line_);
    return formatter_->stream();
}

void DualStream::flush() {
    // Nothing inserted since the last flush means there is no line to emit.
    if (!inserted_) return;
    inserted_ = false;
    // Emitted at most once, whatever happens below; a later insertion starts
    // a new text, with a fresh stream state.
    struct Reset {
        DualStream& s;
        ~Reset() {
            // Runs even when emit throws. The text is cut back to textStart_ and the colour and
            // prefix stay, so the next text shares the first one's time stamp.
            s.line_.truncate(s.textStart_);
            delete s.formatter_;
            s.formatter_ = nullptr;
            s.ended_ = false;
        }
    } reset{*this};
    Logger::emit(*this);
}

}  // namespace logger
}  // namespace qx
