// Configuration files: format, lookups with defaults and reports, setters,
// Save through a synced temporary file, Erase.
#include "common/simpleconfig.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"
#include "tests/support/unitlayout.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// The names in a folder, sorted: what a save leaves behind.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

Entries Dump(const Common::SimpleConfig& c) {
    Entries out;
    // Walks the table by index; the expected lists in these tests come back sorted by key.
    for (uint32_t i = 0; i < c.Size(); ++i) out.emplace_back(c.GetKeyAt(i), c.GetValueAt(i));
    return out;
}

// These cases name the build machine's own paths, which a unit root would
// prefix; nothing here opens a device.
class SimpleConfigTest : public ::testing::Test {
protected:
    // Declared first, so AMP_ROOT is cleared before any path below is used.
    qtest::ScopedEnv noRoot{"AMP_ROOT", nullptr};
    qtest::TempDir dir;
    std::string Path(const std::string& name) { return dir / name; }
    std::string Write(const std::string& name, const std::string& text) {
        qtest::WriteFile(Path(name), text);
        return Path(name);
    }
};

TEST_F(SimpleConfigTest, LoadReadsTheFormat) {
    const std::string path = Write("config",
                                   "# comment line\n"
                                   "\n"
                                   "   Indented   value with  blanks  \n"
                                   "\t/slash comment\n"
                                   "!bang comment\n"
                                   "balance 5 # five\n"
                                   "eq=5\n"
                                   "Dup 10\n"
                                   "dup 20\n"
                                   "alone\n"
                                   "q1 \"  a b  \"\n"
                                   "q2 \"abc\n"
                                   "q3 abc\"\n"
                                   "q4 \"\n"
                                   "q5 \"\"\n"
                                   "q6 \"x\"y\n"
                                   "q7 \"   \n"
                                   "last no line feed");
    // The name given here is replaced by the path given to Load, as the GetFileName check at the
    // end shows.
    Common::SimpleConfig c("config.txt", "");
    qtest::LogCapture log;
    ASSERT_TRUE(c.Load(path, true));
    // Keys are lower-cased and split off at the first blank; "=" is not a separator; "#" after a
    // value is kept as text; a duplicate keeps the first value; a quote at either end is dropped
    // even without its partner, and blanks inside quotes survive (q1, q7).
    EXPECT_EQ(Dump(c), (Entries{{"alone", ""},
                                {"balance", "5 # five"},
                                {"dup", "10"},
                                {"eq=5", ""},
                                {"indented", "value with  blanks"},
                                {"last", "no line feed"},
                                {"q1", "  a b  "},
                                {"q2", "abc"},
                                {"q3", "abc"},
                                {"q4", ""},
                                {"q5", ""},
                                {"q6", "x\"y"},
                                {"q7", "   "}}));
    EXPECT_TRUE(log.Contains("SimpleConfig::Load('" + path + "')  Error:  Duplicatre entry with Key='dup'"));
    EXPECT_EQ(c.GetFileName(), path);
}

TEST_F(SimpleConfigTest, LoadRefusesEmptyValuesWhenAskedAndKeepsCarriageReturns) {
    const std::string path = Write("config", "alone\nkey value\nquoted \"\"\n");
    Common::SimpleConfig c(path, "");
    qtest::LogCapture log;
    // Load("") reloads from the remembered path; with empty values refused, both the bare key and
    // the quoted empty value are dropped and logged.
    ASSERT_TRUE(c.Load("", false));
    EXPECT_EQ(Dump(c), (Entries{{"key", "value"}}));
    EXPECT_TRUE(log.Contains("SimpleConfig::Load('" + path +
                             "')  Error:  Key='alone' has no Value, and this was not allowed!"));
    EXPECT_TRUE(log.Contains("Key='quoted' has no Value"));

    Write("config", "Key value\r\nalone\r\n");
    ASSERT_TRUE(c.Load("", false));
    // The carriage return stays in the value, so "alone\r" becomes key "alone" with the non-empty
    // value "\r" and passes the check for empty values.
    EXPECT_EQ(Dump(c), (Entries{{"alone", "\r"}, {"key", "value\r"}}));
}

