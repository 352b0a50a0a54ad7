// The error book and its file on the unit's flash: what events record, the
// bounds of what peers may fill, and saves and loads that keep the book whole.
#include "preamp/upnp/errorbook.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quellon-net-common/quellon-net/servicetypes.h"
#include "tests/support/logcapture.h"
#include "tests/support/testsupport.h"
#include "tests/support/unitlayout.h"

namespace pt = boost::posix_time;
namespace fs = boost::filesystem;

namespace {

// Kills every process of the session `sid`; false when none was left.
bool KillSession(pid_t sid) {
    bool found = false;
    for (fs::directory_iterator it("/proc"), end; it != end; ++it) {
        const std::string stat = qtest::ReadFile((it->path() / "stat").string());
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0, pgrp = 0, session = 0;
        rest >> state >> ppid >> pgrp >> session;
        if (session != sid || state == "Z") continue;
        found = true;
        ::kill(static_cast<pid_t>(std::stol(it->path().filename().string())), SIGKILL);
    }
    return found;
}

const pt::ptime kStart = pt::time_from_string("2017-03-05 14:02:09");

std::string Golden(const std::string& name) {
    const std::string path = qtest::SourceDir() + "/tests/preamp/upnp/data/" + name;
    EXPECT_TRUE(qtest::Exists(path)) << path;
    return qtest::ReadFile(path);
}

AmpErrorVector Entries(std::initializer_list<ErrorInfo> entries) { return AmpErrorVector(entries); }

// A unit root laid out as the unit's file systems, and a book whose clock the
// test sets.
class ErrorBookTest : public ::testing::Test {
protected:
    std::string BookFile() const { return root / "writeable/amplifier_errors.csv"; }
    std::string Book() const { return qtest::ReadFile(BookFile()); }

    // What the unit's /writeable holds besides the book.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        for (fs::directory_iterator it(root / "writeable"), end; it != end; ++it)
            if (it->path().filename() != "amplifier_errors.csv" && it->path().filename() != ".filler")
                names.push_back(it->path().filename().string());
        return names;
    }

    void Name(AmplifierErrorBook& b, const std::string& uuid, const std::string& product,
              const std::string& serial) {
        b.OnProductEvent(uuid, {{"ProductName", product}, {"ManufacturerName", "Quellon Amplifiers"}});
        b.OnDeviceEvent(uuid, {{"Serial", serial}});
    }

    // One "1" event of `key`, `seconds` after the start.
    void Error(const std::string& uuid, const std::string& key, long seconds) {
        now = kStart + pt::seconds(seconds);
        book.OnAmplifierEvent(uuid, {{key, "1"}});
    }

    // A book file of `count` stored histories, "uuid-amp-<i>" with one Clip each.
    void WriteStoredBook(int count) {
        std::ostringstream file;
        for (int i = 0; i < count; ++i)
            file << "uuid-amp-" << i << ",Q-Amp 500," << 1000 + i << ",Clip,1,2017-Mar-01 08:00:00\n";
        qtest::WriteFile(BookFile(), file.str());
    }
    // Every history of WriteStoredBook(count) is in `amps` as it was stored.
    void ExpectStoredKept(AmplifierMap& amps, int count) {
        for (int i = 0; i < count; ++i) {
            const std::string uuid = "uuid-amp-" + std::to_string(i);
            ASSERT_EQ(amps.count(uuid), 1u) << uuid;
            EXPECT_EQ(amps[uuid]->GetErrors().at("Clip"), Entries({{1, "2017-Mar-01 08:00:00"}})) << uuid;
        }
    }

    // `devices` amplifiers of the maker's, each named (a product name and a
    // serial of `textBytes`) and with `keys` errors of that length, published
    // by `hosts` hosts ("10.0.x.y") in turn. The book's bytes and the heap
    // stay bounded meanwhile. Returns the newest's UUID.
    std::string Flood(AmplifierErrorBook& b, int devices, int hosts, int keys, size_t textBytes) {
#ifdef __GLIBC__
        const size_t heapBefore = mallinfo2().uordblks;
#endif
        qnet::EventVariables flags;
        for (int key = 0; key < keys; ++key) {
            std::string name = "Signal" + std::to_string(key);
            flags.emplace_back(name + std::string(textBytes - std::min(textBytes, name.size()), 'k'), "1");
        }
        std::string uuid;
        for (int device = 0; device < devices; ++device) {
            const int host = device % hosts;
            const std::string address =
                "10.0." + std::to_string(host / 250) + "." + std::to_string(host % 250);
            uuid = "4d696e69-444c-164e-9d41-" + std::to_string(100000000000 + device);
            b.OnProductEvent(
                uuid,
                {{"ProductName", std::string(textBytes, 'N')}, {"ManufacturerName", "Quellon Amplifiers"}},
                address);
            b.OnDeviceEvent(uuid, {{"Serial", std::to_string(device) + std::string(textBytes, 'S')}},
                            address);
            b.OnAmplifierEvent(uuid, flags, address);
            EXPECT_LE(b.BookBytes(), AmplifierErrorBook::kMaxBookBytes);
        }
#ifdef __GLIBC__
        const size_t heapAfter = mallinfo2().uordblks;
        EXPECT_LT(heapAfter - std::min(heapAfter, heapBefore), 16u << 20);
#endif
        return uuid;
    }

    // Every history of WriteStoredBook(stored) is kept, and a flood's
    // amplifiers hold at most the rest of the places, its newest among them.
    void ExpectFloodKeptToTheRest(const AmplifierErrorBook& b, int stored, const std::string& newest) {
        AmplifierMap amps;
        b.GetAmplifiers(amps);
        ExpectStoredKept(amps, stored);
        const size_t flood = amps.size() - static_cast<size_t>(stored);
        EXPECT_LE(flood, AmplifierErrorBook::kMaxAmplifiers - static_cast<size_t>(stored));
        EXPECT_GT(flood, 10u);
        EXPECT_EQ(amps.count(newest), 1u);
    }

    AmpErrorMap Errors(const AmplifierErrorBook& b, const std::string& uuid) {
        AmplifierMap amps;
        b.GetAmplifiers(amps);
        return amps.count(uuid) ? amps[uuid]->GetErrors() : AmpErrorMap{};
    }

