/*
 * Keeps a configuration file of one key and value per line as entries under lowercased keys. Load
 * parses the whole text: it skips comments, trims and unquotes values and keeps the first of
 * duplicate keys. The typed getters parse the stored text and fall back to the caller's default
 * with a warning. Every setter runs through Store, which refuses what the file could not give
 * back. Save replaces the file through a synced temporary one.
 */
#include "common/simpleconfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "common/logger/log.h"
#include "common/temporaryfile.h"
#include "common/textsplit.h"
#include "common/unitpath.h"

QLOG_SOURCE("simpleconfig.cpp");

namespace Common {

namespace {

// The white space that ends a key in the file (isspace of the C locale).
bool IsKeySpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// %g keeps six significant digits and uses exponent form from seven on, so 3.14159265 becomes
// "3.14159" and 10000000 becomes "1e+07".
std::string GeneralFormat(double value) {
    char text[64];
    snprintf(text, sizeof(text), "%g", value);
    return text;
}

// A line break would write a second entry into the saved file.
bool HoldsLineBreak(const std::string& key, const std::string& value) {
    return key.find('\n') != std::string::npos || value.find('\n') != std::string::npos;
}

// A key the saved file gives back as itself: an empty one, or one with white
// space, would read back as another key, and a comment's as none.
bool IsStorableKey(const std::string& key, const std::string& commentCharacters) {
    // Only the first character is checked against the comment characters, as IsAComment does: with
    // the defaults, "#x" and "/x" are refused while "x#" is kept.
    if (key.empty() || commentCharacters.find(key[0]) != std::string::npos) return false;
    for (char c : key)
        if (IsKeySpace(c)) return false;
    return true;
}

std::string ErrnoText(int e) { return std::to_string(e) + "=\"" + strerror(e) + "\""; }

// Loops because write may take only part of the text at once. An interrupted write is retried, and
// any other failure throws, leaving the close and unlink to Save.
void WriteAll(int fd, const std::string& text, const std::string& tmpName) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            throw std::runtime_error("SimpleConfig::Save('" + tmpName +
                                     "')  Error:  Unable to write this temp file, errno " + ErrnoText(errno));
        }
        done += static_cast<size_t>(n);
    }
}

// Saves of one file in this process take turns: they share its temporary
// file, so that what a killed save left behind is simply overwritten by the
// next one and nothing piles up. The locks are shared out by name: a fixed
// number, and two saves of one name always meet on the same one.
std::mutex& SaveLockFor(const std::string& tmpName) {
    static std::mutex locks[16];
    return locks[std::hash<std::string>()(tmpName) % 16];
}

}  // namespace

// With these defaults, keys beginning with '#', '/' or '!' are comments, and a space separates key
// from value on save.
SimpleConfig::SimpleConfig(const std::string& fileName, const std::string& tmpPrefix)
    : commentCharacters("#/!"),
      whiteSpaceCharacters(" \t"),
      fileName(fileName),
      missingKeyLogging(false),
      tmpPrefix(tmpPrefix),
      mutex(5000, "SimpleConfig") {}

SimpleConfig::~SimpleConfig() = default;

// ScopedLock picks this form and passes the place of the line that made the guard, which reaches
// LockFor beside this function's own.
void SimpleConfig::Lock(const char* file, const char* function, int line) {
    mutex.LockFor({file, function, line}, __FILE__, "Lock", __LINE__);
}

void SimpleConfig::Unlock() { mutex.Unlock(__FILE__, "Unlock", __LINE__); }