TEST_F(SimpleConfigTest, LoadOfAMissingFileEmptiesTheTableAndKeepsThePath) {
    Common::SimpleConfig c("config.txt", "");
    ASSERT_TRUE(c.Load(Write("config", "a 1\n"), true));
    qtest::LogCapture log;
    const std::string missing = Path("nowhere");
    // A failed load still empties the table and remembers the new path, so a later Save("") would
    // write to that path.
    EXPECT_FALSE(c.Load(missing, true));
    EXPECT_EQ(c.Size(), 0u);
    EXPECT_EQ(c.GetFileName(), missing);
    EXPECT_TRUE(
        log.Contains("SimpleConfig::Load('" + missing + "')  Error:  Unable to find or open that file."));
}

TEST_F(SimpleConfigTest, UnitPathsAreOpenedUnderTheRootAndNamedAsTheUnitNamesThem) {
    qtest::ScopedEnv root("AMP_ROOT", dir.path().c_str());
    qtest::UnitLayout unit(dir.path());
    Write("writeable/config", "Volume -200\n");
    Common::SimpleConfig c("config.txt", "");
    // Opened under AMP_ROOT, while the remembered and logged name stays the path as the unit names
    // it.
    ASSERT_TRUE(c.Load("/writeable/config", true));
    EXPECT_EQ(c.GetAsInt("volume", 0), -200);
    EXPECT_EQ(c.GetFileName(), "/writeable/config");

    qtest::LogCapture log;
    ASSERT_TRUE(c.Set("mute", true, true));
    // The save rewrites the whole table in key order, the bool becomes "true", and no temporary
    // file is left beside it.
    EXPECT_EQ(qtest::ReadFile(Path("writeable/config")), "mute true\nvolume -200\n");
    EXPECT_EQ(Names(Path("writeable")), std::vector<std::string>{"config"});
    EXPECT_TRUE(log.Contains("SimpleConfig('/writeable/config')  mute='true'"));
}

TEST_F(SimpleConfigTest, GetReportsMissingAndEmptyValues) {
    Common::SimpleConfig c("config.txt", "");
    ASSERT_TRUE(c.Load(Write("config", "Name Quellon\nempty\n"), true));
    const std::string file = Path("config");
    {
        qtest::LogCapture log;
        // The key lookup ignores case: "NAME" finds "name", whose value keeps the case it had in
        // the file.
        EXPECT_EQ(c.Get("NAME", "x"), "Quellon");
        EXPECT_EQ(c.Get("missing", "dflt"), "dflt");  // missing-key logging is off
        EXPECT_EQ(c.Get("empty", ""), "");            // empty default: silent
        EXPECT_EQ(log.Text(), "");
    }
    qtest::LogCapture log;
    // A non-empty default makes an empty stored value count as invalid, and this is logged with
    // the lower-cased key.
    EXPECT_EQ(c.GetString("EMPTY", "dflt"), "dflt");
    EXPECT_TRUE(log.Contains("The config file \"" + file +
                             "\" has an invalid (empty string) value of \"\" for key \"empty\".  The "
                             "default value of \"dflt\" is being used instead."));
    c.SetMissingKeyLogging(true);
    EXPECT_EQ(c.Get("Missing", "dflt"), "dflt");
    EXPECT_TRUE(log.Contains("The config file \"" + file +
                             "\" has no entry for the key \"missing\".  The default value of \"dflt\" "
                             "is being used instead."));
}

struct TypedCase {
    std::string text;  // stored value
    std::string want;  // expected result as text, or "default"
};