    qtest::LogCapture log;
    qtest::TempDir root;
    qtest::UnitLayout layout{root.path()};
    qtest::ScopedEnv ampRoot{"AMP_ROOT", root.path().c_str()};
    pt::ptime now = kStart;
    AmplifierErrorBook book{[this] { return now; }};
};

TEST_F(ErrorBookTest, OccurrencesAreFoldedAndWrittenInBookOrder) {
    Name(book, "uuid-amp-1", "Q-Amp 500", "0042");
    Name(book, "uuid-amp-0", "Q-Amp 250", "0007");
    Error("uuid-amp-1", "Overtemp", 0);
    Error("uuid-amp-1", "Clip", 5);
    Error("uuid-amp-1", "Overtemp", 10);
    Error("uuid-amp-1", "Overtemp", 20);
    Error("uuid-amp-0", "DC", 30);
    Error("uuid-amp-1", "Overtemp", 61);

    EXPECT_EQ(Book(), Golden("folding.csv"));
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_EQ(book.GetMostRecentError(), "Q-Amp 500_0042 : Overtemp");
    EXPECT_EQ(log.Count("UUID uuid-amp-1, Overtemp"), 4u);
    EXPECT_EQ(log.Count("UUID uuid-amp-1, Serial: 0042"), 1u);
    EXPECT_EQ(log.Count("UUID uuid-amp-1, name: Q-Amp 500"), 1u);
}

TEST_F(ErrorBookTest, BookReadsBackWithTheSameHistories) {
    Name(book, "uuid-amp-1", "Q-Amp 500", "0042");
    Name(book, "uuid-amp-0", "Q-Amp 250", "0007");
    for (long t : {0, 5, 10, 20, 61}) Error("uuid-amp-1", t == 5 ? "Clip" : "Overtemp", t);
    Error("uuid-amp-0", "DC", 30);
    const std::string written = Book();

    AmplifierErrorBook loaded;
    loaded.LoadErrors();
    AmplifierMap before, after;
    book.GetAmplifiers(before);
    loaded.GetAmplifiers(after);
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [uuid, amp] : before) {
        SCOPED_TRACE(uuid);
        ASSERT_EQ(after.count(uuid), 1u);
        EXPECT_EQ(after[uuid]->GetDisplayName(), amp->GetDisplayName());
        EXPECT_EQ(after[uuid]->GetErrors(), amp->GetErrors());
    }
    EXPECT_EQ(loaded.GetMostRecentError(), "");  // not kept across a restart

    loaded.SaveErrors();
    EXPECT_EQ(Book(), written);
}

TEST_F(ErrorBookTest, MoreThanSixLinesOfOneKeyLoadTheSixNewest) {
    std::ostringstream file;
    for (int minute = 9; minute >= 1; --minute)
        file << "uuid-a,Q-Amp 500,0042,Clip," << minute << ",2017-Mar-05 14:0" << minute << ":00\n";
    qtest::WriteFile(BookFile(), file.str());
    book.LoadErrors();
    AmpErrorVector expected;
    for (int minute = 9; minute >= 4; --minute)
        expected.emplace_back(minute, "2017-Mar-05 14:0" + std::to_string(minute) + ":00");
    EXPECT_EQ(Errors(book, "uuid-a"), (AmpErrorMap{{"Clip", expected}}));
}

TEST_F(ErrorBookTest, ErrorsBeforeTheNameAreKeptAndWrittenOnceNamed) {
    Error("uuid-amp-1", "Overtemp", 0);
    EXPECT_EQ(book.GetMostRecentError(), " : Overtemp");
    EXPECT_TRUE(qtest::Exists(BookFile()));
    EXPECT_EQ(Book(), "");

    book.OnDeviceEvent("uuid-amp-1", {{"Serial", "0042"}});
    Error("uuid-amp-1", "Clip", 1);
    EXPECT_EQ(Book(), "");  // product name still unknown
    EXPECT_EQ(book.GetMostRecentError(), " : Clip");

    book.OnProductEvent("uuid-amp-1",
                        {{"ProductName", "Q-Amp 500"}, {"ManufacturerName", "Quellon Amplifiers"}});
    Error("uuid-amp-1", "Clip", 2);
    EXPECT_EQ(Book(),
              "uuid-amp-1,Q-Amp 500,0042,Clip,2,2017-Mar-05 14:02:10\n"
              "uuid-amp-1,Q-Amp 500,0042,Overtemp,1,2017-Mar-05 14:02:09\n");
}

TEST_F(ErrorBookTest, ZeroEventClearsOnlyTheSameMostRecentError) {
    Name(book, "uuid-amp-1", "Q-Amp 500", "0042");
    Name(book, "uuid-amp-2", "Q-Amp 250", "0007");
    Error("uuid-amp-1", "Clip", 0);

    book.OnAmplifierEvent("uuid-amp-2", {{"Clip", "0"}});                  // another amplifier
    book.OnAmplifierEvent("uuid-amp-1", {{"Overtemp", "0"}});              // another key
    book.OnAmplifierEvent("uuid-amp-1", {{"Clip", "yes"}, {"Clip", ""}});  // neither "1" nor "0"
    EXPECT_EQ(book.GetMostRecentError(), "Q-Amp 500_0042 : Clip");

    book.OnDeviceEvent("uuid-amp-1", {{"Serial", "0043"}});  // renamed since
    book.OnAmplifierEvent("uuid-amp-1", {{"Clip", "0"}});
    EXPECT_EQ(book.GetMostRecentError(), "Q-Amp 500_0042 : Clip");

    Error("uuid-amp-1", "Clip", 1);
    book.OnAmplifierEvent("uuid-amp-1", {{"Clip", "0"}});
    EXPECT_EQ(book.GetMostRecentError(), "");
    EXPECT_EQ(log.Count("ClearMostRecentError"), 1u);

    book.OnAmplifierEvent("uuid-gone", {{"Clip", "0"}});
    EXPECT_EQ(log.Count("Cannot remove error, amplifier not connected"), 1u);
}

