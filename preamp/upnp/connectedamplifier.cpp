/*
 * Keeps one amplifier's error history for the error book and converts it to and from the book's
 * line form. Peer texts are cut to byte bounds without splitting a UTF-8 character, and on output
 * "," and line breaks are replaced so each line stays six fields. AddError folds repeats within
 * kFoldSeconds into the newest entry, and PushError bounds each key's history. LoadError rebuilds
 * state from a split line through ParseErrorTimeText, while operator<< writes lines with
 * ErrorTimeText. BookBytes predicts the byte count of exactly those lines.
 */
#include "preamp/upnp/connectedamplifier.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>

#include "common/clock.h"
#include "common/logger/log.h"

QLOG_SOURCE("connectedamplifier.cpp");

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace {

// The width of ErrorTimeText: the book's years have four digits.
const size_t kTimeTextBytes = 20;

// Indexed by month minus one; ParseErrorTimeText matches against the same table, so a written
// month always reads back.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Peer texts in a book line: "," would split the field, a line break the line.
std::string BookField(const std::string& text) {
    std::string field = text;
    for (char& c : field) {
        if (c == ',')
            c = ';';
        else if (c == '\n' || c == '\r')
            c = ' ';
    }
    return field;
}

std::string Printable(const std::string& text) { return qx::logger::Logger::convertNonPrintables(text); }

// At most `bound` bytes of `text`, never ending inside a UTF-8 character.
std::string Cut(const std::string& text, size_t bound) {
    if (text.size() <= bound) return text;
    // Steps back over continuation bytes (10xxxxxx): for "abé" (é is two bytes) and bound 3,
    // text[3] is a continuation byte, so end becomes 2 and "ab" is returned.
    size_t end = bound;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

size_t Digits(int count) {
    long long value = count;
    // Counts the characters operator<< prints, minus sign included: -45 gives 3. Widening to long
    // long keeps the negation of INT_MIN from overflowing.
    size_t digits = value < 0 ? 2 : 1;
    for (value = value < 0 ? -value : value; value >= 10; value /= 10) ++digits;
    return digits;
}

bool AllDigits(const std::string& text, size_t from, size_t count) {
    // A range running past the end is false, so callers can test fixed positions without their own
    // bounds check.
    if (from + count > text.size()) return false;
    for (size_t i = from; i < from + count; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

int Number(const std::string& text, size_t from, size_t count) {
    return std::atoi(text.substr(from, count).c_str());
}

// The count as atoi reads it: blanks, a sign and the digits that follow
// ("3x" is 3, "abc" is 0), clamped to the range of int where atoi's result
// would be undefined.
int ReadCount(const std::string& text) {
    // strtoll does not overflow, unlike atoi; "99999999999" reads as INT_MAX after the clamp.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value < INT_MIN) return INT_MIN;
    if (value > INT_MAX) return INT_MAX;
    return static_cast<int>(value);
}

}  // namespace

pt::ptime ErrorTime(const std::optional<std::tm>& local) {
    // The calendar's years: a time outside them is no time the clock can be
    // read as, and would throw.
    const int year = local ? local->tm_year + 1900 : 0;
    // With no reading, the year is 0, which fails the range check, so *local is only dereferenced
    // when present.
    if (year < kFirstErrorYear || year > kLastErrorYear) return pt::from_time_t(0);
    return pt::ptime_from_tm(*local);
}

pt::ptime ErrorClockNow() { return ErrorTime(Common::LocalTime(Common::WallClockNow())); }

std::string ErrorTimeText(const pt::ptime& time) {
    const gr::date day = time.date();
    const pt::time_duration clock = time.time_of_day();
    // Within kFirstErrorYear..kLastErrorYear the text is exactly kTimeTextBytes (20) long, which
    // BookBytes relies on.
    char text[64];  // room for any int the compiler cannot rule out
    std::snprintf(text, sizeof text, "%04d-%s-%02d %02d:%02d:%02d", static_cast<int>(day.year()),
                  kMonths[day.month() - 1], static_cast<int>(day.day()), static_cast<int>(clock.hours()),
                  static_cast<int>(clock.minutes()), static_cast<int>(clock.seconds()));
    return text;
}

bool ParseErrorTimeText(const std::string& text, pt::ptime& time) {
    // Without a blank, find gives npos and substr takes the whole text as a date-only value.
    const size_t blank = text.find(' ');
    const std::string date = text.substr(0, blank);
    // YYYY-Mon-DD
    if (date.size() != 11 || !AllDigits(date, 0, 4) || date[4] != '-' || date[8] != '-' ||
        !AllDigits(date, 9, 2))
        return false;
    int month = 0;
    for (int m = 0; m < 12; ++m)
        if (date.compare(5, 3, kMonths[m]) == 0) month = m + 1;
    if (month == 0) return false;

    pt::time_duration clock(0, 0, 0);
    if (blank != std::string::npos) {
        // HH:MM:SS
        const std::string hms = text.substr(blank + 1);
        if (hms.size() != 8 || !AllDigits(hms, 0, 2) || hms[2] != ':' || !AllDigits(hms, 3, 2) ||
            hms[5] != ':' || !AllDigits(hms, 6, 2))
            return false;
        const int hours = Number(hms, 0, 2), minutes = Number(hms, 3, 2), seconds = Number(hms, 6, 2);
        // The digit checks allow 0..99; this narrows them to clock ranges, so "24:00:00" is
        // refused.
        if (hours > 23 || minutes > 59 || seconds > 59) return false;
        clock = pt::time_duration(hours, minutes, seconds);
    }
    try {
        // The gregorian date throws for impossible days such as Feb 30 or year 0000; that becomes
        // false instead of an exception.
        time = pt::ptime(gr::date(Number(date, 0, 4), month, Number(date, 9, 2)), clock);
    } catch (const std::out_of_range&) {  // a year, month or day out of the calendar
        return false;
    }
    return true;
}

ConnectedAmplifier::ConnectedAmplifier(const std::string& uuid) : uuid_(uuid) {}

void ConnectedAmplifier::SetSerial(const std::string& serial) { serial_ = Cut(serial, kMaxSerialBytes); }

void ConnectedAmplifier::SetProductName(const std::string& name) {
    productName_ = Cut(name, kMaxProductNameBytes);
}

std::string ConnectedAmplifier::GetDisplayName() const {
    if (productName_.empty() || serial_.empty()) return "";
    return productName_ + "_" + serial_;
}

void ConnectedAmplifier::AddError(const std::string& key) { AddError(key, ErrorClockNow()); }

void ConnectedAmplifier::AddError(const std::string& key, const pt::ptime& now) {
    // Only the front (newest) entry can absorb an occurrence. With a first occurrence at 10:00:00,
    // one at 10:00:59 makes its count 2, while one at 10:01:01 starts a new entry. A negative
    // difference is also at most 60, so it folds.
    auto found = errors_.find(key);
    // Measured from the entry's first occurrence; a clock set back folds too.
    if (found != errors_.end() && !found->second.empty() &&
        (now - found->second.front().second).total_seconds() <= kFoldSeconds) {
        ++found->second.front().first;
        return;
    }
    PushError(key, Entry(1, now));
}

void ConnectedAmplifier::PushError(const std::string& key, const Entry& entry) {
    std::deque<Entry>& history = errors_[key];
    // Removing the oldest entry before pushing keeps at most kMaxEntries; a seventh entry drops
    // the first.
    if (history.size() >= kMaxEntries) history.pop_back();
    history.push_front(entry);
}

bool ConnectedAmplifier::LoadError(const std::vector<std::string>& fields) {
    // Fields are uuid, name, serial, key, count and time; only fields 1 to 5 are used here.
    if (fields.size() < 6) {
        QLOG_ERROR << "Line does not have proper number of elements (" << fields.size() << ")";
        return false;
    }
    Entry entry;
    // The count is read into the local entry only; nothing is stored unless the time also parses.
    entry.first = ReadCount(fields[4]);
    if (!ParseErrorTimeText(fields[5], entry.second)) {
        QLOG_ERROR << "Error book line of " << Printable(fields[0]) << " skipped: time '"
                   << Printable(fields[5]) << "' is not a time";
        return false;
    }
    // Every loaded line overwrites name and serial, so the amplifier's last line decides them.
    SetProductName(fields[1]);
    SetSerial(fields[2]);
    PushError(fields[3], entry);
    return true;
}

bool ConnectedAmplifier::HasLines() const {
    return HasHistory() && !productName_.empty() && !serial_.empty();
}

size_t ConnectedAmplifier::BookBytes() const {
    // uuid,name,serial,key,count,time text and the line end
    const size_t prefix = uuid_.size() + productName_.size() + serial_.size() + 3;
    size_t bytes = 0;
    for (const auto& [key, history] : errors_)
        for (const Entry& entry : history)
            bytes += prefix + key.size() + 1 + Digits(entry.first) + 1 + kTimeTextBytes + 1;
    return bytes;
}

AmpErrorMap ConnectedAmplifier::GetErrors() const {
    AmpErrorMap out;
    for (const auto& [key, history] : errors_) {
        AmpErrorVector& entries = out[key];
        for (const Entry& entry : history) entries.emplace_back(entry.first, ErrorTimeText(entry.second));
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const ConnectedAmplifier& amplifier) {
    // The same condition as HasLines, so an unnamed amplifier contributes no lines.
    if (amplifier.productName_.empty() || amplifier.serial_.empty()) return out;
    const std::string prefix = BookField(amplifier.uuid_) + "," + BookField(amplifier.productName_) + "," +
                               BookField(amplifier.serial_) + ",";
    for (const auto& [key, history] : amplifier.errors_) {
        for (const ConnectedAmplifier::Entry& entry : history) {
            // std::endl flushes after each line, so the count, printed as an int, matches Digits.
            out << prefix << BookField(key) << "," << entry.first << "," << ErrorTimeText(entry.second)
                << std::endl;
        }
    }
    return out;
}