TEST_F(SimpleConfigTest, GetAsBoolAcceptsItsWordsAndReportsTheRest) {
    const std::vector<TypedCase> cases = {{"TRUE", "1"},    {"Yes", "1"},          {"on", "1"},  {"1", "1"},
                                          {"FALSE", "0"},   {"No", "0"},           {"off", "0"}, {"0", "0"},
                                          {"2", "default"}, {"enabled", "default"}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        // Each case writes a fresh file and loads it through the path given to the constructor.
        Common::SimpleConfig c(Write("config", "flag " + tc.text + "\n"), "");
        ASSERT_TRUE(c.Load("", true));
        qtest::LogCapture log;
        // Both defaults are tried, so a result that merely matched one default would fail for the
        // other.
        for (bool dflt : {true, false}) {
            bool got = c.GetAsBool("Flag", dflt);
            if (tc.want == "default")
                EXPECT_EQ(got, dflt);
            else
                EXPECT_EQ(got, tc.want == "1");
        }
        if (tc.want == "default") {
            std::string lower = tc.text;
            for (char& ch : lower) ch = static_cast<char>(tolower(ch));
            // The logged value is lower-cased; the message checked belongs to the second call,
            // whose default false prints as "0".
            EXPECT_TRUE(log.Contains("has an invalid value of \"" + lower +
                                     "\" for key \"Flag\" for the type: bool.  The default value of "
                                     "\"0\" is being used instead.  Try using yes/no, true/false, or "
                                     "0/1 for boolean values."));
        } else {
            EXPECT_EQ(log.Text(), "");
        }
    }
}

TEST_F(SimpleConfigTest, GetAsIntReadsLeadingNumbersAndReportsTheRest) {
    // Only a leading number is read ("12abc" gives 12) and the bool words count as 1 or 0, but
    // "00", "-0", hex, fractions and values beyond int32 give the default.
    const std::vector<TypedCase> cases = {
        {"12abc", "12"},   {"TRUE", "1"},       {"false", "0"},     {"-3", "-3"},
        {"0", "0"},        {"\"  7 \"", "7"},   {"abc", "default"}, {"00", "default"},
        {"-0", "default"}, {"0x10", "default"}, {"0.5", "default"}, {"99999999999", "default"}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        Common::SimpleConfig c(Write("config", "Count " + tc.text + "\n"), "");
        ASSERT_TRUE(c.Load("", true));
        qtest::LogCapture log;
        int32_t got = c.GetAsInt("COUNT", 42);
        if (tc.want == "default") {
            EXPECT_EQ(got, 42);
            EXPECT_TRUE(
                log.Contains("\" for key \"COUNT\" for the type: int.  The default value of "
                             "\"42\" is being used instead."));
        } else {
            EXPECT_EQ(got, std::stoi(tc.want));
            EXPECT_EQ(log.Text(), "");
        }
    }
    Common::SimpleConfig c(Write("config", "x 0X10\n"), "");
    ASSERT_TRUE(c.Load("", true));
    qtest::LogCapture log;
    EXPECT_EQ(c.GetAsInt("x", 5), 5);
    EXPECT_TRUE(log.Contains("has an invalid value of \"0x10\" for key \"x\""));  // lower-cased
}

TEST_F(SimpleConfigTest, GetAsDoubleReadsNumbersAndReportsTheRest) {
    // "0.0" is accepted while "0.00" is refused; unlike the bool message, this one shows the value
    // as stored ("ABC" is not lower-cased).
    const std::vector<TypedCase> cases = {{"1e3", "1000"},    {"-2.5", "-2.5"},  {"0", "0"},
                                          {"0.0", "0"},       {"1.5x", "1.5"},   {"0.00", "default"},
                                          {"abc", "default"}, {"ABC", "default"}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        Common::SimpleConfig c(Write("config", "level " + tc.text + "\n"), "");
        ASSERT_TRUE(c.Load("", true));
        qtest::LogCapture log;
        double got = c.GetAsDouble("Level", 0.25);
        if (tc.want == "default") {
            EXPECT_EQ(got, 0.25);
            EXPECT_TRUE(log.Contains("has an invalid value of \"" + tc.text +
                                     "\" for key \"Level\" for the type: double.  The default value of "
                                     "\"0.25\" is being used instead."));
        } else {
            EXPECT_EQ(got, std::stod(tc.want));
            EXPECT_EQ(log.Text(), "");
        }
    }
}