TEST_F(ErrorBookTest, EventsAreToldApartByServiceIdIgnoringCase) {
    auto upper = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    book.OnEvent(upper(QUELLONNETDEVICE_SERVICE_ID), "uuid-1", {{"Serial", "0042"}});
    book.OnEvent(upper(PRODUCT_SERVICE_ID), "uuid-1",
                 {{"ProductName", "Q-Amp 500"}, {"ManufacturerName", "Quellon Amplifiers"}});
    book.OnEvent(upper(QUELLONNETAMPLIFIER_SERVICE_ID), "uuid-1", {{"Clip", "1"}});
    EXPECT_EQ(book.GetMostRecentError(), "Q-Amp 500_0042 : Clip");

    // Other services' variables of the same names change nothing.
    for (const std::string& other :
         {QUELLONNET_SERVICE_ID, QUELLONNETAMPLIFIER_SERVICE_TYPE, std::string("")}) {
        SCOPED_TRACE(other);
        book.OnEvent(other, "uuid-1", {{"Serial", "0"}, {"Overtemp", "1"}, {"Clip", "0"}});
        book.OnEvent(other, "uuid-2",
                     {{"Serial", "0007"}, {"ProductName", "X"}, {"ManufacturerName", "Quellon Amplifiers"}});
        EXPECT_TRUE(book.AmplifierExists("uuid-1"));
        EXPECT_FALSE(book.AmplifierExists("uuid-2"));
        EXPECT_EQ(book.GetMostRecentError(), "Q-Amp 500_0042 : Clip");
    }
}

TEST_F(ErrorBookTest, OneEventMayRecordSeveralErrorsInOrder) {
    Name(book, "uuid-amp-1", "Q-Amp 500", "0042");
    book.OnAmplifierEvent("uuid-amp-1", {{"Overtemp", "1"}, {"Clip", "0"}, {"DC", "1"}});
    EXPECT_EQ(book.GetMostRecentError(), "Q-Amp 500_0042 : DC");
    EXPECT_EQ(Errors(book, "uuid-amp-1").size(), 2u);
}

// A peer decides how many flags an event carries and how many amplifiers
// and keys it names: one event is one occurrence of each error and one save,
// and the book keeps a bounded number of both, saying once what it refused.
TEST_F(ErrorBookTest, EventsAreOneSaveAndTheBookIsBounded) {
    int saves = 0;
    AmplifierErrorBook counted([this] { return now; }, [&](AmplifierSnapshot) { ++saves; });
    Name(counted, "uuid-amp-1", "Q-Amp 500", "0042");
    qnet::EventVariables flags(1500, {"Clip", "1"});
    for (size_t i = 0; i < AmplifierErrorBook::kMaxKeys + 8; ++i)
        flags.push_back({"Flag" + std::to_string(i), "1"});
    counted.OnAmplifierEvent("uuid-amp-1", flags);
    EXPECT_EQ(saves, 1);
    const AmpErrorMap errors = Errors(counted, "uuid-amp-1");
    EXPECT_EQ(errors.size(), AmplifierErrorBook::kMaxKeys);
    EXPECT_EQ(errors.at("Clip"), Entries({{1, "2017-Mar-05 14:02:09"}}));
    EXPECT_EQ(log.Occurrences("errors of amplifier uuid-amp-1"), 1u);
    // The last flag of the event, refused or not, names the most recent error.
    EXPECT_EQ(counted.GetMostRecentError(),
              "Q-Amp 500_0042 : Flag" + std::to_string(AmplifierErrorBook::kMaxKeys - 2));

    counted.OnAmplifierEvent("uuid-amp-1", {{"Flag99", "1"}});  // refused: no save
    EXPECT_EQ(saves, 1);
    // A new amplifier in a full book takes the least recently seen one's place.
    const size_t more = AmplifierErrorBook::kMaxAmplifiers + 5;
    for (size_t i = 0; i < more; ++i)
        counted.OnAmplifierEvent("uuid-amp-x" + std::to_string(i), {{"Clip", "1"}});
    AmplifierMap amps;
    counted.GetAmplifiers(amps);
    EXPECT_EQ(amps.size(), AmplifierErrorBook::kMaxAmplifiers);
    EXPECT_EQ(amps.count("uuid-amp-1"), 0u);
    EXPECT_EQ(amps.count("uuid-amp-x4"), 0u);
    EXPECT_EQ(amps.count("uuid-amp-x5"), 1u);
    EXPECT_EQ(log.Occurrences("amplifiers with errors: uuid-amp-1, the least recently seen, makes room for "
                              "uuid-amp-x" +
                              std::to_string(AmplifierErrorBook::kMaxAmplifiers - 1)),
              1u)
        << log.Text();
    EXPECT_EQ(log.Occurrences("the least recently seen"), 1u);
    EXPECT_EQ(saves, static_cast<int>(1 + more));
}

// Peers write the texts: one longer than a real one is refused (a UUID, an
// error key: two cut ones could become one) or cut (a product name, a
// serial), said once each, and the book stays within its bytes.
TEST_F(ErrorBookTest, PeerTextsAreBoundedWhereTheyEnter) {
    const std::string name(60000, 'N'), serial(60000, 'S');
    AmplifierSnapshot last;
    AmplifierErrorBook attacked{[this] { return now; },
                                [&](AmplifierSnapshot amps) { last = std::move(amps); }};
    for (int device = 0; device < 5; ++device) {
        const std::string uuid = "uuid-" + std::to_string(device);
        Name(attacked, uuid, name, serial);
        for (int round = 0; round < 8; ++round) {
            now = kStart + pt::seconds(61 * round);
            qnet::EventVariables flags;
            for (int key = 0; key < 60; ++key)
                flags.emplace_back(std::string(900, 'k') + std::to_string(key), "1");
            // 63 and 64 bytes: at the bound
            for (int key = 0; key < 70; ++key)
                flags.emplace_back(std::to_string(key) + std::string(62, 'k'), "1");
            attacked.OnAmplifierEvent(uuid, flags);
            ASSERT_LE(attacked.BookBytes(), AmplifierErrorBook::kMaxBookBytes);
        }
    }
    attacked.OnAmplifierEvent(std::string(200, 'u'), {{"Clip", "1"}});
    EXPECT_FALSE(attacked.AmplifierExists(std::string(200, 'u')));

    const std::string text = amp::ErrorBookText(last);
    EXPECT_EQ(text.size(), attacked.BookBytes());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5 * 64 * 6);
    AmplifierMap amps;
    attacked.GetAmplifiers(amps);
    ASSERT_EQ(amps.size(), 5u);
    EXPECT_EQ(amps.at("uuid-0")->GetDisplayName(), std::string(64, 'N') + "_" + std::string(64, 'S'));
    for (const auto& [key, entries] : amps.at("uuid-0")->GetErrors()) EXPECT_LE(key.size(), 64u);
    for (const char* said : {"cuts a product name of 60000 bytes from uuid-0 to 64 (said once)",
                             "cuts a serial of 60000 bytes from uuid-0 to 64 (said once)",
                             "refuses an error key of 901 bytes from uuid-0 (at most 64; said once)",
                             "refuses a device UUID of 200 bytes (at most 128; said once)"})
        EXPECT_EQ(log.Occurrences(said), 1u) << said;

    // What was cut reads back as it was kept.
    amp::WriteErrorBook(text);
    AmplifierErrorBook loaded;
    loaded.LoadErrors();
    EXPECT_EQ(loaded.BookBytes(), text.size());
    AmplifierMap read;
    loaded.GetAmplifiers(read);
    EXPECT_EQ(read.at("uuid-0")->GetErrors(), amps.at("uuid-0")->GetErrors());
}

