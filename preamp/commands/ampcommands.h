// Identifiers of the command model: the user commands and the sets of
// commands a queue lets through. The Lua bindings publish both.
//
// The command model in this folder is dormant: it is built and tested, but
// the running system makes no queue or factory and enqueues nothing; only
// these enumerations and the two static commands exist at run time. Keep it
// compiling and tested; do not wire it into a running path.
#pragma once

namespace amp {

// Fixed underlying types: values from outside the lists are handled, not undefined.
enum Commands : int {
    PLAY,
    PAUSE,
    STOP,
    NEXT,
    PREV,
    POWER,
    OPTION,
    NUMBER,
    EJECT,
    REPEAT,
    REPEATAB,
    DIRECTION_LEFT,
    DIRECTION_RIGHT,
    DIRECTION_UP,
    DIRECTION_DOWN,
    ENTER,
    ESCAPE,
    INPUT,
    BROWSE,
    MUTE,
    HOME,
    REGION_CHANGE,
    DELETE_ALL,
    VOLUME_UP,
    VOLUME_DOWN,
    SCAN,
    NOOP_CMD,
    TEST_CMD,
    STANDBY_ENTER,
    STANDBY_EXIT,
    UPNP_PLAY,
    UPNP_STOP,
    UPNP_PAUSE,
    UPNP_INSERT,
    UPNP_DELETE,
    UPNP_CHANGETRACK,
    UPNP_CHANGETRACK_ID,
    USB_PLAY,
    LUA_COMMAND,
    HELD_L4,
    HELD_L5,
    HELD_R3,
    HELD_R4,
    L1,
    L2,
    L3,
    L4,
    L5,
    R1,
    R2,
    R3,
    R4,
    R5,
    REMOTE_UP,
    REMOTE_DOWN,
    REMOTE_LEFT,
    REMOTE_RIGHT,
    REMOTE_SELECT,
    REMOTE_BACK,
    REMOTE_ADDPLUS,
    SEEK,
    ERROR_NUM_COMMANDS  // count marker, not a command
};

enum AllowedCommands : int {
    ALLOWED_ALL = 0,
    ALLOWED_REPEAT_A = 1,
    ALLOWED_TRAY = 2,
    ALLOWED_STANDBY = 3,
    ALLOWED_UPNP = 4,
    ALLOWED_UPNP_OPTION = 5
};

}  // namespace amp