TEST_F(SimpleConfigTest, TypedGettersOfMissingOrEmptyKeysGiveTheDefaultAsItsTextReadsBack) {
    Common::SimpleConfig c(Write("config", "empty\n"), "");
    ASSERT_TRUE(c.Load("", true));
    c.SetMissingKeyLogging(true);
    qtest::LogCapture log;
    // The default is formatted with six significant digits, "0.123457", and that text read back is
    // what is returned.
    EXPECT_DOUBLE_EQ(c.GetAsDouble("missing", 0.123456789), 0.123457);
    EXPECT_TRUE(
        log.Contains("has no entry for the key \"missing\".  The default value of "
                     "\"0.123457\" is being used instead."));
    EXPECT_EQ(c.GetAsInt("missing", -7), -7);
    // A bool default of true is reported as "1".
    EXPECT_TRUE(c.GetAsBool("missing", true));
    EXPECT_TRUE(log.Contains("The default value of \"1\" is being used instead."));
    EXPECT_EQ(c.GetAsInt("empty", 9), 9);
    EXPECT_TRUE(
        log.Contains("has an invalid (empty string) value of \"\" for key \"empty\".  The "
                     "default value of \"9\" is being used instead."));
    // Missing and empty keys use their own messages; only a value that fails to parse mentions the
    // type.
    EXPECT_EQ(log.Text().find("for the type:"), std::string::npos);
}

TEST_F(SimpleConfigTest, SettersStoreTextAndSaveWritesEntriesInByteOrder) {
    const std::string path = Path("config");
    Common::SimpleConfig c(path, "");
    qtest::LogCapture log;
    // Set with a string lower-cases both key and value and, with the last argument true, saves at
    // once.
    EXPECT_TRUE(c.Set("Name", std::string("Hello World"), true));
    EXPECT_EQ(qtest::ReadFile(path), "name hello world\n");
    EXPECT_TRUE(log.Contains("SimpleConfig('" + path + "')  name='hello world'"));
    // The key still matches "name" whatever its case, but the value is stored exactly as given.
    EXPECT_TRUE(c.SetCaseSensitive("NAME", "Hello World", true));
    EXPECT_EQ(qtest::ReadFile(path), "name Hello World\n");

    // With the last argument false, nothing reaches the file until Save.
    EXPECT_TRUE(c.Set("big", 1234567.0, false));
    EXPECT_TRUE(c.Set("half", 0.5, false));
    EXPECT_TRUE(c.Set("hundred", 100.0, false));
    EXPECT_TRUE(c.Set("neg", int32_t(-3), false));
    EXPECT_TRUE(c.Set("off", false, false));
    EXPECT_TRUE(c.SetString("polarity_aux", "1"));
    EXPECT_TRUE(c.Set("greeting", "Hi There", false));  // a literal is text, not a bool
    for (const char* k : {"polarity", "max_volume", "master_volume", "current_input", "current_aux"})
        EXPECT_TRUE(c.Set(k, std::string("x"), false));
    EXPECT_EQ(qtest::ReadFile(path), "name Hello World\n");  // nothing saved yet
    // The double is stored as text with six significant digits, so 1234567 reads back as 1234570.
    EXPECT_DOUBLE_EQ(c.GetAsDouble("big", 0), 1234570.0);
    ASSERT_TRUE(c.Save("", true));
    // The entries come out in byte order of their keys, so "polarity" comes before "polarity_aux".
    EXPECT_EQ(qtest::ReadFile(path),
              "big 1.23457e+06\ncurrent_aux x\ncurrent_input x\ngreeting hi there\nhalf 0.5\nhundred 100\n"
              "master_volume x\nmax_volume x\nname Hello World\nneg -3\noff false\n"
              "polarity x\npolarity_aux 1\n");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"config"});

    // Another path leaves the remembered file name alone.
    const std::string other = Path("other");
    // Saving to another path writes the same content but keeps the remembered name.
    ASSERT_TRUE(c.Save(other, false));
    EXPECT_EQ(qtest::ReadFile(other), qtest::ReadFile(path));
    EXPECT_EQ(c.GetFileName(), path);
}

