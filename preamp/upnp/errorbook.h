// The amplifiers' error book: every amplifier of the maker's seen since
// start-up or loaded from the book file, the most recent error for the front
// panel, and the book file "/writeable/amplifier_errors.csv", rewritten at
// every recorded occurrence and read back at start-up.
//
// The book takes plain values (device UUID, variable names and values of one
// event) so that the control point's listener only has to hand an event on.
//
// Threads: the book takes no lock. Its owner guards every call with the
// control point's lock (the one held while events are delivered); the saving
// move runs under it, bounded by a deadline.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>

#include <functional>
#include <string>

#include "preamp/upnp/connectedamplifier.h"
#include "quellon-net-common/engine/ctrlpoint.h"

class AmplifierErrorBook {
public:
    // The local time, whole seconds: when an occurrence is recorded.
    using Clock = std::function<boost::posix_time::ptime()>;

    explicit AmplifierErrorBook(Clock clock = LocalTime);

    static boost::posix_time::ptime LocalTime();

    // One event of a device's service, told apart by the service ID (ignoring
    // case): the amplifier service, the device service or the Product
    // service, as below. Events of other services change nothing.
    void OnEvent(const std::string& serviceId, const std::string& uuid, const qnet::EventVariables& vars);

    // An event of an amplifier's error service: "1" records an occurrence
    // of the variable's error, "0" withdraws it as the most recent error.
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

    // Writes the book file. Failures are logged; the file on flash then
    // keeps its former content.
    void SaveErrors() const;
    // Reads the book file in. A missing file gives an empty book; lines that
    // do not read are logged and skipped. Never throws for the file's sake.
    void LoadErrors();

private:
    ConnectedAmplifier& Amplifier(const std::string& uuid);

    AmplifierMap amplifiers_;
    std::string mostRecentError_;
    Clock clock_;
};