// An empty path reloads the current file name; any other path replaces it for later loads and
// saves. Entries are cleared first, so a file that cannot be opened leaves none.
bool SimpleConfig::Load(const std::string& path, bool allowEmpty) {
    if (!path.empty()) fileName = path;
    entries.clear();
    try {
        std::ifstream file(UnitPath(fileName), std::ios::in | std::ios::binary);
        if (!file.is_open()) {
            QLOG_ERROR << "SimpleConfig::Load('" << fileName
                       << "')  Error:  Unable to find or open that file.";
            return false;
        }
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        size_t pos = 0;
        for (;;) {
            while (pos < text.size() && IsKeySpace(text[pos])) ++pos;
            size_t keyEnd = pos;
            while (keyEnd < text.size() && !IsKeySpace(text[keyEnd])) ++keyEnd;
            std::string key = text.substr(pos, keyEnd - pos);
            if (key.empty()) break;
            LowerCase(key);
            // The value is the rest of the line: "Speed 12" gives "speed" and "12". A key alone on
            // its line gets an empty value, because the key ends at the line break.
            size_t lineEnd = text.find('\n', keyEnd);
            if (lineEnd == std::string::npos) lineEnd = text.size();
            std::string value = text.substr(keyEnd, lineEnd - keyEnd);
            pos = lineEnd < text.size() ? lineEnd + 1 : lineEnd;
            RemoveLeadingAndTrailingWhiteSpace(value);
            // Tested after the line was consumed, so the whole line is skipped. The key holds no
            // white space, so its first character decides.
            if (IsAComment(key)) continue;
            if (value.empty() && !allowEmpty) {
                QLOG_ERROR << "SimpleConfig::Load('" << fileName << "')  Error:  Key='" << key
                           << "' has no Value, and this was not allowed!";
                continue;
            }
            // False keeps loaded entries out of the log. A duplicate key is refused there, so the
            // file's first value for it stays.
            AddToDict(key, value, false);
        }
        return true;
    } catch (...) {
        QLOG_ERROR << "SimpleConfig::Load('" << fileName
                   << "')  Exception Error:  Failed to complete the load operation due to exception error.";
        return false;
    }
}

// The bool is unused. An empty path saves to the current name without changing it. The temporary
// name puts tmpPrefix before the target and ".tmp" after: with no prefix, "a.cfg" is written as
// "a.cfg.tmp" and then renamed.
bool SimpleConfig::Save(const std::string& path, bool) {
    const std::string target = path.empty() ? fileName : path;
    const std::string tmpName = tmpPrefix + target + ".tmp";
    try {
        std::lock_guard<std::mutex> turn(SaveLockFor(tmpName));
        const std::string tmpPath = UnitPath(tmpName);
        int fd = OpenFixedTemporary(tmpPath, tmpName);
        if (fd < 0) {
            throw std::runtime_error("SimpleConfig::Save('" + tmpName +
                                     "')  Error:  Unable to create/open this temp file.");
        }
        // Each line is the key, the first white-space character, the value and '\n', which is the
        // form Load reads back.
        std::string text;
        for (const auto& entry : entries) {
            text += entry.first;
            text += whiteSpaceCharacters[0];
            text += entry.second;
            text += '\n';
        }
        // A power cut must leave the old or the new file, never a partial
        // one: the data reaches the disk before the rename replaces the file.
        try {
            WriteAll(fd, text, tmpName);
            if (fsync(fd) != 0) {
                throw std::runtime_error("SimpleConfig::Save('" + tmpName +
                                         "')  Error:  Unable to sync this temp file, errno " +
                                         ErrnoText(errno));
            }
        } catch (...) {
            // The temporary file is removed before the error goes on, so no partial file remains.
            close(fd);
            unlink(tmpPath.c_str());
            throw;
        }
        // A failed close can still mean lost data, so it abandons the save too; errno is kept
        // before unlink can change it.
        if (close(fd) != 0) {
            int e = errno;
            unlink(tmpPath.c_str());
            throw std::runtime_error("SimpleConfig::Save('" + tmpName +
                                     "')  Error:  Unable to close this temp file, errno " + ErrnoText(e));
        }
        const std::string targetPath = UnitPath(target);
        // On failure the temporary file is removed and false is returned without an exception; the
        // target is left untouched.
        if (rename(tmpPath.c_str(), targetPath.c_str()) != 0) {
            int e = errno;
            unlink(tmpPath.c_str());
            QLOG_ERROR << "SimpleConfig::Save() failed when trying to rename(\"" << tmpName << "\",\""
                       << target << "\"), errno " << ErrnoText(e);
            return false;
        }
        SyncFolderOf(targetPath);
        return true;
    } catch (const std::exception& e) {
        QLOG_ERROR << "SimpleConfig::Save('" << tmpName << "')  STD Exception Error:  \"" << e.what() << "\"";
    } catch (...) {
        QLOG_ERROR << "SimpleConfig::Save('" << tmpName
                   << "')  Unknown Exception Error:  Failed to complete the save operation due to unknown "
                      "exception.";
    }
    return false;
}

// A stored empty value counts as missing and returns the default, with a warning only when the
// default is not empty. A missing key warns only when missingKeyLogging is on.
std::string SimpleConfig::Get(const std::string& key, const std::string& defaultValue) const {
    std::string lowerKey = key;
    LowerCase(lowerKey);
    auto it = entries.find(lowerKey);
    if (it != entries.end()) {
        if (!it->second.empty()) return it->second;
        if (!defaultValue.empty()) {
            QLOG_WARN << "The config file \"" << fileName
                      << "\" has an invalid (empty string) value of \"\" for key \"" << lowerKey
                      << "\".  The default value of \"" << defaultValue << "\" is being used instead.";
        }
        return defaultValue;
    }
    if (missingKeyLogging) {
        QLOG_WARN << "The config file \"" << fileName << "\" has no entry for the key \"" << lowerKey
                  << "\".  The default value of \"" << defaultValue << "\" is being used instead.";
    }
    return defaultValue;
}