TEST_F(SimpleConfigTest, GetKeyAtAndGetValueAtOutsideTheTable) {
    Common::SimpleConfig c(Path("config"), "");
    // An index past the end yields the text "INVALID_INDEX" rather than failing.
    EXPECT_EQ(c.GetKeyAt(0), "INVALID_INDEX");
    c.SetString("a", "1");
    EXPECT_EQ(c.GetKeyAt(0), "a");
    EXPECT_EQ(c.GetKeyAt(1), "INVALID_INDEX");
    EXPECT_EQ(c.GetValueAt(1), "INVALID_INDEX");
}

TEST_F(SimpleConfigTest, AddToDictKeepsTheFirstValue) {
    Common::SimpleConfig c(Path("config"), "");
    qtest::LogCapture log;
    EXPECT_TRUE(c.AddToDict("Key", "One", false));
    // The second add fails; the log names the key but not the rejected value.
    EXPECT_FALSE(c.AddToDict("Key", "two", true));
    EXPECT_EQ(Dump(c), (Entries{{"Key", "One"}}));  // byte for byte, no lower-casing
    EXPECT_TRUE(log.Contains("Duplicatre entry with Key='Key'"));
    EXPECT_EQ(log.Text().find("Key='two'"), std::string::npos);
}

TEST_F(SimpleConfigTest, EraseMatchesTheKeyExactlyAndAlwaysRewritesTheFile) {
    const std::string path = Write("config", "# kept only in memory\nbalance 5\nmute 1\n");
    Common::SimpleConfig c(path, "");
    ASSERT_TRUE(c.Load("", true));
    // "Balance" matches no key, yet the file is still rewritten from the table, which drops the
    // comment line.
    c.Erase("Balance");
    EXPECT_EQ(qtest::ReadFile(path), "balance 5\nmute 1\n");
    c.Erase("balance");
    EXPECT_EQ(qtest::ReadFile(path), "mute 1\n");
    EXPECT_EQ(Dump(c), (Entries{{"mute", "1"}}));
}

TEST_F(SimpleConfigTest, LineBreaksAreRefusedSoNoSecondEntryReachesTheFile) {
    const std::string path = Write("config", "volume -200\n");
    Common::SimpleConfig c(path, "");
    ASSERT_TRUE(c.Load("", true));
    qtest::LogCapture log;
    // Every setter refuses a value or key holding a line feed, which would otherwise save as a
    // second line and so read back as another key.
    EXPECT_FALSE(c.Set("name", std::string("x\nmax_volume 0"), true));
    EXPECT_FALSE(c.SetCaseSensitive("volume", "-100\nmax_volume 0", true));
    EXPECT_FALSE(c.SetString("evil\nmax_volume", "0"));
    EXPECT_FALSE(c.AddToDict("name", "x\nmax_volume 0", false));
    EXPECT_TRUE(log.Contains("SimpleConfig::Set('" + path +
                             "')  Error:  Key='name' or its value holds a line break"));
    EXPECT_TRUE(log.Contains("SimpleConfig::AddToDict('" + path + "')  Error:  Key='name'"));
    EXPECT_EQ(Dump(c), (Entries{{"volume", "-200"}}));
    // Saving and reloading confirms that no refused text reached the file.
    ASSERT_TRUE(c.Save("", false));
    Common::SimpleConfig reread(path, "");
    ASSERT_TRUE(reread.Load("", true));
    EXPECT_EQ(Dump(reread), (Entries{{"volume", "-200"}}));
}