// A host that publishes a thousand amplifiers, each with its errors, keeps
// the book within its bounds: its places, its bytes and the memory it takes.
TEST_F(ErrorBookTest, AThousandAmplifiersWithErrorsKeepTheBookBounded) {
    AmplifierSnapshot last;
    AmplifierErrorBook flooded{[this] { return now; },
                               [&](AmplifierSnapshot amps) { last = std::move(amps); }};
#ifdef __GLIBC__
    const size_t heapBefore = mallinfo2().uordblks;
#endif
    // Two dozen errors each: the bytes run out before the places.
    qnet::EventVariables flags;
    for (int key = 0; key < 24; ++key) flags.emplace_back("Signal" + std::to_string(key), "1");
    for (int device = 0; device < 1000; ++device) {
        const std::string uuid = "4d696e69-444c-164e-9d41-" + std::to_string(100000000000 + device);
        Name(flooded, uuid, std::string(1000, 'N'), std::to_string(device) + std::string(1000, 'S'));
        flooded.OnAmplifierEvent(uuid, flags);
        ASSERT_LE(flooded.BookBytes(), AmplifierErrorBook::kMaxBookBytes);
    }
    last.clear();
    flooded.SaveErrors();
#ifdef __GLIBC__
    const size_t heapAfter = mallinfo2().uordblks;
    EXPECT_LT(heapAfter - std::min(heapAfter, heapBefore), 16u << 20);
#endif
    AmplifierMap amps;
    flooded.GetAmplifiers(amps);
    EXPECT_LE(amps.size(), AmplifierErrorBook::kMaxAmplifiers);
    EXPECT_GT(amps.size(), 10u);
    EXPECT_EQ(amps.count("4d696e69-444c-164e-9d41-100000000999"), 1u);  // the newest is kept
    EXPECT_EQ(amp::ErrorBookText(last).size(), flooded.BookBytes());
    EXPECT_EQ(log.Occurrences("the least recently seen, makes room"), 1u) << log.Text();
}

