// The amplifiers' error book: every amplifier of the maker's seen since
// start-up or loaded from the book file, the most recent error for the front
// panel, and the book file "/writeable/amplifier_errors.csv", rewritten at
// every recorded occurrence and read back at start-up.
//
// The book takes plain values (device UUID, variable names and values of one
// event) so that the control point's listener only has to hand an event on.
//
// Threads: the book takes no lock. Its owner guards every call with the
// control point's lock (the one held while events are delivered). A save
// only hands the saver the amplifiers whose lines to write, shared: an
// amplifier a save holds is copied before it changes, so the saver builds
// the text without the lock. The owner makes it write on a thread of its own
// (errorbookfile.h); standalone, the book writes it at once.
//
// Bounds: peers name the amplifiers and the keys and write their texts.
// A UUID or key longer than ConnectedAmplifier's bound is refused (two cut
// ones could become one); a longer product name or serial is cut. The book
// keeps at most kMaxAmplifiers amplifiers with a history, kMaxKeys keys each
// (the six-entry history bounds the rest) and kMaxBookBytes of lines, and
// beside them at most kMaxUnbooked devices known only by a serial or product
// name (any unit of the maker's publishes a serial). A device without a
// history gives way only to another without one.
//
// The places are shared by source: the host that publishes the device (the
// address its description was fetched from), or, while none is known, the
// amplifier itself. A history stays with the source it began under: an
// amplifier read from the book file (which keeps no host) is its own source
// for the whole run, whoever publishes its UUID later, and its history is
// "stored". A device without a history takes the place of the least recently
// seen device without one, of its own source unless that holds nothing or two
// fewer than the source holding the most, which then gives way.
// An amplifier with a history gives way only to a new amplifier with an error
// (one without a history when its event came), within these shares:
//  - when its source holds others: the least recently seen of the source
//    holding more than the newcomer's does with it (places, or bytes for the
//    byte bound), else of its own source;
//  - when its source holds nothing: the least recently seen of the source
//    holding the most of this run's histories; a book of stored histories
//    alone opens one place for such newcomers in a run, which they share.
// So stored histories never go to many hosts holding nothing, nor to a host
// that claims their UUIDs. An amplifier with a history that grows past the
// byte bound takes room only from its own source; else, like a newcomer that
// finds none, its change is refused. A removal ("Serial" of "0") of an
// amplifier with a history counts only from the host it began under, or for
// a stored one, from the one host that published it in this run (while
// two claim it, from neither). Within a source the one to go is the least recently
// seen: the one whose last event came first, and before any seen in this
// run, those only read from the book file, by their newest entry. What it
// refuses or lets go it says once in the log.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "preamp/upnp/connectedamplifier.h"
#include "preamp/upnp/errorbookfile.h"
#include "quellon-net-common/engine/ctrlpoint.h"

class AmplifierErrorBook {
public:
    // The local time, whole seconds: when an occurrence is recorded.
    using Clock = std::function<boost::posix_time::ptime()>;
    // Takes the amplifiers whose lines make the book, in UUID order.
    using Saver = std::function<void(AmplifierSnapshot amplifiers)>;

    // An amplifier publishes up to 33 fault and status signals, and a home
    // has a few amplifiers. A real line is under 100 bytes: a book of a few
    // hundred amplifiers takes a few hundred kilobytes, and none that the
    // unit writes for its amplifiers is cut when it is read back.
    static constexpr size_t kMaxAmplifiers = 256;
    static constexpr size_t kMaxUnbooked = 256;
    static constexpr size_t kMaxKeys = 64;
    static constexpr size_t kMaxBookBytes = 1024 * 1024;

    explicit AmplifierErrorBook(Clock clock = LocalTime, Saver saver = amp::SaveErrorBook);

    static boost::posix_time::ptime LocalTime();

    // One event of a device's service, told apart by the service ID (ignoring
    // case): the amplifier service, the device service or the Product
    // service, as below. Events of other services change nothing.
    // `host` publishes the device: its source (empty when not known).
    void OnEvent(const std::string& serviceId, const std::string& uuid, const qnet::EventVariables& vars,
                 const std::string& host = "");

    // An event of an amplifier's error service: "1" records an occurrence
    // of the variable's error, "0" withdraws it as the most recent error.
    // One event is one occurrence of each error it names, however often,
    // and one save.
    void OnAmplifierEvent(const std::string& uuid, const qnet::EventVariables& vars,
                          const std::string& host = "");
    // An event of a device service: its "Serial" names the amplifier, "0"
    // removes it.
    void OnDeviceEvent(const std::string& uuid, const qnet::EventVariables& vars,
                       const std::string& host = "");
    // A Product service event: "ProductName" names the amplifier when its
    // "ManufacturerName" is the amplifiers' maker.
    void OnProductEvent(const std::string& uuid, const qnet::EventVariables& vars,
                        const std::string& host = "");