// A key that is empty, holds white space or begins with a comment character
// would read back as another key, or not at all, after a save and a load.
TEST_F(SimpleConfigTest, KeysTheFileCannotReadBackAreRefused) {
    const std::string path = Write("config", "max_volume -100\n");
    Common::SimpleConfig c(path, "");
    ASSERT_TRUE(c.Load("", true));
    qtest::LogCapture log;
    // The list covers an empty key, each white-space character, and each comment character at the
    // start.
    for (const std::string key :
         {"", " ", "max_volume 0", "a\tb", "a\rb", "a\vb", "a\fb", "#x", "/x", "!x"}) {
        SCOPED_TRACE("key '" + key + "'");
        // Every setter refuses the same keys, including the numeric Set and AddToDict.
        EXPECT_FALSE(c.Set(key, std::string("max_volume 100"), true));
        EXPECT_FALSE(c.SetCaseSensitive(key, "1", true));
        EXPECT_FALSE(c.SetString(key, "1"));
        EXPECT_FALSE(c.Set(key, int32_t(1), true));
        EXPECT_FALSE(c.AddToDict(key, "1", false));
    }
    EXPECT_TRUE(
        log.Contains("SimpleConfig::Set('" + path +
                     "')  Error:  Key='' is empty, holds white space or begins with a comment character"));
    EXPECT_TRUE(log.Contains("SimpleConfig::AddToDict('" + path + "')  Error:  Key='max_volume 0' is empty"));
    EXPECT_TRUE(log.Contains("Key='a\\rb' is empty"));  // escaped: the line stays one line
    EXPECT_EQ(Dump(c), (Entries{{"max_volume", "-100"}}));
    ASSERT_TRUE(c.Save("", false));
    Common::SimpleConfig reread(path, "");
    ASSERT_TRUE(reread.Load("", true));
    EXPECT_EQ(Dump(reread), (Entries{{"max_volume", "-100"}}));
}

TEST_F(SimpleConfigTest, SaveFailuresLeaveTheTargetAndReportFalse) {
    const std::string path = Write("config", "old 1\n");
    Common::SimpleConfig c(path, "");
    ASSERT_TRUE(c.Load("", true));
    c.SetString("new", "2");

    // The temporary file cannot be created: the prefix names a missing folder.
    Common::SimpleConfig prefixed(path, Path("missing/"));
    prefixed.SetString("x", "1");
    {
        qtest::LogCapture log;
        const std::string tmp = Path("missing/") + path + ".tmp";
        EXPECT_FALSE(prefixed.Save("", false));
        EXPECT_TRUE(log.Contains("SimpleConfig::Save('" + tmp +
                                 "')  STD Exception Error:  \"SimpleConfig::Save('" + tmp +
                                 "')  Error:  Unable to create/open this temp file.\""));
        // Set returns false because its save failed, but the new value stays in the table, as the
        // next Get shows.
        EXPECT_FALSE(prefixed.Set("y", std::string("2"), true));  // the change stays in memory
        EXPECT_EQ(prefixed.Get("y", ""), "2");
    }
    EXPECT_EQ(qtest::ReadFile(path), "old 1\n");

    // The rename fails: the target is a folder. The save's temporary file goes.
    const std::string folder = Path("folder");
    qtest::MakeDirs(folder + "/inside");
    {
        qtest::LogCapture log;
        // The temporary file is written, but renaming it onto a folder fails with EISDIR; the
        // Names check then shows that the temporary file was removed.
        EXPECT_FALSE(c.Save(folder, false));
        EXPECT_TRUE(log.Contains("SimpleConfig::Save() failed when trying to rename(\"" + folder +
                                 ".tmp\",\"" + folder + "\"), errno 21=\"Is a directory\""));
        EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"config", "folder"}));
    }

    // Erase runs the failing Save and still drops the entry.
    prefixed.Erase("x");
    EXPECT_EQ(prefixed.Get("x", "gone"), "gone");
}