// The places are shared by the host that publishes the amplifiers: one host
// publishing a thousand amplifiers with errors lets go only of its own, as
// its places or the book's bytes run out, while every stored history of the
// other hosts stays, whether its host has published since the start or not
// yet (the book file keeps no host); the book and the heap stay bounded.
TEST_F(ErrorBookTest, OneHostPublishingManyAmplifiersLetsGoOnlyOfItsOwn) {
    constexpr int kStored = 160;  // four hosts' forty each
    struct Case {
        const char* name;
        int keys;          // errors of each of the host's amplifiers
        size_t textBytes;  // of their product names, serials and keys
    } cases[] = {
        {"the places run out", 1, 8},
        {"the bytes run out", static_cast<int>(AmplifierErrorBook::kMaxKeys),
         ConnectedAmplifier::kMaxKeyBytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteStoredBook(kStored);
        AmplifierErrorBook loaded{[this] { return now; }, [](AmplifierSnapshot) {}};
        loaded.LoadErrors();
        // Three of the hosts publish their amplifiers again; the fourth's not yet.
        for (int i = 0; i < kStored * 3 / 4; ++i)
            loaded.OnDeviceEvent("uuid-amp-" + std::to_string(i), {{"Serial", std::to_string(1000 + i)}},
                                 "192.168.1." + std::to_string(10 + i / 40));
        ExpectFloodKeptToTheRest(loaded, kStored, Flood(loaded, 1000, 1, c.keys, c.textBytes));
    }
}

// Anyone may announce a device under any UUID: a host that claims the UUIDs
// of stored amplifiers and of one that another host published in this run
// (names them, books an error of each, removes them) and then floods the
// book gets no hold of their histories. The host a history began under, and
// a stored amplifier's first publisher in this run, may still remove it.
TEST_F(ErrorBookTest, AHostClaimingOthersUuidsGetsNoHoldOfTheirHistories) {
    constexpr int kStored = 40;
    WriteStoredBook(kStored);
    AmplifierErrorBook loaded{[this] { return now; }, [](AmplifierSnapshot) {}};
    loaded.LoadErrors();
    const std::string owner = "192.168.1.10", attacker = "192.168.1.66";
    for (int i = 0; i < kStored; ++i)
        loaded.OnDeviceEvent("uuid-amp-" + std::to_string(i), {{"Serial", std::to_string(1000 + i)}}, owner);
    loaded.OnDeviceEvent("uuid-live", {{"Serial", "2000"}}, owner);
    loaded.OnAmplifierEvent("uuid-live", {{"Clip", "1"}}, owner);

    std::vector<std::string> claimed{"uuid-live"};
    for (int i = 0; i < kStored; ++i) claimed.push_back("uuid-amp-" + std::to_string(i));
    for (const std::string& uuid : claimed) {
        loaded.OnDeviceEvent(uuid, {{"Serial", "6666"}}, attacker);
        loaded.OnAmplifierEvent(uuid, {{"Spoof", "1"}}, attacker);
        loaded.OnDeviceEvent(uuid, {{"Serial", "0"}}, attacker);
    }
    for (int device = 0; device < 1000; ++device)
        loaded.OnAmplifierEvent("uuid-flood-" + std::to_string(device), {{"Clip", "1"}}, attacker);

    AmplifierMap amps;
    loaded.GetAmplifiers(amps);
    ExpectStoredKept(amps, kStored);
    ASSERT_EQ(amps.count("uuid-live"), 1u);
    EXPECT_EQ(amps["uuid-live"]->GetErrors().at("Clip"), Entries({{1, "2017-Mar-05 14:02:09"}}));
    EXPECT_EQ(amps.size(), AmplifierErrorBook::kMaxAmplifiers);
    EXPECT_EQ(amps.count("uuid-flood-999"), 1u);  // the flood lets go of its own
    EXPECT_EQ(log.Occurrences("Error book keeps amplifier uuid-live: its removal came from 192.168.1.66"), 1u)
        << log.Text();

    loaded.OnDeviceEvent("uuid-live", {{"Serial", "0"}}, owner);
    EXPECT_FALSE(loaded.AmplifierExists("uuid-live"));
    // Claimed by two hosts, a stored amplifier is removed by neither.
    loaded.OnDeviceEvent("uuid-amp-0", {{"Serial", "0"}}, owner);
    EXPECT_TRUE(loaded.AmplifierExists("uuid-amp-0"));
}

// Who may remove an amplifier with a history ("Serial" "0"). The book file
// keeps no host: a stored amplifier that goes away is removed at the word of
// the one host that published it since the book was read; while another
// host claims it too, of neither; one never published in this run stays. An
// amplifier of this run stays with the first host that published it, even
// when another host books its first error.
TEST_F(ErrorBookTest, AnAmplifierIsRemovedOnlyByTheHostItIsKnownBy) {
    const std::string owner = "192.168.1.10", other = "192.168.1.66";
    WriteStoredBook(3);
    AmplifierErrorBook loaded{[this] { return now; }, [](AmplifierSnapshot) {}};
    loaded.LoadErrors();
    loaded.OnDeviceEvent("uuid-amp-0", {{"Serial", "1000"}}, owner);
    loaded.OnDeviceEvent("uuid-amp-1", {{"Serial", "1001"}}, owner);
    loaded.OnDeviceEvent("uuid-amp-1", {{"Serial", "6666"}}, other);
    loaded.OnDeviceEvent("uuid-live", {{"Serial", "2000"}}, owner);
    loaded.OnAmplifierEvent("uuid-live", {{"Spoof", "1"}}, other);
    loaded.OnAmplifierEvent("uuid-live", {{"Clip", "1"}}, owner);
    for (const char* uuid : {"uuid-amp-0", "uuid-amp-1", "uuid-amp-2", "uuid-live"})
        loaded.OnDeviceEvent(uuid, {{"Serial", "0"}}, other);
    for (const char* uuid : {"uuid-amp-0", "uuid-amp-1", "uuid-amp-2", "uuid-live"})
        EXPECT_TRUE(loaded.AmplifierExists(uuid)) << uuid;

    for (const char* uuid : {"uuid-amp-0", "uuid-amp-1", "uuid-amp-2", "uuid-live"})
        loaded.OnDeviceEvent(uuid, {{"Serial", "0"}}, owner);
    EXPECT_FALSE(loaded.AmplifierExists("uuid-amp-0"));
    EXPECT_TRUE(loaded.AmplifierExists("uuid-amp-1"));  // claimed by two
    EXPECT_TRUE(loaded.AmplifierExists("uuid-amp-2"));  // published by none
    EXPECT_FALSE(loaded.AmplifierExists("uuid-live"));
}

// Hosts holding nothing, however many (an attacker's rotating addresses),
// take room only among this run's histories: every stored history stays,
// the newcomers share the room left, and the book and the heap stay bounded.
TEST_F(ErrorBookTest, ManyHostsHoldingNothingTakeNoStoredHistorysPlace) {
    constexpr int kStored = 160;
    struct Case {
        const char* name;
        int hosts;
        int devices;       // of each host
        int keys;          // errors of each amplifier
        size_t textBytes;  // of their product names, serials and keys
    } cases[] = {
        {"20 hosts, a hundred amplifiers each", 20, 100, 1, 8},
        {"2,000 hosts, one amplifier each", 2000, 1, 1, 8},
        {"2,000 hosts whose amplifiers fill the bytes", 2000, 1,
         static_cast<int>(AmplifierErrorBook::kMaxKeys), ConnectedAmplifier::kMaxKeyBytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteStoredBook(kStored);
        AmplifierErrorBook loaded{[this] { return now; }, [](AmplifierSnapshot) {}};
        loaded.LoadErrors();
        ExpectFloodKeptToTheRest(loaded, kStored,
                                 Flood(loaded, c.hosts * c.devices, c.hosts, c.keys, c.textBytes));
    }
}

// An amplifier whose lines grow past the byte bound takes room only from its
// own host: a host holding more of the bytes keeps every amplifier, and the
// grown one's new errors are refused until room comes.
TEST_F(ErrorBookTest, AGrowingAmplifierTakesNoRoomFromAnotherHost) {
    const std::string owner = "192.168.1.10", attacker = "192.168.1.66";
    // Lines of the longest texts: a host's amplifier holds about 130 KB at most.
    auto uuidOf = [](const std::string& name) {
        return name + std::string(ConnectedAmplifier::kMaxUuidBytes - name.size(), 'u');
    };
    AmplifierErrorBook grown{[this] { return now; }, [](AmplifierSnapshot) {}};
    auto fill = [&](const std::string& uuid, const std::string& host, int firstKey, int keys) {
        Name(grown, uuid, std::string(64, 'N'), std::string(64, 'S'));
        for (int round = 0; round < static_cast<int>(ConnectedAmplifier::kMaxEntries); ++round) {
            qnet::EventVariables flags;
            for (int key = firstKey; key < firstKey + keys; ++key)
                flags.emplace_back(std::to_string(key) + std::string(60, 'k'), "1");
            now = kStart + pt::seconds(61 * round);
            grown.OnAmplifierEvent(uuid, flags, host);
        }
    };
    for (int amplifier = 0; amplifier < 7; ++amplifier)
        fill(uuidOf("owner-" + std::to_string(amplifier)), owner, 0,
             static_cast<int>(AmplifierErrorBook::kMaxKeys));
    const std::string grower = uuidOf("grower");
    for (int key = 0; key < static_cast<int>(AmplifierErrorBook::kMaxKeys); key += 8)
        fill(grower, attacker, key, 8);

    for (int amplifier = 0; amplifier < 7; ++amplifier)
        EXPECT_TRUE(grown.AmplifierExists(uuidOf("owner-" + std::to_string(amplifier)))) << amplifier;
    EXPECT_LE(grown.BookBytes(), AmplifierErrorBook::kMaxBookBytes);
    size_t entries = 0;
    for (const auto& [key, history] : Errors(grown, grower)) entries += history.size();
    EXPECT_LT(entries, AmplifierErrorBook::kMaxKeys * ConnectedAmplifier::kMaxEntries);
    EXPECT_EQ(log.Occurrences("gets no room"), 1u) << log.Text();
    EXPECT_EQ(log.Occurrences("makes room"), 0u) << log.Text();
}

// A stored book that names as many amplifiers as the book keeps gives way
// only to a new amplifier with an error: those not seen since the start
// first, the one with the oldest newest entry first. Devices that only
// publish a serial, however many, take no amplifier's place.
TEST_F(ErrorBookTest, AFullBookReadBackGivesWayOnlyToANewAmplifierWithAnError) {
    AmplifierSnapshot stored;
    AmplifierErrorBook filler{[this] { return now; },
                              [&](AmplifierSnapshot amps) { stored = std::move(amps); }};
    for (size_t i = 0; i < AmplifierErrorBook::kMaxAmplifiers; ++i) {
        const std::string uuid = "uuid-amp-" + std::to_string(i);
        Name(filler, uuid, "Q-Amp 500", "0042");
        now = kStart + pt::seconds(100 * static_cast<long>(i));
        filler.OnAmplifierEvent(uuid, {{"Clip", "1"}});
    }
    now = kStart - pt::seconds(1000);
    filler.OnAmplifierEvent("uuid-amp-5", {{"DC", "1"}});  // an older entry beside a newer one
    amp::SaveErrorBook(stored);

    AmplifierErrorBook loaded{[this] { return now; }};
    loaded.LoadErrors();
    for (size_t i = 0; i < 2 * AmplifierErrorBook::kMaxUnbooked; ++i)
        loaded.OnDeviceEvent("uuid-unit-" + std::to_string(i), {{"Serial", std::to_string(i)}});
    // Seen again since the start: the oldest entries, but not the least recently seen.
    loaded.OnAmplifierEvent("uuid-amp-0", {{"Clip", "0"}});
    Name(loaded, "uuid-new", "Q-Amp 700", "0077");
    now = kStart + pt::hours(10);
    loaded.OnAmplifierEvent("uuid-new", {{"Overtemp", "1"}});
    Name(loaded, "uuid-newer", "Q-Amp 700", "0078");

    for (const char* kept : {"uuid-amp-0", "uuid-amp-2", "uuid-amp-5", "uuid-new", "uuid-newer"})
        EXPECT_TRUE(loaded.AmplifierExists(kept)) << kept;
    EXPECT_FALSE(loaded.AmplifierExists("uuid-amp-1"));
    EXPECT_FALSE(loaded.AmplifierExists("uuid-unit-0"));  // the oldest device without errors gave way
    EXPECT_EQ(loaded.GetMostRecentError(), "Q-Amp 700_0077 : Overtemp");
    const std::string saved = Book();
    EXPECT_NE(saved.find("uuid-new,Q-Amp 700,0077,Overtemp,1,2017-Mar-06 00:02:09\n"), std::string::npos)
        << saved;
    EXPECT_EQ(saved.find("uuid-amp-1,"), std::string::npos) << saved;
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), AmplifierErrorBook::kMaxAmplifiers + 1);
    EXPECT_EQ(log.Occurrences("the least recently seen, makes room"), 2u) << log.Text();
}

