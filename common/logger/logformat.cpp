#include "common/logger/logformat.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/logger/logstate.h"

namespace qx {
namespace logger {
namespace detail {

namespace {

// The local time's offset from UTC at `secs`. The C library is asked once per
// second that is logged (it takes the time-zone lock); the answer is kept in
// one word for every thread: the second above bit 20, the offset below. In
// an emergency the interrupted thread may hold the time-zone lock: the last
// offset kept is used, UTC if there is none (the logger's creation keeps one).
std::atomic<uint64_t> offsetCache{0};  // 0: nothing kept
constexpr long kOffsetBias = 1L << 19;
constexpr int64_t kCachedSecondsLimit = int64_t(1) << 43;

// "00" to "99", so that two digits are one copy rather than two divisions.
struct DigitPairs {
    char text[200];
    constexpr DigitPairs() : text() {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr DigitPairs kDigitPairs;

// `v` below 100.
char* TwoDigits(char* p, unsigned v) {
    std::memcpy(p, kDigitPairs.text + 2 * v, 2);
    return p + 2;
}

// The text of the second last formatted, "YYYY-MM-DDTHH:MM:SS", kept for
// every thread so that a line made in the same second copies it. A seqlock
// (odd while written): a reader never waits and never takes a torn text, and
// a writer that finds another one writing leaves it be. Lock-free, so an
// emergency line inside a signal handler may use it too.
constexpr size_t kSecondTextSize = 19;
// Room for a time stamp: a year of any width and the fraction, or the kept
// text's whole words.
constexpr size_t kTimeRoom = 48;
struct KeptSecond {
    std::atomic<uint32_t> sequence{0};
    std::atomic<int64_t> second{INT64_MIN};  // the UTC second the text is of
    std::atomic<uint64_t> words[3] = {};     // the text
};
KeptSecond keptSecond;

// Writes the kept text's whole words (24 bytes) at `out`, the text in its
// first 19; on false they are to be overwritten. Each word goes straight to
// `out`: a copy through a buffer would read stores back wider than made,
// which stalls.
bool TakeKeptSecond(int64_t second, char* out) {
    const uint32_t before = keptSecond.sequence.load(std::memory_order_acquire);
    if ((before & 1) || keptSecond.second.load(std::memory_order_relaxed) != second) return false;
    for (int i = 0; i < 3; ++i) {
        const uint64_t word = keptSecond.words[i].load(std::memory_order_relaxed);
        std::memcpy(out + 8 * i, &word, sizeof word);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    return keptSecond.sequence.load(std::memory_order_relaxed) == before;
}

void KeepSecond(int64_t second, const char* text) {
    uint32_t before = keptSecond.sequence.load(std::memory_order_relaxed);
    if ((before & 1) ||
        !keptSecond.sequence.compare_exchange_strong(before, before + 1, std::memory_order_relaxed))
        return;
    std::atomic_thread_fence(std::memory_order_release);
    uint64_t words[3] = {};
    std::memcpy(words, text, kSecondTextSize);
    keptSecond.second.store(second, std::memory_order_relaxed);
    for (int i = 0; i < 3; ++i) keptSecond.words[i].store(words[i], std::memory_order_relaxed);
    keptSecond.sequence.store(before + 2, std::memory_order_release);
}

// ISO extended local time of a whole second. Writes at most 40 bytes.
char* FormatSecond(char* p, time_t secs) {
    const int64_t local = static_cast<int64_t>(secs) + LocalOffset(secs);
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
    return TwoDigits(p, static_cast<unsigned>(secOfDay % 60));
}

// ISO extended local time; the fraction only when it is not zero. Writes at
// most kTimeRoom bytes.
char* FormatTime(char* p, const struct timeval& tv) {
    if (TakeKeptSecond(tv.tv_sec, p)) {
        p += kSecondTextSize;
    } else {
        char* end = FormatSecond(p, tv.tv_sec);
        if (static_cast<size_t>(end - p) == kSecondTextSize) KeepSecond(tv.tv_sec, p);
        p = end;
    }
    if (tv.tv_usec != 0) {
        const unsigned usec = static_cast<unsigned>(static_cast<unsigned long>(tv.tv_usec) % 1000000);
        *p++ = '.';
        p = TwoDigits(p, usec / 10000);
        p = TwoDigits(p, usec / 100 % 100);
        p = TwoDigits(p, usec % 100);
    }
    return p;
}

const char kHex[] = "0123456789abcdef";

// Each padded to a word, copied whole.
struct LevelName {
    char text[8];
    size_t size;
};
constexpr LevelName kLevelNames[] = {{"DEBUG", 5}, {"INFO", 4},  {"WARN", 4},
                                     {"ERROR", 5}, {"FATAL", 5}, {"NONE", 4}};

}  // namespace

const char* BaseName(const char* path) {
    if (!path) return "";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool Now(struct timeval& tv) { return gettimeofday(&tv, nullptr) == 0; }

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

void AppendNumber(LineBuffer& out, long long value) {
    char* const start = out.reserve(24);
    char* p = start;
    // Most values fit 32 bits, whose conversion is the cheaper one.
    unsigned long long magnitude = static_cast<unsigned long long>(value);
    if (value < 0) {
        *p++ = '-';
        magnitude = 0 - magnitude;
    }
    p = magnitude <= UINT32_MAX ? std::to_chars(p, start + 24, static_cast<uint32_t>(magnitude)).ptr
                                : std::to_chars(p, start + 24, magnitude).ptr;
    out.commit(static_cast<size_t>(p - start));
}

namespace {

// The significant digits of a value, '0' past the last one: a layout copies
// them in whole words, and reads up to kDigitsRead bytes from any place.
constexpr int kDigitsRead = 8;
using Digits = char[16];

// Lays `count` significant digits (no trailing zero) of a value whose decimal
// exponent is `exponent` out as "%g" does. Writes at most 16 bytes past the
// text's end.
char* LayOutG(char* p, bool negative, const Digits& digits, int count, int exponent) {
    if (negative) *p++ = '-';
    if (exponent < -4 || exponent >= 6) {
        *p++ = digits[0];
        if (count > 1) {
            *p++ = '.';
            for (int i = 1; i < count; ++i) *p++ = digits[i];
        }
        *p++ = 'e';
        *p++ = exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) *p++ = '0';
        return std::to_chars(p, p + 4, magnitude).ptr;
    }
    // From here on the exponent is -4 to 5.
    if (exponent < 0) {
        std::memcpy(p, "0.000000", kDigitsRead);
        p += 1 - exponent;
        std::memcpy(p, digits, kDigitsRead);
        return p + count;
    }
    // The whole part, zeros past the last digit included, then the fraction.
    std::memcpy(p, digits, kDigitsRead);
    p += exponent + 1;
    if (count <= exponent + 1) return p;
    *p++ = '.';
    std::memcpy(p, digits + exponent + 1, kDigitsRead);
    return p + count - exponent - 1;
}

constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
constexpr double kDecades[] = {1e-4, 1e-3, 1e-2, 1e-1, 1e0, 1e1, 1e2, 1e3, 1e4, 1e5};

// The decimal exponent of `magnitude`, in [1e-4, 1e6), from its binary one:
// 2^b lies in the decade floor(b log10 2) (1233 / 4096 is log10 2 to the
// precision the range needs), and the value at most one decade higher.
int Decade(double magnitude) {
    uint64_t bits;
    std::memcpy(&bits, &magnitude, sizeof bits);
    const int binary = static_cast<int>(bits >> 52) - 1023;
    int e = std::max(-4, (binary * 1233) >> 12);
    if (e < 5 && magnitude >= kDecades[e + 5]) ++e;
    return e;
}

// The six significant digits of `magnitude`, in [1e-4, 1e6), rounded as "%g"
// rounds them, from the value scaled to six whole digits: the powers of ten
// used are exact, so the scaled value is off by far less than a millionth
// and only a value that near a tie is left to the exact path, as is one that
// rounds up to 1e6. Much cheaper than finding the shortest form.
bool SixDigits(double magnitude, Digits& digits, int& count, int& exponent) {
    int e = Decade(magnitude);
    double scaled = magnitude * kPowersOfTen[5 - e];
    // A decade's bound below one is not exact: the guess may be one too high.
    if (scaled < 1e5) {
        if (e == -4) return false;
        --e;
        scaled = magnitude * kPowersOfTen[5 - e];
    }
    if (scaled >= 1e6) return false;
    const uint32_t whole = static_cast<uint32_t>(scaled);  // positive: truncated is rounded down
    const double fraction = scaled - whole;
    if (std::fabs(fraction - 0.5) < 1e-6) return false;
    uint32_t n = whole + (fraction > 0.5 ? 1 : 0);
    if (n == 1000000) {
        if (++e == 6) return false;
        n = 100000;
    }
    // In pairs: a chain of two divisions, not six.
    TwoDigits(digits, n / 10000);
    TwoDigits(digits + 2, n / 100 % 100);
    TwoDigits(digits + 4, n % 100);
    count = 6;
    while (count > 1 && digits[count - 1] == '0') --count;
    exponent = e;
    return true;
}

}  // namespace

// As "%g": a value from 1e-4 up to 1e6 from its scaled digits; another normal
// value whose shortest exact form has at most six digits from that form, as
// its six-digit rounding is the same digits (a subnormal's precision is too
// coarse for that); the rest formatted to a precision, which costs most.
void AppendFloating(LineBuffer& out, double value) {
    char* const start = out.reserve(48);
    const double magnitude = std::fabs(value);
    Digits digits;
    std::memset(digits, '0', sizeof digits);
    int count = 0;
    int exponent = 0;
    if (magnitude >= 1e-4 && magnitude < 1e6 && SixDigits(magnitude, digits, count, exponent)) {
        out.commit(static_cast<size_t>(LayOutG(start, std::signbit(value), digits, count, exponent) - start));
        return;
    }
    char shortest[32];
    const auto [end, error] =
        std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific);
    const char* q = shortest;
    const bool negative = *q == '-';
    if (negative) ++q;
    for (; error == std::errc() && q < end && *q != 'e' && count <= 6; ++q)
        if (*q != '.') digits[count++] = *q;
    if (error != std::errc() || q == end || count > 6 || !(std::isnormal(value) || value == 0) ||
        std::from_chars(q + 1 + (q[1] == '+'), end, exponent).ec != std::errc()) {
        out.commit(static_cast<size_t>(
            std::to_chars(start, start + 48, value, std::chars_format::general, 6).ptr - start));
        return;
    }
    out.commit(static_cast<size_t>(LayOutG(start, negative, digits, count, exponent) - start));
}

// Sized once and copied: no part is measured or bounds-checked twice.
void AppendPrefix(LineBuffer& out, const struct timeval* ts, Logger::LogLevel level, std::string_view file,
                  std::string_view func, int line) {
    const bool quiet = quietMode.load(std::memory_order_relaxed);
    const size_t fileSize = quiet ? 0 : file.size();
    const size_t funcSize = quiet ? 0 : func.size();
    // The time and ':', the level (a name, or a number outside the
    // enumeration), then ':' file '[' line "]:" func "():".
    char* const start = out.reserve(kTimeRoom + 1 + 24 + 1 + fileSize + 1 + 12 + 2 + funcSize + 3);
    char* p = start;
    if (ts) {
        p = FormatTime(p, *ts);
    } else {
        std::memcpy(p, kUnknownTime, sizeof kUnknownTime - 1);
        p += sizeof kUnknownTime - 1;
    }
    *p++ = ':';
    if (level <= Logger::eNone) {
        std::memcpy(p, kLevelNames[level].text, sizeof kLevelNames[level].text);
        p += kLevelNames[level].size;
    } else {
        p = std::to_chars(p, p + 24, static_cast<long long>(level)).ptr;
    }
    if (quiet) {
        *p++ = ' ';
    } else {
        *p++ = ':';
        std::memcpy(p, file.data(), fileSize);
        p += fileSize;
        *p++ = '[';
        p = std::to_chars(p, p + 12, line).ptr;
        *p++ = ']';
        *p++ = ':';
        std::memcpy(p, func.data(), funcSize);
        p += funcSize;
        std::memcpy(p, "():", 3);
        p += 3;
    }
    out.commit(static_cast<size_t>(p - start));
}

void AppendHex(std::string& out, unsigned char c) {
    out += '\\';
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
}

std::string Format(const char* fmt, va_list args) {
    char buf[4096];
    int n = vsnprintf(buf, sizeof buf, fmt, args);
    if (n < 0) return std::string();
    return buf;
}

}  // namespace detail
}  // namespace logger
}  // namespace qx
