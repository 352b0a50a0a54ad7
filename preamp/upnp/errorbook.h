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
// only hands the book's text to the saver, which the owner makes write it on
// a thread of its own (errorbookfile.h); standalone, the book writes it at once.
//
// Bounds: peers name the amplifiers and the keys, so the book keeps at most
// kMaxAmplifiers amplifiers and kMaxKeys keys per amplifier (the six-entry
// history bounds the rest). A new amplifier in a full book takes the place of
// the least recently seen one: the one whose last event came first, and
// before any seen in this run, those only read from the book file, by their
// newest entry. A place is never held for good by a device that once
// published a serial. What it refuses or lets go it says once in the log.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "preamp/upnp/connectedamplifier.h"
#include "preamp/upnp/errorbookfile.h"
#include "quellon-net-common/engine/ctrlpoint.h"

class AmplifierErrorBook {
public:
    // The local time, whole seconds: when an occurrence is recorded.
    using Clock = std::function<boost::posix_time::ptime()>;
    // Takes the text of the whole book to write.
    using Saver = std::function<void(std::string book)>;

    // Amplifiers publish a handful of error flags; a home has a few
    // amplifiers. Both bounds leave a wide margin and keep the book on flash
    // under about half a megabyte.
    static constexpr size_t kMaxAmplifiers = 32;
    static constexpr size_t kMaxKeys = 32;

    explicit AmplifierErrorBook(Clock clock = LocalTime, Saver saver = amp::WriteErrorBook);

    static boost::posix_time::ptime LocalTime();

    // One event of a device's service, told apart by the service ID (ignoring
    // case): the amplifier service, the device service or the Product
    // service, as below. Events of other services change nothing.
    void OnEvent(const std::string& serviceId, const std::string& uuid, const qnet::EventVariables& vars);

    // An event of an amplifier's error service: "1" records an occurrence
    // of the variable's error, "0" withdraws it as the most recent error.
    // One event is one occurrence of each error it names, however often,
    // and one save.
    void OnAmplifierEvent(const std::string& uuid, const qnet::EventVariables& vars);
    // An event of a device service: its "Serial" names the amplifier, "0"
    // removes it.
    void OnDeviceEvent(const std::string& uuid, const qnet::EventVariables& vars);
    // A Product service event: "ProductName" names the amplifier when its
    // "ManufacturerName" is the amplifiers' maker.
    void OnProductEvent(const std::string& uuid, const qnet::EventVariables& vars);

    // Records an occurrence, makes it the most recent error, saves the book.
    void AddAmpError(const std::string& uuid, const std::string& key);
    void AddAmpSerial(const std::string& uuid, const std::string& serial);
    void AddAmpProductName(const std::string& uuid, const std::string& name);
    void RemoveConnectedAmplifier(const std::string& uuid);
    bool AmplifierExists(const std::string& uuid) const;

    void SetMostRecentError(const std::string& displayName, const std::string& key);
    std::string GetMostRecentError() const;
    void ClearMostRecentError();
    // Clears the most recent error when it is this amplifier's, for this key.
    void RemoveMostRecentError(const std::string& uuid, const std::string& key);

    // Replaces `out` with copies of the amplifiers: later events change the
    // book's, not the copies.
    void GetAmplifiers(AmplifierMap& out) const;

    // Hands the book's text to the saver. Failures of the write are logged;
    // the file on flash then keeps its former content.
    void SaveErrors() const;
    // Reads the book file in. A missing file gives an empty book; lines that
    // do not read are logged and skipped. Never throws for the file's sake.
    void LoadErrors();

private:
    // When an amplifier was last seen: the number of the latest event of this
    // run that named it (0: none), then its newest entry read from the file.
    struct Seen {
        unsigned long long event = 0;
        boost::posix_time::ptime newest;
        bool operator<(const Seen& other) const;
    };

    // The amplifier of `uuid`, made when missing (in a full book in place of
    // the least recently seen); an event names it when `seenNow`.
    ConnectedAmplifier* Amplifier(const std::string& uuid, bool seenNow = true);
    // Lets the least recently seen amplifier go to make room for `newcomer`.
    void Yield(const std::string& newcomer);
    void Forget(const std::string& uuid);
    // Whether the amplifier may keep `key`: one it has, or a new one within
    // the bound. A refusal is said once per amplifier.
    bool AdmitsKey(const ConnectedAmplifier& amplifier, const std::string& uuid, const std::string& key);
    // Records an occurrence and makes it the most recent error; false when
    // the amplifier or the key is refused.
    bool RecordOccurrence(const std::string& uuid, const std::string& key);

    AmplifierMap amplifiers_;
    std::string mostRecentError_;
    Clock clock_;
    Saver saver_;
    std::map<std::string, Seen> seen_;   // per amplifier of amplifiers_
    unsigned long long events_ = 0;      // events that named an amplifier
    bool amplifiersYielded_ = false;     // said in the log
    std::set<std::string> keysRefused_;  // amplifiers whose refused key was said in the log
};
