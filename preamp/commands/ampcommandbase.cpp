/*
 * Gives each amp command its type and three flags, and turns a type into its printable name
 * through a table indexed by the enum value. The queue reads the type and the pending flag; the
 * two extra Execute overloads only log.
 */
#include "preamp/commands/ampcommandbase.h"

#include "common/logger/log.h"

QLOG_SOURCE("ampcommandbase.cpp");

namespace amp {

// Entry i must name enum value i, so a value added to Commands needs its name at the same place
// here; the last entry names the count marker itself.
const char* const AmpCommandBase::commandNames[ERROR_NUM_COMMANDS + 1] = {
    "PLAY",          "PAUSE",          "STOP",           "NEXT",
    "PREV",          "POWER",          "OPTION",         "NUMBER",
    "EJECT",         "REPEAT",         "REPEATAB",       "DIRECTION_LEFT",
    "DIRECTION_RIGHT", "DIRECTION_UP", "DIRECTION_DOWN", "ENTER",
    "ESCAPE",        "INPUT",          "BROWSE",         "MUTE",
    "HOME",          "REGION_CHANGE",  "DELETE_ALL",     "VOLUME_UP",
    "VOLUME_DOWN",   "SCAN",           "NOOP_CMD",       "TEST_CMD",
    "STANDBY_ENTER", "STANDBY_EXIT",   "UPNP_PLAY",      "UPNP_STOP",
    "UPNP_PAUSE",    "UPNP_INSERT",    "UPNP_DELETE",    "UPNP_CHANGETRACK",
    "UPNP_CHANGETRACK_ID", "USB_PLAY", "LUA_COMMAND",    "HELD_L4",
    "HELD_L5",       "HELD_R3",        "HELD_R4",        "L1",
    "L2",            "L3",             "L4",             "L5",
    "R1",            "R2",             "R3",             "R4",
    "R5",            "REMOTE_UP",      "REMOTE_DOWN",    "REMOTE_LEFT",
    "REMOTE_RIGHT",  "REMOTE_SELECT",  "REMOTE_BACK",    "REMOTE_ADDPLUS",
    "SEEK",          "ERROR_NUM_COMMANDS"};

const char* AmpCommandBase::CommandName(Commands type) {
    // A value from outside the table must not index past it.
    if (type < 0 || type > ERROR_NUM_COMMANDS) return "ERROR_NUM_COMMANDS";
    return commandNames[type];
}

AmpCommandBase::AmpCommandBase(Commands type, bool feedbackAnim, bool pending, bool thirdFlag)
    : feedbackAnim(feedbackAnim), pending(pending), thirdFlag(thirdFlag), type(type) {}

// The flag argument is unused; only a pending command leaves a log line.
void AmpCommandBase::Execute(bool) {
    if (pending) QLOG_AT(qx::logger::Logger::eInfo, qx::logger::color::kBlue) << "Pending command: " << CommandName(type);
}

// Logs, for example, "NUMBER 7" for type NUMBER and n of 7; nothing else happens.
void AmpCommandBase::ExecuteNum(int n) {
    QLOG_AT(qx::logger::Logger::eInfo, qx::logger::color::kBlue) << CommandName(type) << " " << n;
}

}  // namespace amp