// Units of the maker's publish a serial too, an unconfigured one under a new
// UUID at every start: however many come, a stored history stays.
TEST_F(ErrorBookTest, DevicesWithoutErrorsNeverTakeAStoredHistorysPlace) {
    struct Case {
        const char* name;
        int stored;
        int serialOnly;
        const char* erring;  // the device whose error saves the book
    } cases[] = {
        {"a book of 32, then 33 devices", 32, 33, "uuid-amp-0"},
        {"a book of 32, then 5 devices, one with an error", 32, 5, "uuid-unit-4"},
        {"a book of 40", 40, 0, "uuid-amp-0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteStoredBook(c.stored);
        AmplifierErrorBook loaded{[this] { return now; }};
        loaded.LoadErrors();
        for (int i = 0; i < c.serialOnly; ++i) {
            const std::string uuid = "uuid-unit-" + std::to_string(i);
            Name(loaded, uuid, "Q-Amp 9", std::to_string(i));
        }
        loaded.OnAmplifierEvent(c.erring, {{"DC", "1"}});
        const std::string saved = Book();
        for (int i = 0; i < c.stored; ++i) {
            const std::string line =
                "uuid-amp-" + std::to_string(i) + ",Q-Amp 500," + std::to_string(1000 + i) + ",Clip,1,";
            EXPECT_NE(saved.find(line), std::string::npos) << line;
        }
        EXPECT_NE(saved.find(std::string(c.erring) + ","), std::string::npos) << saved;
    }
}

// Whatever happens to a save, a reader finds the former book or the new one,
// whole: never missing, empty or cut.
bool WholeBook(const std::string& text, size_t atLeastLines) {
    if (text.empty() || text.back() != '\n') return false;
    std::istringstream lines(text);
    size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        if (std::count(line.begin(), line.end(), ',') != 5) return false;
    return count >= atLeastLines;
}

TEST_F(ErrorBookTest, AReaderDuringSavesAlwaysFindsAWholeBook) {
    for (int i = 0; i < 32; ++i) Name(book, "uuid-amp-" + std::to_string(i), "Q-Amp 500", "0042");
    for (int i = 0; i < 32; ++i) Error("uuid-amp-" + std::to_string(i), "Clip", 0);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, bad{0};
    std::thread reader([&] {
        while (!done) {
            if (!WholeBook(Book(), 32)) ++bad;
            ++reads;
        }
    });
    // Each save starts mv, which is dear on a loaded machine: a few dozen
    // saves, and at least as many reads, show a torn save.
    for (int i = 1; i <= 50 || reads < 50; ++i) Error("uuid-amp-" + std::to_string(i % 32), "Clip", 61 * i);
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
}

TEST_F(ErrorBookTest, AKilledSaveLeavesAWholeBook) {
    for (int i = 0; i < 32; ++i) Name(book, "uuid-amp-" + std::to_string(i), "Q-Amp 500", "0042");
    for (int i = 0; i < 32; ++i) Error("uuid-amp-" + std::to_string(i), "Clip", 0);
    for (int kill = 0; kill < 5; ++kill) {
        const std::string before = Book();
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Its own session, so that the kill reaches the mv it runs too.
            setsid();
            for (int i = 1;; ++i) Error("uuid-amp-" + std::to_string(i % 32), "Clip", 61 * i);
        }
        ASSERT_TRUE(qtest::WaitUntil([&] { return Book() != before; }));
        ::kill(child, SIGKILL);
        KillSession(child);  // a running mv goes too
        waitpid(child, nullptr, 0);
        ASSERT_TRUE(qtest::WaitUntil([&] { return !KillSession(child); }));
        EXPECT_TRUE(WholeBook(Book(), 32)) << kill;
        Error("uuid-amp-0", "Clip", 100000 + kill);  // the next save writes it anew
        EXPECT_TRUE(WholeBook(Book(), 32)) << kill;
        EXPECT_TRUE(Leftovers().empty()) << kill;
    }
}