// The default goes through Get as "1" or "0" and is parsed like stored text. Matching is
// case-blind, and text such as "maybe" warns and returns the default.
bool SimpleConfig::GetAsBool(const std::string& key, bool defaultValue) const {
    const std::string defaultText = defaultValue ? "1" : "0";
    std::string text = Get(key, defaultText);
    LowerCase(text);
    if (text == "true" || text == "yes" || text == "on" || text == "1") return true;
    if (text == "false" || text == "no" || text == "off" || text == "0") return false;
    QLOG_WARN << "The config file \"" << fileName << "\" has an invalid value of \"" << text
              << "\" for key \"" << key << "\" for the type: bool.  The default value of \"" << defaultText
              << "\" is being used instead.  Try using yes/no, true/false, or 0/1 for boolean values.";
    return defaultValue;
}

// strtoll reads leading digits and stops, so "12abc" gives 12. A zero result is accepted only when
// the trimmed text is exactly "0", so "abc", "-0" and "0x10" fall back to the default.
int32_t SimpleConfig::GetAsInt(const std::string& key, int32_t defaultValue) const {
    std::string text = Get(key, std::to_string(defaultValue));
    LowerCase(text);
    if (text == "true") return 1;
    if (text == "false") return 0;
    if (text.empty()) return defaultValue;
    errno = 0;
    long long number = strtoll(text.c_str(), nullptr, 10);
    // Out of the 32-bit range counts as unreadable rather than wrapping.
    bool inRange = errno != ERANGE && number >= INT32_MIN && number <= INT32_MAX;
    RemoveLeadingAndTrailingWhiteSpace(text);
    if (inRange && (number != 0 || text == "0")) return static_cast<int32_t>(number);
    QLOG_WARN << "The config file \"" << fileName << "\" has an invalid value of \"" << text
              << "\" for key \"" << key << "\" for the type: int.  The default value of \"" << defaultValue
              << "\" is being used instead.";
    return defaultValue;
}

// strtod reads the longest numeric prefix, so "2.5V" gives 2.5. Zero is accepted only for "0" or
// "0.0", so "0.00" or "-0" returns the default.
double SimpleConfig::GetAsDouble(const std::string& key, double defaultValue) const {
    const std::string defaultText = GeneralFormat(defaultValue);
    std::string text = Get(key, defaultText);
    if (text.empty()) return defaultValue;
    RemoveLeadingAndTrailingWhiteSpace(text);
    double number = strtod(text.c_str(), nullptr);
    if (number != 0 || text == "0" || text == "0.0") return number;
    QLOG_WARN << "The config file \"" << fileName << "\" has an invalid value of \"" << text
              << "\" for key \"" << key << "\" for the type: double.  The default value of \"" << defaultText
              << "\" is being used instead.";
    return defaultValue;
}

// Lowercases the value, so "Auto" is stored as "auto", while SetCaseSensitive keeps the case.
// Store lowercases the key for both.
bool SimpleConfig::Set(const std::string& key, const std::string& value, bool save) {
    std::string lowerValue = value;
    LowerCase(lowerValue);
    return Store(key, lowerValue, save);
}

bool SimpleConfig::SetCaseSensitive(const std::string& key, const std::string& value, bool save) {
    return Store(key, value, save);
}

bool SimpleConfig::Set(const std::string& key, bool value, bool save) {
    return Set(key, std::string(value ? "true" : "false"), save);
}

bool SimpleConfig::Set(const std::string& key, int32_t value, bool save) {
    return Set(key, std::to_string(value), save);
}

// Only six significant digits survive: 0.1234567 is stored as "0.123457".
bool SimpleConfig::Set(const std::string& key, double value, bool save) {
    return Set(key, GeneralFormat(value), save);
}

