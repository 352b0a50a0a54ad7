/*
 * Checks the logger's line format, per-sink thresholds, statement macros, message queue, formatted
 * and byte-dump logging, thread safety and lifetime by driving it and reading back the log file,
 * the console output and the queue. The logger is one process-wide instance whose setup is
 * accepted only once, so most tests run their body in a child through RunInChild and check the
 * file, the exit status and the captured output from the parent. Lines come either from the QLOG_
 * macros, which stamp the current time, or from DualStream and getStream with a fixed timeval, so
 * expected stamps can be written out exactly. StripStamps drops the date prefix when only the rest
 * of a line matters. A quiet set-up leaves the stamp, the level and the text, so a stripped line
 * reads ":INFO " plus the text.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iomanip>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/logger/log.h"
#include "tests/common/logger/childcheck.h"
#include "tests/support/testsupport.h"

// Sets the file name that QLOG_ statements in this file report; TextKeepsItsLineEnds expects
// ":ERROR:logger_test.cpp[" from one of them.
QLOG_SOURCE("logger_test.cpp");

using logtest::Logger;
using logtest::StripStamps;
using qx::logger::DualStream;
namespace color = qx::logger::color;

namespace {

// Sets the logger up in the child's own temp folder (as the application does)
// with the given thresholds.
void SetUpLogger(const std::string& dir, Logger::LogLevel print, Logger::LogLevel file, Logger::LogLevel queue,
           bool quiet = false, const std::string& header = "") {
    // The first argument becomes the log file's base name: with dir tmp/logs, the file LogText
    // reads is tmp/logs/amp.log. The three thresholds are for the console, the file and the
    // in-memory queue, in that order, as the sink tests show.
    Logger::setup("amp", dir, 400000, print, file, queue, quiet, header);
}

// Callers read the log from the parent after the child has exited.
std::string LogText(const qtest::TempDir& tmp) { return qtest::ReadFile(tmp / "logs/amp.log"); }

// For a child: 0 when the log's `text` is the `expected` lines, one per
// value of `values`; otherwise says which value was logged otherwise, and 1.
int CompareLoggedValues(const std::string& text, const std::string& expected,
                        const std::vector<double>& values) {
    // at stays a valid offset into both strings up to the first difference, because matched lines
    // have equal lengths; line indexes values.
    size_t at = 0;
    for (size_t line = 0; at < expected.size() && at < text.size(); ++line) {
        // end is one past this expected line's newline; each caller ends every expected line with
        // a newline, so the find succeeds.
        const size_t end = expected.find('\n', at) + 1;
        // Compares the same span of both strings: a logged line that is shorter, longer or
        // different fails here, because its newline falls elsewhere in the span.
        if (text.compare(at, end - at, expected, at, end - at) != 0) {
            // Each line holds one value (or v and -v), so values[line] is the value whose text
            // differs; the logged line is cut at its own newline, so the two may differ in length.
            fprintf(stderr, "%.17g: logged %s, a stream makes %s", values[line],
                    text.substr(at, text.find('\n', at) + 1 - at).c_str(),
                    expected.substr(at, end - at).c_str());
            return 1;
        }
        at = end;
    }
    // Every compared line matched; equal sizes also rule out extra logged lines or a log cut
    // short.
    if (text.size() == expected.size()) return 0;
    fprintf(stderr, "logged %zu bytes, a stream makes %zu\n", text.size(), expected.size());
    return 1;
}

}  // namespace

// A warning line is built from a fixed timeval: 86400 + 3*3600 + 4*60 + 5 = 97445 seconds is
// 1970-01-02T03:04:05 in UTC. The fraction is six zero-padded digits, written only when tv_usec is
// non-zero. Quiet mode keeps only the stamp, the level and the text, and the file field is the
// path's base name, widget.cpp.
TEST(LoggerFormat, FileLineAndQuietLineWithAndWithoutFraction) {
    struct Case {
        bool quiet;
        long usec;
        const char* expected;
    } cases[] = {
        {false, 0, "1970-01-02T03:04:05:WARN:widget.cpp[42]:Paint():abc\n"},
        {false, 7, "1970-01-02T03:04:05.000007:WARN:widget.cpp[42]:Paint():abc\n"},
        {false, 999999, "1970-01-02T03:04:05.999999:WARN:widget.cpp[42]:Paint():abc\n"},
        {true, 0, "1970-01-02T03:04:05:WARN abc\n"},
        {true, 120000, "1970-01-02T03:04:05.120000:WARN abc\n"},
    };
    for (const auto& c : cases) {
        qtest::TempDir tmp;
        auto r = qtest::RunInChild([&] {
            // A fixed zone keeps the stamp independent of the machine; tzset makes the C library
            // reread TZ after the change.
            setenv("TZ", "UTC", 1);
            tzset();
            // Console eInfo, file eDebug and queue eWarning, so the warning reaches the file,
            // after the header HDR.
            SetUpLogger(tmp / "logs", Logger::eInfo, Logger::eDebug, Logger::eWarning, c.quiet, "HDR\n");
            struct timeval tv {};
            tv.tv_sec = 86400 + 3 * 3600 + 4 * 60 + 5;
            tv.tv_usec = c.usec;
            // The temporary stream writes its line when it is destroyed at the end of this
            // statement, before the child returns.
            DualStream(*Logger::getLogger(), "src/ui/widget.cpp", "Paint", 42, Logger::eWarning, color::kWarning, tv)
                << "abc";
            return 0;
        });
        ASSERT_TRUE(r.exited && r.status == 0) << r.output;
        EXPECT_EQ(LogText(tmp), std::string("HDR\n") + c.expected) << "quiet " << c.quiet << " usec " << c.usec;
    }
}

// The text of a second is made once and kept: lines of the same second, of
// another one, and of the first again each carry their own.
TEST(LoggerFormat, EachLineCarriesTheTextOfItsOwnSecond) {
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        setenv("TZ", "UTC", 1);
        tzset();
        SetUpLogger(tmp / "logs", Logger::eNone, Logger::eDebug, Logger::eNone);
        // The second 100 checks reuse of the kept text, 101 and 86399 change it, and the final 100
        // checks that going back gives the earlier second's text rather than the last one: 100 s
        // is 00:01:40 and 86399 s is 23:59:59.
        const long seconds[] = {100, 100, 101, 86399, 100};
        for (long second : seconds) {
            struct timeval tv {};
            tv.tv_sec = second;
            tv.tv_usec = 5;
            DualStream(*Logger::getLogger(), "a.cpp", "f", 1, Logger::eInfo, color::kInfo, tv) << second;
        }
        return 0;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.output;
    EXPECT_EQ(LogText(tmp),
              "1970-01-01T00:01:40.000005:INFO:a.cpp[1]:f():100\n"
              "1970-01-01T00:01:40.000005:INFO:a.cpp[1]:f():100\n"
              "1970-01-01T00:01:41.000005:INFO:a.cpp[1]:f():101\n"
              "1970-01-01T23:59:59.000005:INFO:a.cpp[1]:f():86399\n"
              "1970-01-01T00:01:40.000005:INFO:a.cpp[1]:f():100\n");
}

// Time stamps across the boundaries of a second, a minute, an hour, a day, a
// month (a leap day), a year and a century, with fractions of every digit
// count, as the C library writes them.
TEST(LoggerFormat, TimeStampsAcrossEveryBoundaryAreTheCalendarsOwn) {
    // Each of these 16 seconds is paired with each of the 12 fractions, giving 192 expected lines
    // built here in the parent with gmtime_r and strftime.
    const long boundaries[] = {0,         59,        60,        3599,      3600,       86399,      86400,     951782399,
                               951782400, 951868799, 951868800, 946684799, 946684800,  1709251199, 1709251200,
                               2147483647};
    // Fractions of one to six digits on both sides of each power of ten, so the zero padding to
    // six places is checked at every width.
    const long fractions[] = {0, 1, 9, 10, 99, 100, 999, 1000, 99999, 100000, 123456, 999999};
    std::string expected;
    for (long second : boundaries) {
        for (long usec : fractions) {
            const time_t t = second;
            struct tm tm;
            gmtime_r(&t, &tm);
            char text[64];
            size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
            // As in the logger, a zero fraction adds nothing and any other is padded to six
            // digits: 1000 becomes .001000.
            if (usec != 0) snprintf(text + n, sizeof text - n, ".%06ld", usec);
            expected += std::string(text) + ":INFO:a.cpp[1]:f():x\n";
        }
    }
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        setenv("TZ", "UTC", 1);
        tzset();
        SetUpLogger(tmp / "logs", Logger::eNone, Logger::eDebug, Logger::eNone);
        for (long second : boundaries) {
            for (long usec : fractions) {
                struct timeval tv {};
                tv.tv_sec = second;
                tv.tv_usec = usec;
                DualStream(*Logger::getLogger(), "a.cpp", "f", 1, Logger::eInfo, color::kInfo, tv) << "x";
            }
        }
        return 0;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.output;
    EXPECT_EQ(LogText(tmp), expected);
}

TEST(LoggerFormat, LocalTimeStampOfALiveStatement) {
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        setenv("TZ", "UTC+5", 1);  // five hours behind UTC
        tzset();
        SetUpLogger(tmp / "logs", Logger::eNone, Logger::eDebug, Logger::eNone);
        // Reading the clock before and after the statement brackets its stamp; comparing to the
        // minute and accepting either prefix allows for a minute turning over in between.
        time_t before = time(nullptr);
        QLOG_INFO << "now";
        time_t after = time(nullptr);
        // The stamp is local time: UTC minus five hours, to the minute.
        auto prefix = [](time_t t) {
            // Shifting by hand and formatting with gmtime_r keeps the expected text independent of
            // the zone set above.
            t -= 5 * 3600;
            struct tm tm;
            gmtime_r(&t, &tm);
            char buf[32];
            strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:", &tm);
            return std::string(buf);
        };
        std::string text = qtest::ReadFile(tmp / "logs/amp.log");
        // rfind(prefix, 0) == 0 tests that the log starts with the prefix.
        CHILD_CHECK(text.rfind(prefix(before), 0) == 0 || text.rfind(prefix(after), 0) == 0);
        return 0;
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
}

// A clock that cannot be read stamps a fixed text, never a value it did not
// write. Past 2038 it fails only where time_t has 32 bits.
TEST(LoggerFormat, AWallClockThatCannotBeReadStampsAFixedText) {
    // unknown includes the level and the start of the file field, so a match also checks the rest
    // of the line's layout. The stamp expected past 2038 stops after the tens digit of the
    // seconds, 12:34:5, so lines still match while the faked clock moves on within that ten-second
    // span.
    const std::string unknown = "0000-00-00T00:00:00:INFO:clockdriver.cpp[";
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::string stamp;  // how each line starts
    } cases[] = {
        {"wall clock fails", qtest::FailingClockEnvironment(), unknown},
        {"clock past 2038", qtest::Past2038Environment("@2040-02-29 12:34:56"),
         qtest::kWallClockEndsIn2038 ? unknown : "2040-02-29T12:34:5"},
    };
    // The clock is faked through the environment of a separate driver program; TZ=UTC is added to
    // each case so the driver formats in UTC.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        qtest::TempDir tmp;
        c.env.push_back("TZ=UTC");
        const qtest::ChildResult run =
            qtest::RunProgram({qtest::BinaryDir() + "/bin/logclock_driver", tmp / "logs"}, "", 30, c.env);
        ASSERT_TRUE(run.exited && run.status == 0) << run.output;
        std::istringstream text(LogText(tmp));
        std::string line;
        int lines = 0;
        while (std::getline(text, line)) {
            ++lines;
            EXPECT_EQ(line.substr(0, c.stamp.size()), c.stamp) << line;
            const std::string end = "]:main():line " + std::to_string(lines);
            // Each line ends with its own number, main() and the closing bracket of the line
            // field; std::min keeps substr in range when a line is shorter than that ending.
            EXPECT_EQ(line.substr(line.size() - std::min(line.size(), end.size())), end) << line;
        }
        // The driver must have written exactly three lines.
        EXPECT_EQ(lines, 3);
    }
}

// The file field keeps what follows the last slash: a/b/c.cpp gives c.cpp, a name with no slash
// stays whole, and dir/ leaves nothing before the bracket. getStream without a level logs at
// eInfo.
TEST(LoggerFormat, FileNameIsTheBaseNameOrTheWholeName) {
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        SetUpLogger(tmp / "logs", Logger::eNone, Logger::eDebug, Logger::eNone);
        Logger* l = Logger::getLogger();
        l->getStream("a/b/c.cpp", "f", 1) << "x";
        l->getStream("plain.cpp", "g", 2) << "y";
        l->getStream("dir/", "h", 3) << "z";
        return 0;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.output;
    EXPECT_EQ(StripStamps(LogText(tmp)), ":INFO:c.cpp[1]:f():x\n:INFO:plain.cpp[2]:g():y\n:INFO:[3]:h():z\n");
}

// Inserted text goes to the file as is, with its embedded newline kept rather than escaped, and
// std::hex applies to later numbers, so 255 is written ff.
TEST(LoggerFormat, TextKeepsItsLineEndsAndNumbersUseDefaultFormatting) {
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        SetUpLogger(tmp / "logs", Logger::eNone, Logger::eDebug, Logger::eNone);
        QLOG_ERROR << "two\nlines " << 42 << ' ' << 1.5 << std::hex << " " << 255;
        return 0;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.output;
    EXPECT_NE(StripStamps(LogText(tmp)).find(":ERROR:logger_test.cpp["), std::string::npos);
    EXPECT_NE(LogText(tmp).find("():two\nlines 42 1.5 ff\n"), std::string::npos);
}

// Each statement's text is what a standard stream makes of the same
// insertions, whatever path a value takes in the statement.
TEST(LoggerFormat, ValuesAreFormattedAsAStreamFormatsThem) {
    // Plain is an unscoped enum, so kThree goes through the integer overload on both sides.
    enum Plain { kThree = 3 };
    using Insert = std::function<void(DualStream&, std::ostream&)>;
    // Inserts the same values into both.
#define BOTH(values) [](DualStream& s, std::ostream& o) { s values; o values; }
    // The cases cover integers of every width and sign, characters and bool, doubles from denormal
    // to infinite and NaN, text types, pointers, long double, manipulators that persist or reset,
    // std::endl and std::flush, and texts beyond 1000 bytes.
    const Insert cases[] = {
        BOTH(<< 0 << ' ' << -1 << ' ' << INT_MIN << ' ' << LLONG_MAX << ' ' << ULLONG_MAX << ' ' << LONG_MIN),
        BOTH(<< short(-5) << ' ' << static_cast<unsigned short>(65535) << ' ' << 7u << ' ' << 8ul),
        // Either side of the 32-bit values' own conversion.
        BOTH(<< 4294967295LL << ' ' << 4294967296LL << ' ' << -4294967295LL << ' ' << -4294967296LL << ' '
             << INT_MAX << ' ' << UINT_MAX),
        BOTH(<< 'c' << static_cast<signed char>('s') << static_cast<unsigned char>('u') << true << false),
        BOTH(<< 0.0 << ' ' << -0.0 << ' ' << 1.5 << ' ' << 3.25 << ' ' << 1e20 << ' ' << 1e-5 << ' ' << 123456789.0),
        BOTH(<< 0.1 + 0.2 << ' ' << 1.0 / 3 << ' ' << 2.5f << ' ' << 1e16f << ' ' << 999999.5 << ' ' << 0.0001),
        BOTH(<< 100000.0 << ' ' << 123456.0 << ' ' << 1234567.0 << ' ' << 1e6 << ' ' << 120.0 << ' ' << 12.5 << ' '
             << 0.00012345 << ' ' << 1.5e-5 << ' ' << -2.5e10 << ' ' << 1e100 << ' ' << -1e-100),
        BOTH(<< HUGE_VAL << ' ' << -HUGE_VAL << ' ' << NAN << ' ' << -NAN << ' ' << DBL_MAX << ' ' << DBL_MIN << ' '
             << 4.9e-324),
        BOTH(<< std::string("str") << std::string_view("view") << "literal" << static_cast<const char*>("pointer")),
        BOTH(<< reinterpret_cast<void*>(0x1234) << ' ' << static_cast<void*>(nullptr) << ' ' << kThree << ' '
             << 1.25L),
        BOTH(<< std::setw(5) << 42 << '|' << std::hex << 255 << ' ' << 3.5 << std::dec << ' ' << 10),
        BOTH(<< std::fixed << std::setprecision(2) << 3.14159 << ' ' << 1e20),
        BOTH(<< "before" << std::endl << "after" << std::flush),
        BOTH(<< "a" << static_cast<const char*>(nullptr) << "b" << 5),  // a null text ends the statement
        BOTH(<< std::string(300, 'x') << 1.5 << std::string(700, 'y')),  // beyond the statement's own room
    };
#undef BOTH
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        // Quiet mode leaves ":INFO " plus the text after StripStamps, so each expected line is the
        // ostringstream's text with that prefix.
        SetUpLogger(tmp / "logs", Logger::eNone, Logger::eDebug, Logger::eNone, true);
        std::string expected;
        for (const auto& insert : cases) {
            std::ostringstream o;
            // s is destroyed at the end of each iteration, which writes its line before the next
            // statement starts.
            DualStream s = Logger::getLogger()->getStream("f.cpp", "f", 1);
            insert(s, o);
            expected += ":INFO " + o.str() + "\n";
        }
        // A statement moved with its stream state and its text.
        DualStream a = Logger::getLogger()->getStream("f.cpp", "f", 1);
        a << std::hex << 255 << std::string(300, 'z');
        // b takes over a's hex flag and its 300 bytes of text, so the later 255 also prints ff; a,
        // moved from, writes no line of its own when destroyed.
        DualStream b(std::move(a));
        b << 255;
        // The flush writes b's line while b is still alive, before the log is read below.
        b.flush();
        expected += ":INFO ff" + std::string(300, 'z') + "ff\n";
        const std::string text = StripStamps(LogText(tmp));
        // Printing both texts lets a mismatch be read from the child's output.
        if (text != expected) {
            fprintf(stderr, "logged:\n%s\nexpected:\n%s\n", text.c_str(), expected.c_str());
            return 1;
        }
        return 0;
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
}

// Floating values of every digit count and magnitude, as a stream makes them.
TEST(LoggerFormat, FloatingValuesOfEveryMagnitudeAreFormattedAsAStreamFormatsThem) {
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        SetUpLogger(tmp / "logs", Logger::eNone, Logger::eDebug, Logger::eNone, true);
        // A fixed seed and this linear congruential step make every run draw the same 5000 values.
        unsigned seed = 1;
        auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
        // Within one log file of the set-up above; read once at the end.
        std::vector<double> values;
        std::string expected;
        for (int i = 0; i < 5000; ++i) {
            // digits is 1 to 9; dividing a draw below 1e9 by 10^(9-digits) and truncating leaves
            // an integer of at most that many digits: digits 3 and 123456789 give 123.456789, then
            // 123.
            const int digits = 1 + static_cast<int>(next() % 9);
            double value = static_cast<double>(next() % 1000000000u) / std::pow(10.0, 9 - digits);
            // The integer is scaled by a power of ten from 1e-20 to 1e20 and given a random sign,
            // so 1 to 9 significant digits appear across 41 decades.
            value = std::trunc(value) * std::pow(10.0, static_cast<int>(next() % 41) - 20);
            if (next() % 2) value = -value;
            values.push_back(value);
            std::ostringstream o;
            o << value;
            expected += ":INFO " + o.str() + "\n";
            // s writes its line when destroyed at the end of the iteration, one line per value.
            DualStream s = Logger::getLogger()->getStream("f.cpp", "f", 1);
            s << value;
        }
        // The comparison runs in the child, where values is held, so a failing value can be
        // printed with 17 digits.
        return CompareLoggedValues(StripStamps(LogText(tmp)), expected, values);
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
}

// Values of every bit pattern, and those a hair either side of a tie of the
// sixth digit (and of rounding up into the next decade), rounded as a stream
// rounds them.
TEST(LoggerFormat, FloatingValuesNearARoundingTieAreRoundedAsAStreamRoundsThem) {
    // Values a hair below, on and above a point where rounding to six significant digits changes,
    // including 999999.5, where rounding carries into the next decade.
    std::vector<double> values = {999999.49999999994, 999999.5, 99999.95, 0.000099999951, 0.00010000005,
                                  9.9999950000000001, 1.0000005, 0.12345650000000001, 2.5e-4, 1e-4};
    // The decades' bounds and the powers of two, and their neighbours: where
    // the decade of a value is found from its binary exponent.
    for (int e = -5; e <= 7; ++e) {
        // Each power of ten from 1e-5 to 1e7, with the neighbouring doubles below and above.
        const double bound = std::pow(10.0, e);
        values.insert(values.end(), {bound, std::nextafter(bound, 0.0), std::nextafter(bound, 1e300)});
    }
    for (int b = -16; b <= 22; ++b) {
        // Powers of two from 2^-16 to 2^22, each with the double just below it.
        const double power = std::ldexp(1.0, b);
        values.insert(values.end(), {power, std::nextafter(power, 0.0)});
    }
    unsigned seed = 7;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    // Within one log file of the set-up below.
    for (int i = 0; i < 1000; ++i) {
        // A 53-bit mantissa at a magnitude between 1e-6 and 1e8.
        const double mantissa = 1.0 + static_cast<double>((uint64_t(next()) << 21) ^ next()) / 9007199254740992.0;
        // Exponents from -20 to 26 put the value between about 1e-6 and 1e8.
        values.push_back(std::ldexp(mantissa, static_cast<int>(next() % 47) - 20));
        // A tie of the sixth digit at one of the decades, and its neighbours.
        const double tie = (100000 + next() % 900000 + 0.5) * std::pow(10.0, static_cast<int>(next() % 12) - 10);
        values.insert(values.end(), {tie, std::nextafter(tie, 0.0), std::nextafter(tie, 1e300)});
    }
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        SetUpLogger(tmp / "logs", Logger::eNone, Logger::eDebug, Logger::eNone, true);
        std::string expected;
        // Each line holds v and -v, so rounding is checked for both signs; CompareLoggedValues
        // reports v for a failing line.
        for (double v : values) {
            std::ostringstream o;
            o << v << ' ' << -v;
            expected += ":INFO " + o.str() + "\n";
            DualStream s = Logger::getLogger()->getStream("f.cpp", "f", 1);
            s << v << ' ' << -v;
        }
        return CompareLoggedValues(StripStamps(LogText(tmp)), expected, values);
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
}

// Without setup, the console gets info and above, the file every level, and the queue warnings
// only; the file is logout/logger.log under the working directory, which the chdir makes the temp
// folder.
TEST(LoggerSinks, InitialThresholdsRouteEachLevel) {
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        CHILD_CHECK(chdir(tmp.path().c_str()) == 0);
        Logger* l = Logger::getLogger();  // no set-up: the initial thresholds
        l->getStream("d.cpp", "f", 1, Logger::eDebug, color::kDebug) << "dbg";
        l->getStream("i.cpp", "f", 2, Logger::eInfo, color::kInfo) << "inf";
        l->getStream("w.cpp", "f", 3, Logger::eWarning, color::kWarning) << "wrn";
        CHILD_CHECK(l->queue().size() == 1);
        Logger::Message m = l->queue().pop();
        CHILD_CHECK(m.priority == Logger::eWarning && m.message == "wrn");
        // getLogLevel is eDebug here, and eDebug and eNone in the next two tests: each time it is
        // the lowest of the three sinks' thresholds.
        CHILD_CHECK(l->getLogLevel() == Logger::eDebug);
        return 0;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.output;
    // Console lines are wrapped in escape sequences that differ with the colour argument; the
    // debug line is absent.
    EXPECT_EQ(r.output, "\x1b[35minf\x1b[0m\n\x1b[33mwrn\x1b[0m\n");
    EXPECT_EQ(StripStamps(qtest::ReadFile(tmp / "logout/logger.log")),
              ":DEBUG:d.cpp[1]:f():dbg\n:INFO:i.cpp[2]:f():inf\n:WARN:w.cpp[3]:f():wrn\n");
}

TEST(LoggerSinks, EachSinkHasItsOwnThreshold) {
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        // Console eError, file eWarning, queue eDebug. Each level is also used as the line number
        // and the text, so [2] to [5] and L2 to L5 show eWarning to eNone as 2 to 5, with eNone
        // ranked above eFatal.
        SetUpLogger(tmp / "logs", Logger::eError, Logger::eWarning, Logger::eDebug);
        Logger* l = Logger::getLogger();
        CHILD_CHECK(l->getLogLevel() == Logger::eDebug);
        const Logger::LogLevel levels[] = {Logger::eDebug, Logger::eInfo, Logger::eWarning,
                                           Logger::eError, Logger::eFatal, Logger::eNone};
        for (auto level : levels) l->getStream("s.cpp", "f", int(level), level) << "L" << level;
        CHILD_CHECK(l->queue().size() == 6);
        return 0;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.output;
    // Without a colour argument, each console line carries the same sequence before and after its
    // text.
    EXPECT_EQ(r.output, "\x1b[0mL3\x1b[0m\n\x1b[0mL4\x1b[0m\n\x1b[0mL5\x1b[0m\n");
    EXPECT_EQ(StripStamps(LogText(tmp)),
              ":WARN:s.cpp[2]:f():L2\n:ERROR:s.cpp[3]:f():L3\n:FATAL:s.cpp[4]:f():L4\n:NONE:s.cpp[5]:f():L5\n");
}

TEST(LoggerSinks, NoneThresholdAdmitsOnlyNoneAndSwitchesTheFileOff) {
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        CHILD_CHECK(chdir(tmp.path().c_str()) == 0);
        // With every threshold at eNone, QLOG_FATAL is dropped while a statement at eNone still
        // reaches the console and the queue; no log folder is made, neither the configured one nor
        // logout in the working directory.
        SetUpLogger(tmp / "logs", Logger::eNone, Logger::eNone, Logger::eNone);
        Logger* l = Logger::getLogger();
        CHILD_CHECK(l->getLogLevel() == Logger::eNone);
        QLOG_FATAL << "fatal";
        l->getStream("n.cpp", "f", 1, Logger::eNone) << "none";
        CHILD_CHECK(l->queue().size() == 1 && l->queue().front().message == "none");
        return 0;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.output;
    EXPECT_EQ(r.output, "\x1b[0mnone\x1b[0m\n");
    EXPECT_FALSE(qtest::Exists(tmp / "logs"));
    EXPECT_FALSE(qtest::Exists(tmp / "logout"));
}

// A statement below every threshold stops at its level test: it neither
// makes the logger (whose first use opens the file) nor computes a value.
// One above still computes each value once.
TEST(LoggerStatements, AFilteredStatementReachesNeitherTheLoggerNorItsValues) {
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        // The lowest threshold is the file's eInfo, so QLOG_DEBUG is filtered and QLOG_INFO is
        // taken.
        SetUpLogger(tmp / "logs", Logger::eWarning, Logger::eInfo, Logger::eError);
        int computed = 0;
        auto value = [&computed] { return ++computed; };
        QLOG_DEBUG << "filtered " << value();
        CHILD_CHECK(computed == 0);
        CHILD_CHECK(!qtest::Exists(tmp / "logs/amp.log"));
        // As the body of an if with an else, the macro must form a single statement so the else
        // binds to this if; the file check below shows the else branch never ran.
        if (computed == 0) QLOG_INFO << "taken " << value(); else QLOG_INFO << "not reached";
        CHILD_CHECK(computed == 1);
        return 0;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.output;
    const std::string text = StripStamps(LogText(tmp));
    EXPECT_EQ(text.rfind(":INFO:logger_test.cpp[", 0), 0u) << text;
    // One newline, at the very end: only the taken statement was written.
    EXPECT_EQ(text.find("\n"), text.size() - 1) << text;
    EXPECT_NE(text.find("():taken 1\n"), std::string::npos) << text;
}

TEST(LoggerStatements, EmptyStatementsAndExplicitFlush) {
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        SetUpLogger(tmp / "logs", Logger::eInfo, Logger::eDebug, Logger::eWarning);
        Logger* l = Logger::getLogger();
        { auto s = l->getStream("a.cpp", "nothing", 1, Logger::eWarning); }
        // A stream with nothing inserted logs nothing at all, while one given an empty text logs
        // an empty message, so the queue and the file hold two entries, not three.
        l->getStream("a.cpp", "empty", 2, Logger::eWarning) << "";
        {
            auto s = l->getStream("a.cpp", "twice", 3, Logger::eWarning);
            s << "once";
            // A second flush with nothing new inserted writes nothing more, and neither does the
            // destructor after it.
            s.flush();
            s.flush();
        }
        CHILD_CHECK(l->queue().size() == 2);
        CHILD_CHECK(l->queue().pop().message.empty());
        CHILD_CHECK(l->queue().pop().message == "once");
        return 0;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.output;
    // The empty message still gives a console line with its escape sequences and newline.
    EXPECT_EQ(r.output, "\x1b[0m\x1b[0m\n\x1b[0monce\x1b[0m\n");
    EXPECT_EQ(StripStamps(LogText(tmp)), ":WARN:a.cpp[2]:empty():\n:WARN:a.cpp[3]:twice():once\n");
}

TEST(LoggerStatements, StreamKeepsCopiesOfTemporaryTexts) {
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        SetUpLogger(tmp / "logs", Logger::eNone, Logger::eDebug, Logger::eNone);
        // The file and function names are temporaries destroyed at the end of this statement, so
        // the stream must keep its own copies to write them later.
        auto s = Logger::getLogger()->getStream(std::string("dir/") + std::string(40, 'f') + ".cpp",
                                                std::string(40, 'g'), 9);
        // The caller's strings are gone; overwrite the freed memory.
        std::string noise(200, '#');
        // The line is written when s is destroyed at the child's return.
        s << "late " << noise.size();
        return 0;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.output;
    EXPECT_EQ(StripStamps(LogText(tmp)),
              ":INFO:" + std::string(40, 'f') + ".cpp[9]:" + std::string(40, 'g') + "():late 200\n");
}

TEST(LoggerQueue, KeepsTheNewestHundred) {
    auto r = qtest::RunInChild([&] {
        // Console and file are at eNone, so only the queue, at eWarning, collects the lines.
        Logger::setup("amp", "", 400000, Logger::eNone, Logger::eNone, Logger::eWarning, false, "");
        Logger* l = Logger::getLogger();
        // 150 error lines, numbered 1 to 150, go to the queue, which holds MAX_QUEUE_SIZE.
        for (int i = 1; i <= 150; ++i) l->getStream("q.cpp", "f", i, Logger::eError) << "m" << i;
        CHILD_CHECK(l->queue().size() == Logger::MAX_QUEUE_SIZE);
        // The oldest kept is m51, so the first 50 were dropped; m51 plus 99 more pops ends at m150
        // with the queue empty, the newest hundred.
        Logger::Message m = l->queue().pop();
        CHILD_CHECK(m.message == "m51" && m.priority == Logger::eError);
        for (int i = 0; i < 99; ++i) m = l->queue().pop();
        CHILD_CHECK(m.message == "m150" && l->queue().empty());
        return 0;
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
}

TEST(LoggerSetup, SecondSetupIsRefusedWithAWarning) {
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        // The first setup sets console eNone, file eDebug and queue eWarning.
        SetUpLogger(tmp / "logs", Logger::eNone, Logger::eDebug, Logger::eWarning);
        QLOG_INFO << "first";
        // This second setup, with another name, folder and thresholds, is refused: a warning from
        // setup in log.cpp goes to the queue and the file under the first setup's thresholds, and
        // the other folder is never made.
        Logger::setup("other", tmp / "other", 5000, Logger::eDebug, Logger::eError, Logger::eDebug, true, "H");
        Logger* l = Logger::getLogger();
        CHILD_CHECK(l->queue().size() == 1);
        CHILD_CHECK(l->queue().front().message == "Attempt to call Logger::setup after initialization ignored.");
        QLOG_DEBUG << "still here";
        return 0;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.output;
    EXPECT_EQ(r.output, "");  // the refused set-up's console threshold was not applied
    std::string text = StripStamps(LogText(tmp));
    EXPECT_NE(text.find(":WARN:log.cpp["), std::string::npos) << text;
    EXPECT_NE(text.find("]:setup():Attempt to call Logger::setup after initialization ignored.\n"), std::string::npos);
    EXPECT_NE(text.find("():still here\n"), std::string::npos);
    EXPECT_FALSE(qtest::Exists(tmp / "other"));
}

TEST(LoggerLog, FormsOfLog) {
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        SetUpLogger(tmp / "logs", Logger::eNone, Logger::eDebug, Logger::eNone);
        Logger* l = Logger::getLogger();
        // Four forms: a message with no format, where % stays literal; a format with the line
        // number after it and printf arguments; the same with a level, where %05.1f of 2.25 gives
        // 002.2; and a 5000-byte %s result, expected cut to 4095 bytes.
        l->log(std::string("x/one.cpp"), std::string("f1"), 1, "100% plain");
        l->log("two.cpp", "f2", "n=%d s=%s", 2, 7, "seven");
        l->log("three.cpp", "f3", Logger::eError, "%05.1f|%x", 3, 2.25, 255u);
        l->log("four.cpp", "f4", Logger::eWarning, "%s", 4, std::string(5000, 'x').c_str());
        return 0;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.output;
    std::string text = StripStamps(LogText(tmp));
    EXPECT_EQ(text, ":INFO:one.cpp[1]:f1():100% plain\n:INFO:two.cpp[2]:f2():n=7 s=seven\n"
                    ":ERROR:three.cpp[3]:f3():002.2|ff\n:WARN:four.cpp[4]:f4():" +
                        std::string(4095, 'x') + "\n");
}

TEST(LoggerLog, LogToStreamPlainAndPretty) {
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        SetUpLogger(tmp / "logs", Logger::eNone, Logger::eDebug, Logger::eDebug);
        Logger* l = Logger::getLogger();
        // Plain mode writes bytes outside space to tilde as a backslash and two hex digits, except
        // the line feed, written as backslash and n.
        unsigned char plain[] = {0x41, 0x0a, 0x01, 0x7f, 0x20, 0xff};
        l->logToStream(Logger::eWarning, plain, sizeof plain, false);
        unsigned char bytes[20];
        for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>(i < 16 ? 'a' + i : i);
        // Pretty mode writes 16 bytes per row: a row of characters, four columns each, then a row
        // of their hex codes; bytes 16 to 19 are not printable, so their character cells are
        // blank.
        l->logToStream(Logger::eInfo, bytes, 20, true);
        // With zero bytes, plain mode gives an empty message and pretty mode just its two leading
        // newlines.
        l->logToStream(Logger::eDebug, bytes, 0, false);
        l->logToStream(Logger::eDebug, bytes, 0, true);

        // The expected pretty text: two newlines, then per row each character as a space, the
        // character and two spaces, and each code as a backslash, two hex digits and a space.
        std::string pretty = "\n\n";
        for (int i = 0; i < 16; ++i) pretty += std::string(" ") + char('a' + i) + "  ";
        pretty += "\n";
        for (int i = 0; i < 16; ++i) {
            char cell[8];
            snprintf(cell, sizeof cell, "\\%02x ", 'a' + i);
            pretty += cell;
        }
        pretty += "\n";
        pretty += std::string(16, ' ') + "\n\\10 \\11 \\12 \\13 \n";

        auto& q = l->queue();
        CHILD_CHECK(q.size() == 4);
        Logger::Message m = q.pop();
        CHILD_CHECK(m.priority == Logger::eWarning && m.message == "A\\n\\01\\7f \\ff");
        CHILD_CHECK(q.pop().message == pretty);
        CHILD_CHECK(q.pop().message.empty());
        CHILD_CHECK(q.pop().message == "\n\n");
        return 0;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.output;
    // The messages are logged as coming from logToStream in log.cpp, at the level passed.
    EXPECT_NE(StripStamps(LogText(tmp)).find(":WARN:log.cpp["), std::string::npos);
    EXPECT_NE(LogText(tmp).find("]:logToStream():A\\n\\01"), std::string::npos);
}

TEST(LoggerLog, ConvertNonPrintables) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain text ~!", "plain text ~!"},
        {"a\nb", "a\\0ab"},
        {std::string("\0\x1f\x7f\x80\xff", 5), "\\00\\1f\\7f\\80\\ff"},
        {"\t\r", "\\09\\0d"},
    };
    // Bytes outside space to tilde, tab, line feed, DEL and 0x80 upward among them, become a
    // backslash and two lowercase hex digits; unlike plain logToStream, a newline becomes \0a.
    for (const auto& c : cases) EXPECT_EQ(Logger::convertNonPrintables(c.in), c.out) << c.out;
}

// Four threads each write 300 warning lines that end in 50 copies of their own letter; the file
// must hold 1200 lines and each ending 300 times, which fails if parts of two lines were mixed.
TEST(LoggerConcurrency, LinesOfThreadsNeverInterleave) {
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        SetUpLogger(tmp / "logs", Logger::eNone, Logger::eDebug, Logger::eWarning);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < 300; ++i) QLOG_WARN << "thread " << t << " line " << i << std::string(50, 'a' + t);
            });
        for (auto& th : threads) th.join();
        // The queue, at eWarning, took all 1200 lines but keeps only MAX_QUEUE_SIZE.
        CHILD_CHECK(Logger::getLogger()->queue().size() == Logger::MAX_QUEUE_SIZE);
        return 0;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.output;
    std::string text = LogText(tmp);
    size_t lines = 0, pos = 0;
    while ((pos = text.find('\n', pos)) != std::string::npos) ++lines, ++pos;
    EXPECT_EQ(lines, 1200u);
    for (int t = 0; t < 4; ++t) {
        std::string tail = std::string(50, 'a' + t) + "\n";
        size_t count = 0;
        for (pos = 0; (pos = text.find(tail, pos)) != std::string::npos; pos += tail.size()) ++count;
        EXPECT_EQ(count, 300u) << "thread " << t;
    }
}

// killLogger destroys the logger; the next statement makes a new one with the setup kept, which
// goes on writing the same file without writing the header again.
TEST(LoggerLifecycle, KilledLoggerIsMadeAgainAndContinuesTheFile) {
    qtest::TempDir tmp;
    auto r = qtest::RunInChild([&] {
        SetUpLogger(tmp / "logs", Logger::eNone, Logger::eDebug, Logger::eWarning, false, "H\n");
        QLOG_WARN << "before";
        Logger::killLogger();
        Logger::killLogger();  // nothing left to destroy
        QLOG_WARN << "after";
        CHILD_CHECK(Logger::getLogger()->queue().size() == 1);  // a new logger, a new queue
        return 0;
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.output;
    std::string text = StripStamps(LogText(tmp));
    EXPECT_EQ(text.substr(0, 2), "H\n");
    // The same file goes on, with its header at the top only.
    EXPECT_NE(text.find("():before\n:WARN:"), std::string::npos) << text;
    // No header after the first line shows the reopened file was not started over.
    EXPECT_EQ(text.find("\nH\n"), std::string::npos) << text;
    EXPECT_NE(text.find("():after\n"), std::string::npos);
}