    // Records an occurrence, makes it the most recent error, saves the book.
    void AddAmpError(const std::string& uuid, const std::string& key, const std::string& host = "");
    void AddAmpSerial(const std::string& uuid, const std::string& serial, const std::string& host = "");
    void AddAmpProductName(const std::string& uuid, const std::string& name, const std::string& host = "");
    // Removes the amplifier, when it has no history or its removal comes from
    // the host its history began under (a stored one: its one publisher).
    void RemoveConnectedAmplifier(const std::string& uuid, const std::string& host = "");
    bool AmplifierExists(const std::string& uuid) const;

    void SetMostRecentError(const std::string& displayName, const std::string& key);
    std::string GetMostRecentError() const;
    void ClearMostRecentError();
    // Clears the most recent error when it is this amplifier's, for this key.
    void RemoveMostRecentError(const std::string& uuid, const std::string& key);

    // Replaces `out` with copies of the amplifiers: later events change the
    // book's, not the copies.
    void GetAmplifiers(AmplifierMap& out) const;

    // Hands the book's amplifiers to the saver. Failures of the write are
    // logged; the file on flash then keeps its former content.
    void SaveErrors();
    // Reads the book file in, at most kMaxBookBytes of it. A missing file
    // gives an empty book; lines that do not read are logged and skipped.
    // Never throws for the file's sake.
    void LoadErrors();
    // The bytes of the lines the book holds: at most kMaxBookBytes.
    size_t BookBytes() const { return bookBytes_; }

private:
    // When an amplifier was last seen: the number of the latest event of this
    // run that named it (0: none), then its newest entry read from the file.
    struct Seen {
        unsigned long long event = 0;
        boost::posix_time::ptime newest;
        bool operator<(const Seen& other) const;
    };
    struct Place {
        std::shared_ptr<ConnectedAmplifier> amplifier;
        std::string host;  // the first that published it; empty: none
        std::string publisher;  // a stored one's first publisher in this run; empty: none yet
        bool claimedByOthers = false;  // a stored one was published by another host too
        Seen seen;
        bool saving = false;       // the amplifier was handed to a save: copy before a change
        bool stored = false;       // its history was read from the book file
        bool keysRefused = false;  // said in the log
    };
    using Places = std::map<std::string, Place>;

    // The place of `uuid`, made when missing (in place of a device without a
    // history when kMaxUnbooked are held); an event of `host` names it when
    // `seenNow`. Null for a UUID longer than the bound.
    Place* Known(const std::string& uuid, const std::string& host, bool seenNow = true);
    // Changes the amplifier through `change`, on a copy when a save holds it,
    // counting its bytes; then lets others go as the bounds ask. `arriving`:
    // the amplifier had no history when its event came; `mostGrowth`: the
    // most bytes the change may add. False, and nothing changed, when the
    // bounds refuse the change.
    bool Change(Places::iterator place, const std::function<void(ConnectedAmplifier&)>& change, bool arriving,
                size_t mostGrowth);
    // The device without a history to give way for `newcomer` of `source`,
    // as the class comment says; end() when there is none.
    Places::iterator UnbookedGivingWay(const std::string& source, const std::string& newcomer);
    // The amplifier with a history to give way for `newcomer` (counting
    // places or, with `byBytes`, bytes), besides those `leaving` already, as
    // the class comment says; end() when there is none. Sets `opensStored`
    // when it opens the stored histories' one place.
    Places::iterator BookedGivingWay(Places::iterator newcomer, bool arriving, bool byBytes,
                                     const std::set<std::string>& leaving, bool& opensStored);
    // The most that a source other than `source`, and not `skipped`, holds.
    static size_t MostHeld(const std::map<std::string, size_t>& held, const std::string& source,
                           const std::set<std::string>& skipped);
    // The least recently seen place that `gives`; end() when none.
    Places::iterator LeastRecentlySeen(
        const std::function<bool(const std::string& uuid, const Place& place)>& gives);
    bool HasHistory(const std::string& uuid) const;
    // The places of amplifiers with a history.
    size_t Booked() const;
    // Lets `least` go for `newcomer`, saying once per bound (`full`) that it
    // did; false when there is none to go (end()).
    bool MakeRoom(Places::iterator least, const std::string& full, const std::string& newcomer);
    void Forget(Places::iterator place);
    // Whether the amplifier may keep `key`: not too long, and one it has or
    // a new one within the bound. A refusal is said once.
    bool AdmitsKey(Place& place, const std::string& uuid, const std::string& key);
    // Says once per topic; true the first time.
    bool FirstTime(const std::string& topic);
    // Says once per kind of text (`what`) that one longer than `bound` is cut.
    void NoteCut(const std::string& uuid, const std::string& what, const std::string& text, size_t bound);
    // Records an occurrence and makes it the most recent error; false when
    // the amplifier, the key or the bounds refuse it.
    bool RecordOccurrence(const std::string& uuid, const std::string& key, const std::string& host,
                          bool arriving);
    // Applies one line of the book file.
    void LoadLine(const std::vector<std::string>& fields);

    Places places_;
    std::string mostRecentError_;
    Clock clock_;
    Saver saver_;
    size_t bookBytes_ = 0;           // BookBytes() of every amplifier
    unsigned long long events_ = 0;  // events that named an amplifier
    bool storedOpened_ = false;      // the stored histories' one place was opened
    std::set<std::string> said_;     // topics said in the log
};