// The temporary file's name is fixed, so anything may be planted there: a
// link is not followed (its target stays as it was), a FIFO is not waited
// on, a folder does not stop every later save, and a second name of another
// file is not written through; each is replaced by the plain file.
TEST_F(SimpleConfigTest, SaveReplacesWhateverIsPlantedAtTheTemporaryName) {
    qtest::UnitLayout unit(dir.path());
    const std::string victim = Write("writeable/victim", "precious\n");
    const std::string nowhere = Path("writeable/nowhere");
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;
    } cases[] = {
        {"link", [&](const std::string& at) { ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0); }},
        {"dangling link", [&](const std::string& at) { ASSERT_EQ(symlink(nowhere.c_str(), at.c_str()), 0); }},
        {"FIFO", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
        {"hard link", [&](const std::string& at) { ASSERT_EQ(link(victim.c_str(), at.c_str()), 0); }},
        {"folder", [](const std::string& at) { qtest::WriteFile(at + "/inside/file", "x"); }},
    };
    for (const auto& c : cases) {
        const std::string path = Write("writeable/config", "old 1\n");
        // The object is planted at the exact temporary name that the save will use, path plus
        // ".tmp".
        c.plant(path + ".tmp");
        qtest::LogCapture log;
        // Each save runs in a child process, and the test only checks its exit status and captured
        // output.
        auto r = qtest::RunInChild(
            [&] {
                Common::SimpleConfig config(path, "");
                config.Load("", true);
                config.SetString("new", "2");
                return config.Save("", false) ? 0 : 1;
            },
            10);
        EXPECT_TRUE(r.exited && r.status == 0) << c.name << ": " << r.output;
        EXPECT_EQ(qtest::ReadFile(path), "new 2\nold 1\n") << c.name;
        struct stat info {};
        // lstat shows a plain file with one link: neither a symlink nor a second name of victim
        // was left at the path.
        EXPECT_TRUE(lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1) << c.name;
        EXPECT_EQ(qtest::ReadFile(victim), "precious\n") << c.name;
        // A save that followed the dangling link would have created its target.
        EXPECT_FALSE(qtest::Exists(nowhere)) << c.name;
        EXPECT_TRUE(log.Contains(path + ".tmp was not a plain file; made anew.")) << log.Text();
        EXPECT_EQ(Names(Path("writeable")), (std::vector<std::string>{"config", "victim"})) << c.name;
    }
}

// Flash fills up: a save that finds no room reports it and keeps the file.
TEST_F(SimpleConfigTest, SaveOnAFullFlashKeepsTheFormerFile) {
    qtest::ScopedEnv root("AMP_ROOT", dir.path().c_str());
    qtest::UnitLayout unit(dir.path(), 1 << 20);
    Write("writeable/config", "volume -200\n");
    Common::SimpleConfig c("config.txt", "");
    ASSERT_TRUE(c.Load("/writeable/config", true));
    // A 64 KiB value makes the new file far larger than the room left once FillWriteable runs.
    c.SetString("name", std::string(64 << 10, 'n'));
    unit.FillWriteable();

    qtest::LogCapture log;
    EXPECT_FALSE(c.Save("", false));
    EXPECT_TRUE(log.Contains("SimpleConfig::Save('/writeable/config.tmp')  STD Exception Error:"))
        << log.Text();
    EXPECT_EQ(qtest::ReadFile(Path("writeable/config")), "volume -200\n");
    // Once room is freed, no temporary file remains from the failed save, and a new save succeeds.
    unit.FreeWriteable();
    EXPECT_EQ(Names(Path("writeable")), std::vector<std::string>{"config"});
    EXPECT_TRUE(c.Save("", false));
}

// Two objects on one file (the settings model's save and the application's
// own) share its temporary file and take turns: every save succeeds and a
// reader sees the old or the new file, never an empty or mixed one.
TEST_F(SimpleConfigTest, OverlappingSavesOfOneFileAllSucceed) {
    const std::string path = Write("config", "writer none\n");
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int> badReads{0};
    // Each saver has its own object on the same path and saves 300 times, so the two threads'
    // saves overlap.
    auto saver = [&](const std::string& name) {
        Common::SimpleConfig c(path, "");
        for (int i = 0; i < 300; ++i) {
            c.SetString("writer", name);
            c.SetString("count", std::to_string(i));
            if (!c.Save("", false)) ++failures;
        }
    };
    std::thread reader([&] {
        while (!done) {
            const std::string text = qtest::ReadFile(path);
            // A complete new file sorts "count" before "writer", so it starts with "count ";
            // anything that is neither that nor the original counts as an empty or mixed read.
            if (text != "writer none\n" && text.rfind("count ", 0) != 0) ++badReads;
        }
    });
    {
        qtest::LogCapture quiet;
        std::thread a(saver, "a");
        std::thread b(saver, "b");
        a.join();
        b.join();
    }
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(badReads, 0);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"config"});  // no temporary file left
}

