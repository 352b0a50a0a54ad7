// One of the maker's power amplifiers as the error book knows it: its product
// name, its serial number and, per error key, a short history of occurrences.
//
// A ConnectedAmplifier is plain data; it takes no lock. The book that holds
// it (AmplifierErrorBook) is guarded by the control point's lock, and copies
// handed out by the book belong to their caller.
//
// One line of the book file, six fields separated by "," without quoting:
//
//   uuid,product name,serial,error key,count,time text
//
// with the time text of the entry's first occurrence, as in
// "2017-Mar-05 14:02:09". The texts come from peers: operator<< writes a ","
// in them as ";" and a line break as a blank, so every line reads back as the
// same six fields. A product name and a serial are kept at most
// kMaxProductNameBytes and kMaxSerialBytes long (longer ones cut); the book
// refuses longer UUIDs and keys before they reach an amplifier.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>

#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// A history entry as handed out: occurrence count and time text.
using ErrorInfo = std::pair<int, std::string>;
using AmpErrorVector = std::vector<ErrorInfo>;
// Error key to its entries, newest first.
using AmpErrorMap = std::map<std::string, AmpErrorVector>;

class ConnectedAmplifier;
// UPnP device UUID to amplifier.
using AmplifierMap = std::map<std::string, std::shared_ptr<ConnectedAmplifier>>;
// Amplifiers shared with a reader that never changes them: a save's.
using AmplifierSnapshot = std::vector<std::shared_ptr<const ConnectedAmplifier>>;

class ConnectedAmplifier {
public:
    // Occurrence count and the local time of the entry's first occurrence
    // (whole seconds).
    using Entry = std::pair<int, boost::posix_time::ptime>;

    // Occurrences within this many seconds of an entry's first occurrence
    // fold into that entry.
    static constexpr long kFoldSeconds = 60;
    // Entries kept per key; a new one pushes out the oldest.
    static constexpr size_t kMaxEntries = 6;
    // The longest texts of a line. Real ones are far shorter: a UUID of 36
    // characters, a product name, serial or error key of a dozen or two.
    static constexpr size_t kMaxUuidBytes = 128;
    static constexpr size_t kMaxProductNameBytes = 64;
    static constexpr size_t kMaxSerialBytes = 64;
    static constexpr size_t kMaxKeyBytes = 64;

    explicit ConnectedAmplifier(const std::string& uuid);

    // Cut to their bounds, never inside a UTF-8 character.
    void SetSerial(const std::string& serial);
    void SetProductName(const std::string& name);
    // "<product name>_<serial>" when both are known, else "".
    std::string GetDisplayName() const;

    // Records one occurrence of `key` at the current local time, or at `now`.
    void AddError(const std::string& key);
    void AddError(const std::string& key, const boost::posix_time::ptime& now);
    // Puts `entry` at the front of the key's history.
    void PushError(const std::string& key, const Entry& entry);
    // Applies one book line split into its fields: sets product name and
    // serial and pushes the entry. The count reads as atoi reads it (its
    // leading number, 0 without one), clamped to the range of int. A line
    // with fewer than six fields, or whose time field does not read,
    // changes nothing and is logged; false then.
    bool LoadError(const std::vector<std::string>& fields);

    // Every key with its entries, newest first.
    AmpErrorMap GetErrors() const;
    bool HasKey(const std::string& key) const { return errors_.count(key) != 0; }
    size_t KeyCount() const { return errors_.size(); }
    bool HasHistory() const { return !errors_.empty(); }
    // Whether operator<< writes lines: a history, a product name and a serial.
    bool HasLines() const;
    // The bytes of the lines that operator<< writes, or would once the
    // amplifier is named.
    size_t BookBytes() const;

    // Writes the amplifier's book lines: nothing while its product name or
    // serial is unknown; else one line per entry, keys in byte order,
    // newest entry first.
    friend std::ostream& operator<<(std::ostream& out, const ConnectedAmplifier& amplifier);

private:
    std::map<std::string, std::deque<Entry>> errors_;
    std::string productName_;
    std::string serial_;
    std::string uuid_;
};

// The local time now, whole seconds. A clock that cannot be read gives the
// epoch, 1970-Jan-01 00:00:00: a time the error book keeps and reads back,
// and no date of a running unit.
boost::posix_time::ptime ErrorClockNow();
// The error book's time of a reading of the local time: the epoch, as for a
// clock that cannot be read, when there is none or its year lies outside
// kFirstErrorYear..kLastErrorYear, the years that the book's time holds.
constexpr int kFirstErrorYear = 1400;
constexpr int kLastErrorYear = 9999;
boost::posix_time::ptime ErrorTime(const std::optional<std::tm>& local);
// "2017-Mar-05 14:02:09": year, English month abbreviation, day, 24-hour time.
std::string ErrorTimeText(const boost::posix_time::ptime& time);
// Reads a time text back; a date alone means midnight. False when the text is
// not in that form or names no real date and time.
bool ParseErrorTimeText(const std::string& text, boost::posix_time::ptime& time);
