// The unit's listener of its control point: the room table of
// QuellonNetController, and the amplifiers' error book fed from the events of
// the maker's amplifiers (errorbook.h).
//
// Lock: the book is guarded by the control point's lock, which the control
// point holds while it delivers an event. GetAmplifiers, GetMostRecentError,
// ClearMostRecentError and LoadErrors take it themselves; the UPnP subsystem's
// lock may be held when they are called, never the other way round. The book's
// text is built and its file written by the controller's writer thread, never
// under that lock.
#pragma once

#include <memory>
#include <string>

#include "preamp/upnp/errorbook.h"
#include "preamp/upnp/errorbookfile.h"
#include "quellon-net-common/quellon-net/quellonnetcontroller.h"

class PreampNetController : public QuellonNetController {
public:
    // Listens to the control point from here on, with an empty book whose
    // occurrences are stamped by `clock` and which `save` writes, on the
    // controller's writer thread.
    explicit PreampNetController(std::shared_ptr<qnet::CtrlPoint> ctrlPoint,
                                 AmplifierErrorBook::Clock clock = AmplifierErrorBook::LocalTime,
                                 amp::ErrorBookWriter::Save save = amp::SaveErrorBook);
    ~PreampNetController() override;

    // The room table's handling first (its result is returned), then the book's.
    int OnEventNotify(const qnet::RemoteService& service, const qnet::EventVariables& vars) override;

    // Replaces `out` with copies of the known amplifiers.
    void GetAmplifiers(AmplifierMap& out) const;
    // "<display name> : <error key>" of the last recorded occurrence, or "".
    std::string GetMostRecentError() const;
    void ClearMostRecentError();
    // Reads the book file in; the UPnP subsystem calls it before the engine runs.
    void LoadErrors();
    // Changes nothing: an amplifier's history ends only by its six-entry
    // bound, and the amplifier leaves the book only by a "Serial" of "0".
    void RemoveAmpError(const std::string& uuid);

private:
    amp::ErrorBookWriter writer_;  // before the book: it writes what the book hands it last
    AmplifierErrorBook book_;      // guarded by the control point's lock
};
