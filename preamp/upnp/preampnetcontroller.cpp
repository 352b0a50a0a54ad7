/*
 * Passes control-point events on to the room table and then the error book, and answers the book's
 * queries under the control point's lock; the book hands each snapshot to the writer, whose thread
 * saves it.
 */
#include "preamp/upnp/preampnetcontroller.h"

#include <string>
#include <utility>

#include "common/scopedlock.h"

// writer_ is built before book_, so the book's callback never reaches an unbuilt writer, and book_
// is destroyed first.
PreampNetController::PreampNetController(std::shared_ptr<qnet::CtrlPoint> ctrlPoint,
                                         AmplifierErrorBook::Clock clock, amp::ErrorBookWriter::Save save)
    : QuellonNetController(std::move(ctrlPoint)),
      writer_(std::move(save)),
      book_(std::move(clock),
            [this](AmplifierSnapshot amplifiers) { writer_.Submit(std::move(amplifiers)); }) {}

// With listening stopped, no event reaches book_ or writer_ while they are destroyed; the writer
// then saves any waiting snapshot.
PreampNetController::~PreampNetController() {
    // No event may reach the book while it goes.
    StopListening();
}

int PreampNetController::OnEventNotify(const qnet::RemoteService& service, const qnet::EventVariables& vars) {
    const int result = QuellonNetController::OnEventNotify(service, vars);
    // Runs after the base handler, within the delivery during which the control point holds its
    // lock.
    book_.OnEvent(service.GetServiceID(), service.GetDevice().GetUUID(), vars, service.GetDevice().GetHost());
    return result;
}

void PreampNetController::GetAmplifiers(AmplifierMap& out) const {
    Common::ScopedLock lock(GetLock());
    book_.GetAmplifiers(out);
}

std::string PreampNetController::GetMostRecentError() const {
    Common::ScopedLock lock(GetLock());
    return book_.GetMostRecentError();
}

void PreampNetController::ClearMostRecentError() {
    Common::ScopedLock lock(GetLock());
    book_.ClearMostRecentError();
}

void PreampNetController::LoadErrors() {
    Common::ScopedLock lock(GetLock());
    book_.LoadErrors();
}

void PreampNetController::RemoveAmpError(const std::string&) {}