TEST_F(ErrorBookTest, DeviceEventsNameAndRemoveAmplifiers) {
    book.OnDeviceEvent("uuid-amp-1", {{"MAC", "00:11:22:33:44:55"}});  // no serial
    book.OnDeviceEvent("uuid-amp-1", {{"Serial", ""}});
    EXPECT_FALSE(book.AmplifierExists("uuid-amp-1"));

    book.OnDeviceEvent("uuid-amp-1", {{"Serial", "0042"}, {"Serial", "9999"}});  // the first counts
    Error("uuid-amp-1", "Clip", 0);
    ASSERT_TRUE(book.AmplifierExists("uuid-amp-1"));

    qtest::LogCapture removal;
    book.OnDeviceEvent("uuid-amp-1", {{"Serial", "0"}});
    EXPECT_FALSE(book.AmplifierExists("uuid-amp-1"));
    EXPECT_EQ(book.GetMostRecentError(), " : Clip");  // unchanged by the removal

    book.OnDeviceEvent("uuid-unknown", {{"Serial", "0"}});
    EXPECT_EQ(removal.Texts(), (std::vector<std::string>{"State var 'Serial' has value '0'", "Serial: 0",
                                                         "GetMostRecentError,  : Clip",
                                                         "State var 'Serial' has value '0'", "Serial: 0"}));
    book.RemoveConnectedAmplifier("uuid-unknown");
    EXPECT_TRUE(log.Contains("Can not remove amplifier: uuid-unknown does not exist"));
}

TEST_F(ErrorBookTest, ProductNameOnlyFromTheAmplifiersMaker) {
    struct Case {
        const char* maker;
        bool named;
    } cases[] = {{"Quellon Amplifiers", true},
                 {"quellon amplifiers", false},
                 {"Quellon Amplifiers ", false},
                 {"Quellon Amplifiers, Inc.", false},
                 {"", false},
                 {nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maker ? c.maker : "(no ManufacturerName)");
        AmplifierErrorBook b;
        qnet::EventVariables vars{{"ProductName", "Q-Amp 500"}};
        if (c.maker) vars.emplace_back("ManufacturerName", c.maker);
        b.OnDeviceEvent("uuid-1", {{"Serial", "0042"}});
        b.OnProductEvent("uuid-1", vars);
        AmplifierMap amps;
        b.GetAmplifiers(amps);
        EXPECT_EQ(amps.at("uuid-1")->GetDisplayName(), c.named ? "Q-Amp 500_0042" : "");
    }
    book.OnProductEvent("uuid-2", {{"ProductName", ""}, {"ManufacturerName", "Quellon Amplifiers"}});
    EXPECT_FALSE(book.AmplifierExists("uuid-2"));
}

TEST_F(ErrorBookTest, AmplifiersAreHandedOutAsCopies) {
    Name(book, "uuid-amp-1", "Q-Amp 500", "0042");
    Error("uuid-amp-1", "Clip", 0);
    AmplifierMap amps{{"stale", std::make_shared<ConnectedAmplifier>("stale")}};
    book.GetAmplifiers(amps);
    ASSERT_EQ(amps.size(), 1u);
    const std::shared_ptr<ConnectedAmplifier> copy = amps.at("uuid-amp-1");

    Error("uuid-amp-1", "Clip", 100);
    book.OnDeviceEvent("uuid-amp-1", {{"Serial", "0"}});
    EXPECT_EQ(copy->GetDisplayName(), "Q-Amp 500_0042");
    EXPECT_EQ(copy->GetErrors(), (AmpErrorMap{{"Clip", Entries({{1, "2017-Mar-05 14:02:09"}})}}));

    AmplifierErrorBook empty;
    empty.GetAmplifiers(amps);
    EXPECT_TRUE(amps.empty());
}