// Both checks run before entries are touched, so a refused pair changes nothing. An existing key
// is overwritten without a log line, and a new one is logged by AddToDict. With save set, a failed
// write returns false although the value is kept in memory.
bool SimpleConfig::Store(const std::string& key, const std::string& value, bool save) {
    std::string lowerKey = key;
    LowerCase(lowerKey);
    if (!IsStorableKey(lowerKey, commentCharacters)) {
        QLOG_ERROR << "SimpleConfig::Set('" << fileName << "')  Error:  Key='" << Common::OneLine(lowerKey)
                   << "' is empty, holds white space or begins with a comment character; not stored.";
        return false;
    }
    if (HoldsLineBreak(lowerKey, value)) {
        QLOG_ERROR << "SimpleConfig::Set('" << fileName << "')  Error:  Key='" << lowerKey
                   << "' or its value holds a line break, which the file cannot hold; not stored.";
        return false;
    }
    bool stored;
    auto it = entries.find(lowerKey);
    if (it != entries.end()) {
        it->second = value;
        stored = true;
    } else {
        stored = AddToDict(lowerKey, value, true);
    }
    if (stored && save) return Save("", false);
    return stored;
}

std::string SimpleConfig::GetString(const std::string& key, const std::string& defaultValue) const {
    return Get(key, defaultValue);
}

// Goes through Set, so the value is lowercased and the file is not written.
bool SimpleConfig::SetString(const std::string& key, const std::string& value) {
    return Set(key, value, false);
}

std::string SimpleConfig::GetFileName() const { return fileName; }

void SimpleConfig::SetMissingKeyLogging(bool on) { missingKeyLogging = on; }

uint32_t SimpleConfig::Size() const { return static_cast<uint32_t>(entries.size()); }

// std::next walks from the first entry on every call, so reading every entry by index costs time
// that grows with the square of the count.
std::string SimpleConfig::GetKeyAt(uint32_t index) const {
    if (index >= entries.size()) return "INVALID_INDEX";
    return std::next(entries.begin(), index)->first;
}

std::string SimpleConfig::GetValueAt(uint32_t index) const {
    if (index >= entries.size()) return "INVALID_INDEX";
    return std::next(entries.begin(), index)->second;
}

// The key is not lowercased here, so it must be given in its stored lowercase form. The file is
// saved even when nothing was erased, and Save's result is dropped.
void SimpleConfig::Erase(std::string key) {
    entries.erase(key);
    Save("", false);
}

// Repeats Store's checks so that entries read by Load meet them too. A duplicate keeps the
// existing value; its message names Load because Store never passes an existing key.
bool SimpleConfig::AddToDict(const std::string& key, const std::string& value, bool log) {
    if (!IsStorableKey(key, commentCharacters)) {
        QLOG_ERROR << "SimpleConfig::AddToDict('" << fileName << "')  Error:  Key='" << Common::OneLine(key)
                   << "' is empty, holds white space or begins with a comment character; not stored.";
        return false;
    }
    if (HoldsLineBreak(key, value)) {
        QLOG_ERROR << "SimpleConfig::AddToDict('" << fileName << "')  Error:  Key='" << key
                   << "' or its value holds a line break, which the file cannot hold; not stored.";
        return false;
    }
    if (entries.count(key) != 0) {
        QLOG_ERROR << "SimpleConfig::Load('" << fileName << "')  Error:  Duplicatre entry with Key='" << key
                   << "'";
        return false;
    }
    entries.emplace(key, value);
    if (log) {
        qx::logger::Logger::getLogger()->getStream(qlogSourceFile, __func__, __LINE__)
            << "SimpleConfig('" << fileName << "')  " << key << "='" << value << "'";
    }
    return true;
}

// Strips spaces and tabs at both ends, then at most one '"' at each end, each end on its own. A
// value written with spaces around "12 " becomes 12 followed by one space, and "abc with no
// closing quote becomes abc.
void SimpleConfig::RemoveLeadingAndTrailingWhiteSpace(std::string& text) const {
    if (text.empty()) return;
    std::string::size_type first = text.find_first_not_of(whiteSpaceCharacters);
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    text.erase(0, first);
    if (text[0] == '"') text.erase(0, 1);
    std::string::size_type last = text.find_last_not_of(whiteSpaceCharacters);
    if (last != std::string::npos) text.erase(last + 1);
    if (!text.empty() && text.back() == '"') text.pop_back();
}

// Only the first character after spaces and tabs counts; text made only of them is not a comment.
bool SimpleConfig::IsAComment(const std::string& text) const {
    std::string::size_type first = text.find_first_not_of(whiteSpaceCharacters);
    if (first == std::string::npos) return false;
    return commentCharacters.find(text[first]) != std::string::npos;
}

// Changes ASCII letters only, whatever the locale; other bytes, UTF-8 included, pass unchanged.
void SimpleConfig::LowerCase(std::string& text) const {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

}  // namespace Common
