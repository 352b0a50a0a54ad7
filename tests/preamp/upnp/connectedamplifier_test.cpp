// One amplifier's history as the error book keeps it: occurrences folded
// within a minute of an entry's first, the six newest entries, the display
// name, and the time and count texts of a book line read back.
#include "preamp/upnp/connectedamplifier.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "preamp/upnp/errorbook.h"
#include "tests/support/logcapture.h"

namespace pt = boost::posix_time;

namespace {

// Set by a test whose wall clock must fail to read, as on a 32-bit time_t
// from 2038-01-19 on.
std::atomic<bool> gWallClockFails{false};
// Set by a test whose wall clock must read this time (0: the real one).
std::atomic<long long> gWallClockAt{0};

}  // namespace

// The wall clock as the firmware reads it.
extern "C" time_t time(time_t* out) {
    if (gWallClockFails.load()) {
        errno = EOVERFLOW;
        return static_cast<time_t>(-1);
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (gWallClockAt.load() != 0) now.tv_sec = static_cast<time_t>(gWallClockAt.load());
    if (out != nullptr) *out = now.tv_sec;
    return now.tv_sec;
}

namespace {

const pt::ptime kStart = pt::time_from_string("2017-03-05 14:02:09");

AmpErrorVector Entries(std::initializer_list<ErrorInfo> entries) { return AmpErrorVector(entries); }

TEST(ConnectedAmplifierTest, OccurrencesFoldWithinSixtySecondsOfTheFirst) {
    struct Case {
        const char* name;
        std::vector<long> offsets;
        AmpErrorVector expected;
    } cases[] = {
        {"sixty seconds fold", {0, 60}, Entries({{2, "2017-Mar-05 14:02:09"}})},
        {"sixty-one do not", {0, 61}, Entries({{1, "2017-Mar-05 14:03:10"}, {1, "2017-Mar-05 14:02:09"}})},
        {"counted from the first, not the latest",
         {0, 30, 70},
         Entries({{1, "2017-Mar-05 14:03:19"}, {2, "2017-Mar-05 14:02:09"}})},
        {"a clock set back folds", {0, -3600}, Entries({{2, "2017-Mar-05 14:02:09"}})},
        {"seven occurrences keep the six newest",
         {0, 100, 200, 300, 400, 500, 600},
         Entries({{1, "2017-Mar-05 14:12:09"},
                  {1, "2017-Mar-05 14:10:29"},
                  {1, "2017-Mar-05 14:08:49"},
                  {1, "2017-Mar-05 14:07:09"},
                  {1, "2017-Mar-05 14:05:29"},
                  {1, "2017-Mar-05 14:03:49"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectedAmplifier amp("uuid-1");
        for (long offset : c.offsets) amp.AddError("Clip", kStart + pt::seconds(offset));
        EXPECT_EQ(amp.GetErrors(), (AmpErrorMap{{"Clip", c.expected}}));
    }
}

// An error seen while the wall clock cannot be read is dated at the epoch,
// a time the book keeps and reads back, and folds with the next alike.
TEST(ConnectedAmplifierTest, AnErrorWhileTheClockCannotBeReadIsDatedAtTheEpoch) {
    gWallClockFails = true;
    ConnectedAmplifier amp("uuid-1");
    amp.AddError("Clip");
    amp.AddError("Clip");
    const pt::ptime book = AmplifierErrorBook::LocalTime();
    gWallClockFails = false;
    EXPECT_EQ(amp.GetErrors(), (AmpErrorMap{{"Clip", Entries({{2, "1970-Jan-01 00:00:00"}})}}));
    EXPECT_EQ(pt::to_simple_string(book), "1970-Jan-01 00:00:00");
}

// The book's time holds the years 1400 to 9999: a clock outside them is one
// that cannot be read, dated at the epoch, never an error dropped.
TEST(ConnectedAmplifierTest, AClockOutsideTheBooksYearsIsDatedAtTheEpoch) {
    auto newYear = [](int year) {
        std::tm local{};
        local.tm_year = year - 1900;
        local.tm_mday = 1;
        return std::optional<std::tm>(local);
    };
    const struct {
        std::optional<std::tm> local;
        const char* text;
    } cases[] = {
        {newYear(2017), "2017-Jan-01 00:00:00"},  {newYear(9999), "9999-Jan-01 00:00:00"},
        {newYear(10000), "1970-Jan-01 00:00:00"}, {newYear(1400), "1400-Jan-01 00:00:00"},
        {newYear(1399), "1970-Jan-01 00:00:00"},  {std::nullopt, "1970-Jan-01 00:00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrorTimeText(ErrorTime(c.local)), c.text) << c.text;

    // Only a 64-bit time_t reaches the year 10000.
    if (sizeof(std::time_t) < 8) return;
    gWallClockAt = 253402300800LL + 86400;  // 10000-01-02 00:00:00 UTC
    ConnectedAmplifier amp("uuid-1");
    EXPECT_NO_THROW(amp.AddError("Clip"));
    gWallClockAt = 0;
    EXPECT_EQ(amp.GetErrors(), (AmpErrorMap{{"Clip", Entries({{1, "1970-Jan-01 00:00:00"}})}}));
}

TEST(ConnectedAmplifierTest, DisplayNameNeedsProductNameAndSerial) {
    ConnectedAmplifier amp("uuid-1");
    EXPECT_EQ(amp.GetDisplayName(), "");
    amp.SetSerial("0042");
    EXPECT_EQ(amp.GetDisplayName(), "");
    amp.SetProductName("Q-Amp 500");
    EXPECT_EQ(amp.GetDisplayName(), "Q-Amp 500_0042");
    amp.SetSerial("");
    EXPECT_EQ(amp.GetDisplayName(), "");
}

TEST(ConnectedAmplifierTest, CountsReadAsAtoiReadsThemClampedToInt) {
    const std::pair<const char*, int> cases[] = {
        {"3", 3},
        {"3x", 3},
        {"abc", 0},
        {"", 0},
        {" \t7", 7},
        {"+5", 5},
        {"-2", -2},
        {"x2", 0},
        {"12 apples", 12},
        {"2147483647", INT_MAX},
        {"99999999999", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-99999999999", INT_MIN},
    };
    for (const auto& [count, expected] : cases) {
        SCOPED_TRACE(count);
        qtest::LogCapture log;
        ConnectedAmplifier amp("uuid-1");
        EXPECT_TRUE(amp.LoadError({"uuid-1", "Q-Amp 500", "0042", "Clip", count, "2017-Mar-05 14:02:09"}));
        EXPECT_EQ(amp.GetErrors(), (AmpErrorMap{{"Clip", Entries({{expected, "2017-Mar-05 14:02:09"}})}}));
        EXPECT_EQ(log.Text(), "");
    }
}

TEST(ConnectedAmplifierTest, TimeTextsReadBackOrAreRefused) {
    pt::ptime t;
    ASSERT_TRUE(ParseErrorTimeText("2017-Mar-05 14:02:09", t));
    EXPECT_EQ(t, kStart);
    EXPECT_EQ(ErrorTimeText(t), "2017-Mar-05 14:02:09");
    ASSERT_TRUE(ParseErrorTimeText("2016-Feb-29", t));
    EXPECT_EQ(ErrorTimeText(t), "2016-Feb-29 00:00:00");
    for (const char* bad : {"", "2017-Feb-29 10:00:00", "2017-Mar-05 14:60:00", "2017-Mar-05 14:02:09 ",
                            "2017-MAR-05 14:02:09", "17-Mar-05 14:02:09", "2017-Mar-5 14:02:09",
                            "2017-Mar-05T14:02:09", "2017-Mar-05 +4:02:09", "0000-Jan-01"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseErrorTimeText(bad, t));
    }
}

}  // namespace