TEST_F(ErrorBookTest, PeerTextsCannotBreakTheLineFormat) {
    const std::string uuid = "uuid,one\ntwo";
    Name(book, uuid, "Amp, rev B\r\nnext", "12,34\n");
    book.OnAmplifierEvent(uuid, {{"Over,temp", "1"}});
    EXPECT_EQ(Book(), Golden("hostile.csv"));

    AmplifierErrorBook loaded;
    loaded.LoadErrors();
    AmplifierMap amps;
    loaded.GetAmplifiers(amps);
    ASSERT_EQ(amps.size(), 1u);
    ASSERT_EQ(amps.count("uuid;one two"), 1u);
    EXPECT_EQ(amps["uuid;one two"]->GetDisplayName(), "Amp; rev B  next_12;34 ");
    EXPECT_EQ(amps["uuid;one two"]->GetErrors(),
              (AmpErrorMap{{"Over;temp", Entries({{1, "2017-Mar-05 14:02:09"}})}}));
    // Log lines show the peer's line break as text.
    EXPECT_TRUE(log.Contains("UUID uuid,one\\0atwo, Over,temp")) << log.Text();
}

TEST_F(ErrorBookTest, DamagedLinesAreSkippedWithALogLine) {
    qtest::WriteFile(BookFile(), Golden("damaged.csv"));
    book.LoadErrors();

    EXPECT_EQ(Errors(book, "uuid-a"),
              (AmpErrorMap{{"Clip", Entries({{2, "2017-Mar-05 14:02:09"}, {4, "2017-Mar-03 00:00:00"}})}}));
    EXPECT_EQ(Errors(book, "uuid-b"), (AmpErrorMap{{"DC", Entries({{1, "2017-Mar-01 08:00:00"}})}}));
    // A short line still makes its amplifier known, without a name.
    ASSERT_TRUE(book.AmplifierExists("uuid-c"));
    EXPECT_EQ(Errors(book, "uuid-c"), AmpErrorMap{});

    const std::vector<std::string> expected = {
        "Line does not have proper number of elements (1)",
        "Error book line of uuid-a skipped: time '2017-Mar-04 10:00' is not a time",
        "Error book line of uuid-a skipped: time '05.03.2017 10:00:00' is not a time",
        "Error book line of uuid-a skipped: time '2017-mar-04 10:00:00' is not a time",
        "Error book line of uuid-a skipped: time '2017-Mar-04 24:00:00' is not a time",
        "Error book line of uuid-a skipped: time '2017-Feb-30 10:00:00' is not a time",
        "Line does not have proper number of elements (5)",
    };
    EXPECT_EQ(log.Texts(), expected);

    book.SaveErrors();
    EXPECT_EQ(Book(), Golden("damaged-saved.csv"));
}

TEST_F(ErrorBookTest, MissingOrUnreadableBookGivesAnEmptyBook) {
    book.LoadErrors();
    AmplifierMap amps;
    book.GetAmplifiers(amps);
    EXPECT_TRUE(amps.empty());

    qtest::MakeDirs(BookFile());  // a folder where the file should be
    book.LoadErrors();
    book.GetAmplifiers(amps);
    EXPECT_TRUE(amps.empty());
    EXPECT_EQ(log.Text(), "");
}

// Whatever holds the temporary file's fixed name is replaced: a link is not
// followed, a second name of another file not written through, and a folder
// does not stop every later save.
TEST_F(ErrorBookTest, WhateverIsPlantedAtTheTemporaryNameIsReplaced) {
    const std::string victim = root / "writeable/victim";
    const std::string temporary = root / "writeable/amplifier_errors.csv.tmp";
    qtest::WriteFile(victim, "precious\n");
    struct Case {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"link", [&] { ASSERT_EQ(::symlink(victim.c_str(), temporary.c_str()), 0); }},
        {"hard link", [&] { ASSERT_EQ(::link(victim.c_str(), temporary.c_str()), 0); }},
        {"folder", [&] { qtest::WriteFile(temporary + "/inside/file", "x"); }},
    };
    Name(book, "uuid-amp-1", "Q-Amp 500", "0042");
    long seconds = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        Error("uuid-amp-1", "Clip", seconds += 100);
        EXPECT_EQ(qtest::ReadFile(victim), "precious\n");
        const std::string newest = "uuid-amp-1,Q-Amp 500,0042,Clip,1," + ErrorTimeText(now) + "\n";
        EXPECT_EQ(Book().substr(0, newest.size()), newest);
        EXPECT_EQ(Leftovers(), std::vector<std::string>{"victim"});
        struct stat st {};
        ASSERT_EQ(::lstat(BookFile().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
}

TEST_F(ErrorBookTest, FailedSaveKeepsTheFormerBook) {
    Name(book, "uuid-amp-1", "Q-Amp 500", "0042");
    Error("uuid-amp-1", "Clip", 0);
    const std::string former = Book();

    {
        SCOPED_TRACE("the move fails");
        qtest::TempDir tools;
        qtest::MakeFakeTool(tools.path(), "mv", "echo 'mv: cannot move' >&2; exit 1");
        qtest::ScopedPathPrepend path(tools.path());
        qtest::LogCapture failure;
        Error("uuid-amp-1", "Clip", 100);
        EXPECT_EQ(failure.Count("Error moving temp error file!"), 1u);
        EXPECT_EQ(failure.Count("mv: mv: cannot move"), 1u);
        EXPECT_EQ(Book(), former);
        EXPECT_TRUE(Leftovers().empty());
    }
    {
        // On main the move from RAM removed the book first and left it torn.
        SCOPED_TRACE("flash is full");
        layout.FillWriteable();
        qtest::LogCapture failure;
        Error("uuid-amp-1", "Clip", 200);
        EXPECT_EQ(failure.Count("Error moving temp error file!"), 1u);
        EXPECT_EQ(Book(), former);
        EXPECT_TRUE(Leftovers().empty());
        layout.FreeWriteable();
    }
    {
        SCOPED_TRACE("the next occurrence writes everything");
        Error("uuid-amp-1", "Clip", 300);
        EXPECT_EQ(Book(),
                  "uuid-amp-1,Q-Amp 500,0042,Clip,1,2017-Mar-05 14:07:09\n"
                  "uuid-amp-1,Q-Amp 500,0042,Clip,1,2017-Mar-05 14:05:29\n"
                  "uuid-amp-1,Q-Amp 500,0042,Clip,1,2017-Mar-05 14:03:49\n"
                  "uuid-amp-1,Q-Amp 500,0042,Clip,1,2017-Mar-05 14:02:09\n");
    }
}

}  // namespace
