// One key/value configuration file held in memory: lower-case keys, text
// values, typed lookups with caller defaults, and an atomic rewrite on Save.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/timehelper.h"

namespace Common {

class SimpleConfig {
public:
    SimpleConfig(const std::string& fileName, const std::string& tmpPrefix);
    virtual ~SimpleConfig();
    SimpleConfig(const SimpleConfig&) = delete;
    SimpleConfig& operator=(const SimpleConfig&) = delete;

    // The object's own lock; no other operation takes it. Hold it through
    // Common::ScopedLock; the arguments are the caller's place, which the
    // lock records as its holder's.
    virtual void Lock(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                      int line = __builtin_LINE());
    virtual void Unlock();
    void AssertHeld(const char* function = __builtin_FUNCTION()) const { mutex.AssertHeld(function); }

    virtual bool Load(const std::string& path, bool allowEmpty);
    // Writes the entries to `path` (empty: the loaded file) through the
    // temporary file "<tmpPrefix><path>.tmp", synced, then renamed over it:
    // a power cut leaves the old or the new file. Saves of one file in this
    // process take turns; a temporary file left by a killed save is
    // overwritten by the next. Whatever else holds the temporary name (a
    // link, a FIFO) is neither followed nor waited on but removed, with a
    // warning, and the file made anew. False, with an error line, when it
    // fails.
    virtual bool Save(const std::string& path, bool ignored);

    virtual std::string Get(const std::string& key, const std::string& defaultValue) const;
    virtual bool GetAsBool(const std::string& key, bool defaultValue) const;
    virtual int32_t GetAsInt(const std::string& key, int32_t defaultValue) const;
    virtual double GetAsDouble(const std::string& key, double defaultValue) const;

    virtual bool Set(const std::string& key, const std::string& value, bool save);
    virtual bool SetCaseSensitive(const std::string& key, const std::string& value, bool save);
    virtual bool Set(const std::string& key, bool value, bool save);
    virtual bool Set(const std::string& key, int32_t value, bool save);
    virtual bool Set(const std::string& key, double value, bool save);
    // A text literal would otherwise pick the bool form.
    bool Set(const std::string& key, const char* value, bool save) {
        return Set(key, std::string(value), save);
    }

    virtual std::string GetString(const std::string& key, const std::string& defaultValue) const;
    virtual bool SetString(const std::string& key, const std::string& value);

    virtual std::string GetFileName() const;
    virtual void SetMissingKeyLogging(bool on);
    virtual uint32_t Size() const;
    virtual std::string GetKeyAt(uint32_t index) const;
    virtual std::string GetValueAt(uint32_t index) const;
    virtual void Erase(std::string key);
    virtual bool AddToDict(const std::string& key, const std::string& value, bool log);

    virtual void RemoveLeadingAndTrailingWhiteSpace(std::string& text) const;
    virtual bool IsAComment(const std::string& text) const;
    virtual void LowerCase(std::string& text) const;

private:
    // Stores key and value unless one holds a line break, which would
    // write a second entry into the saved file.
    bool Store(const std::string& key, const std::string& value, bool save);

    // Callers that share an object bracket their use with Lock/Unlock;
    // every member below is then guarded by mutex.
    const std::string commentCharacters;
    const std::string whiteSpaceCharacters;
    std::map<std::string, std::string> entries;
    std::string fileName;
    bool missingKeyLogging;
    std::string tmpPrefix;
    amp::TimedPThreadMutex mutex;
};

}  // namespace Common
