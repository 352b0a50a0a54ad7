/*
 * Filters commands on their way into the base queue. An untyped command or the wake-up marker
 * passes straight through, while a typed one is checked against the allowed list and against the
 * run of its type at the queue's front. A refused command is freed here unless it is one of the
 * two static commands, and the caller gets an unchanged count pair. SetAllowedCommands swaps in
 * one of the fixed sets, and an empty list lets every type through.
 */
#include "preamp/commands/ampcommandqueue.h"

#include <algorithm>
#include <sstream>

#include "common/logger/log.h"
#include "common/scopedlock.h"
#include "common/simpleconfig.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/core/managedinstance.h"

QLOG_SOURCE("ampcommandqueue.cpp");

namespace amp {

namespace {

// Reads a limit in ms from the main configuration under that configuration's instance lock, with
// 8000 given to GetAsInt as the default; the manager must hold its main configuration before any
// queue is built, since config is dereferenced directly.
int32_t ConfiguredLimit(const char* key) {
    ManagedInstanceLock<Common::SimpleConfig> lock;
    return AmpSubsystemManager::Instance()->config->GetAsInt(key, 8000);
}

// These UPnP playlist edits may pile up in the queue beyond the five-repeat limit.
bool RepeatsAllowed(Commands type) {
    return type == UPNP_INSERT || type == UPNP_DELETE || type == UPNP_CHANGETRACK;
}

}  // namespace

// publicLockWaitMs is declared before publicLock, so it is already set when publicLock is built
// from it; reordering those members breaks this.
AmpCommandQueue::AmpCommandQueue()
    : publicLockWaitMs(ConfiguredLimit("commandqueue_publicaccess_subsystem_timedlock_abort_ms")),
      publicLock(static_cast<unsigned>(publicLockWaitMs), "AmpCommandQueue::publickLock"),
      queueLockWaitMs(ConfiguredLimit("commandqueue_queue_subsystem_timedlock_abort_ms")),
      allowedSet(ALLOWED_ALL) {
    // Replaces the 0 wait the base queue gave queueLock with the configured limit.
    queueLock.SetMaxWait(static_cast<unsigned>(queueLockWaitMs));
}

AmpCommandQueue::~AmpCommandQueue() = default;

void AmpCommandQueue::Lock(const char* file, const char* function, int line) {
    publicLock.LockFor({file, function, line}, __FILE__, "Lock", __LINE__);
}

void AmpCommandQueue::Unlock() { publicLock.Unlock(__FILE__, "Unlock", __LINE__); }

std::pair<unsigned, unsigned> AmpCommandQueue::Enqueue(Common::ICommand* command, bool atFront) {
    AmpCommandBase* typed = dynamic_cast<AmpCommandBase*>(command);
    // The wake-up marker (and any untyped command) has no type to check.
    if (command == &helperNoOpCommand || typed == nullptr)
        return CommandQueue::Enqueue(command, atFront);

    Commands type = typed->GetType();
    std::ostringstream prefix;
    prefix << "User Command (type=" << static_cast<int>(type) << ")";

    if (!IsCommandAllowedToExecute(type)) {
        QLOG_INFO << prefix.str() << " is masked out, and will not be allowed to execute.";
        if (!IsStaticCommand(command)) delete command;
        unsigned count = GetCommandCount();
        return std::make_pair(count, count);
    }

    // A sixth PLAY behind five at the front is dropped; static commands and the UPnP edits are
    // never counted out.
    unsigned repeats = CountConsecutiveCommands(type);
    if (repeats >= kMaxConsecutive && !IsStaticCommand(command) && !RepeatsAllowed(type)) {
        QLOG_INFO << prefix.str() << " is already in the queue " << repeats << " times, and is being ignored.";
        delete command;
        unsigned count = GetCommandCount();
        return std::make_pair(count, count);
    }

    // The fatal line is only logged; the base Enqueue then frees the pending command unless it is
    // static.
    if (command->IsPendingCommand() && type != NOOP_CMD && type != TEST_CMD)
        QLOG_FATAL << "wasn't expecting this pending command: " << static_cast<int>(type);

    return CommandQueue::Enqueue(command, atFront);
}

void AmpCommandQueue::SetAllowedCommands(AllowedCommands allowed) {
    switch (allowed) {
        case ALLOWED_ALL: ClearAllAllowedCommands(); break;
        case ALLOWED_REPEAT_A: EnableRepeatAAllowedCommands(); break;
        case ALLOWED_TRAY: EnableTrayAllowedCommands(); break;
        case ALLOWED_STANDBY: EnableStandbyAllowedCommands(); break;
        case ALLOWED_UPNP: EnableUpnpAllowedCommands(); break;
        case ALLOWED_UPNP_OPTION: EnableUpnpOptionAllowedCommands(); break;
        default: break;  // unknown sets keep the current list
    }
    // allowedSet takes the new value even when an unknown one left the list as it was.
    allowedSet = allowed;
    ShowAllowedCommands();
}

void AmpCommandQueue::EnableDefaultAllowedCommands() {
    allowedList.assign({POWER, VOLUME_UP, VOLUME_DOWN, EJECT, NOOP_CMD, TEST_CMD, STANDBY_ENTER,
                        STANDBY_EXIT});
}

void AmpCommandQueue::EnableRepeatAAllowedCommands() {
    EnableDefaultAllowedCommands();
    allowedList.insert(allowedList.end(), {ENTER, STOP});
}

void AmpCommandQueue::EnableTrayAllowedCommands() {
    EnableDefaultAllowedCommands();
    allowedList.insert(allowedList.end(), {PLAY, OPTION, ENTER, DIRECTION_UP, DIRECTION_DOWN,
                                           DIRECTION_LEFT, DIRECTION_RIGHT});
}

// Unlike the other sets it drops the defaults, so only the two standby transitions pass.
void AmpCommandQueue::EnableStandbyAllowedCommands() { allowedList.assign({STANDBY_EXIT, STANDBY_ENTER}); }

void AmpCommandQueue::EnableUpnpAllowedCommands() {
    EnableDefaultAllowedCommands();
    allowedList.insert(allowedList.end(), {OPTION, UPNP_PLAY, UPNP_STOP, UPNP_PAUSE, UPNP_INSERT,
                                           UPNP_DELETE, UPNP_CHANGETRACK});
}

void AmpCommandQueue::EnableUpnpOptionAllowedCommands() {
    EnableDefaultAllowedCommands();
    allowedList.insert(allowedList.end(),
                       {OPTION, ENTER, DIRECTION_UP, DIRECTION_DOWN, DIRECTION_LEFT, DIRECTION_RIGHT,
                        UPNP_PLAY, UPNP_STOP, UPNP_PAUSE, UPNP_INSERT, UPNP_DELETE, UPNP_CHANGETRACK});
}

void AmpCommandQueue::AddAllowedCommand(Commands command) { allowedList.push_back(command); }

void AmpCommandQueue::ClearAllAllowedCommands() { allowedList.clear(); }

bool AmpCommandQueue::IsCommandAllowedToExecute(Commands command) const {
    // An empty list means nothing is masked; TEST_CMD passes under every set.
    if (allowedList.empty() || command == TEST_CMD) return true;
    return std::find(allowedList.begin(), allowedList.end(), command) != allowedList.end();
}

// Example: with PLAY, TEST_CMD, PLAY, STOP, PLAY queued, counting PLAY gives 2; the run ends at
// the first other type or untyped command, such as the wake-up marker.
unsigned AmpCommandQueue::CountConsecutiveCommands(Commands command) {
    unsigned count = 0;
    Common::ScopedLock lock(queueLock);
    for (Common::ICommand* queued : commands) {
        const AmpCommandBase* typed = dynamic_cast<const AmpCommandBase*>(queued);
        if (typed != nullptr && typed->GetType() == command)
            ++count;
        else if (typed == nullptr || typed->GetType() != TEST_CMD)
            break;
    }
    return count;
}

void AmpCommandQueue::ShowAllowedCommands() const {
    std::ostringstream text;
    text << "Allowed commands: ";
    if (allowedList.empty()) text << "All Commands";
    // Every name gets a trailing ", ", e.g. "Allowed commands: STANDBY_EXIT, STANDBY_ENTER, ".
    for (Commands command : allowedList) text << AmpCommandBase::CommandName(command) << ", ";
    QLOG_AT(qx::logger::Logger::eInfo, qx::logger::color::kInfo) << text.str();
}

}  // namespace amp