TEST_F(SimpleConfigTest, AnIncompleteTemporaryFileNeverReplacesTheTarget) {
    const std::string path = Write("config", "old 1\n");
    qtest::ChildResult r = qtest::RunInChild([&] {
        Common::SimpleConfig c(path, "");
        c.Load("", true);
        c.SetString("long_value", std::string(4096, 'v'));
        // The file size limit makes the write stop part way.
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{100, 100};
        setrlimit(RLIMIT_FSIZE, &lim);
        // The child exits 0 only when Save reports failure.
        return c.Save("", false) ? 1 : 0;
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("SimpleConfig::Save('" + path + ".tmp')"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("')  Error:  Unable to write this temp file"), std::string::npos) << r.output;
    EXPECT_EQ(qtest::ReadFile(path), "old 1\n");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"config"});
}

// Saves killed part way, again and again, leave at most the one temporary
// file of the file's name, which the next save overwrites: nothing piles up
// beside the file.
TEST_F(SimpleConfigTest, SavesKilledPartWayLeaveNothingThatPilesUp) {
    const std::string path = Write("config", "old 1\n");
    // The new content, loaded by each saver (set one by one, each key would log a line).
    qtest::TempDir elsewhere;
    std::string text;
    // 2000 lines of about 210 bytes each make every save write roughly 420 KB.
    for (int i = 0; i < 2000; ++i) text += "key_" + std::to_string(i) + " " + std::string(200, 'v') + "\n";
    const std::string source = elsewhere / "new";
    qtest::WriteFile(source, text);
    // kill % 3 makes the parent wait for one, two or three finished saves before killing the
    // child.
    for (int kill = 0; kill < 40; ++kill) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            Common::SimpleConfig c(path, "");
            // The child loads the new content once and then saves it to path without end, so it is
            // always killed mid-save or between saves.
            if (!c.Load(source, true)) _exit(1);
            for (;;) {
                c.Save(path, false);
                // Each save done says so: the next one is under way when the kill comes.
                if (write(ready[1], "s", 1) != 1) _exit(1);
            }
        }
        // With its own write end closed, the parent's read returns 0 instead of blocking if the
        // child dies.
        close(ready[1]);
        {
            // Killed and reaped however the wait below ends.
            struct Reaper {
                pid_t pid;
                int fd;
                // The destructor also runs when an ASSERT in the read loop returns early, so no
                // child is left running.
                ~Reaper() {
                    ::kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                    close(fd);
                }
            } reaper{child, ready[0]};
            char byte;
            for (int saves = 0; saves <= kill % 3; ++saves) ASSERT_EQ(read(ready[0], &byte, 1), 1);
        }
        const std::vector<std::string> names = Names(dir.path());
        ASSERT_TRUE(names == std::vector<std::string>{"config"} ||
                    names == (std::vector<std::string>{"config", "config.tmp"}))
            << "after kill " << kill << ": " << ::testing::PrintToString(names);
    }
    Common::SimpleConfig c(path, "");
    ASSERT_TRUE(c.Load("", true));
    // The first kill comes only after a completed save, and the table holds all 2000 keys, so
    // every later kill left either the new file or the previous complete one.
    EXPECT_EQ(c.Size(), 2000u) << "every kill left the old or the new file";
    // The next save overwrites and renames any leftover config.tmp, so only config remains.
    EXPECT_TRUE(c.Save("", false));
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"config"});
}

}  // namespace
