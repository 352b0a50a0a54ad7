// The display manager's timers and its decoding of the infrared remote and
// the keyboard.
#include "common/logger/log.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/display/displaymanager.h"

QLOG_SOURCE("displayinput.cpp");

namespace amp {

// Shared by every DisplayManager: the last remote counter seen, and the key-downs since the last
// key-up.
uint32_t DisplayManager::lastRemoteCount = 0;
int32_t DisplayManager::keyRepeatCounter = 0;

namespace {

// These commands keep acting while their key is held; any other command is queued once per hold.
bool IsRepeatingCommand(Commands command) {
    switch (command) {
        case R1:
        case R2:
        case REMOTE_UP:
        case REMOTE_DOWN:
        case REMOTE_LEFT:
        case REMOTE_RIGHT:
            return true;
        default:
            return false;
    }
}

}  // namespace

// With pauseAfterFirst false, counts 0 and 1 are queued and 2 and 3 are held back. From 4 to 14
// only 5, 8, 11 and 14 are queued, from 15 to 28 every even count, and from 29 on, or below 0,
// every count. With pauseAfterFirst true, 1 is held back too, so the pause starts right after the
// first press.
bool ShouldQueueRepeatingCommand(int count, bool pauseAfterFirst) {
    const int firstHeldBack = pauseAfterFirst ? 0 : 1;
    if (count > firstHeldBack && count <= 3) return false;
    if (count >= 4 && count <= 14) return (count + 1) % 3 == 0;
    if (count >= 15 && count <= 28) return count % 2 == 0;
    return true;
}

// Counts from the current tick; the duration stays as set.
void DisplayManager::StartTimer(DisplayTimer& timer) {
    timer.startTicks = ticks();
    timer.running = true;
}

// Any command also restarts standby, so the standby timer measures the time since the last input.
void DisplayManager::StartCommandTimer() {
    StartTimer(commandTimer);
    StartStandbyTimer();
}

void DisplayManager::StartStandbyTimer() { StartTimer(standbyTimer); }
void DisplayManager::StartScreenSelectTimer() { StartTimer(screenSelectTimer); }
void DisplayManager::StartVolumeSetTimer() { StartTimer(volumeSetTimer); }
void DisplayManager::StartBrightnessTimer() {}
void DisplayManager::StartClearPlaylistTimer() { StartTimer(clearPlaylistTimer); }
void DisplayManager::StopClearPlaylistTimer() { clearPlaylistTimer.running = false; }

void DisplayManager::SetCommandTimer(unsigned durationMs) { commandTimer.durationMs = durationMs; }
void DisplayManager::SetStandbyTimer(unsigned durationMs) { standbyTimer.durationMs = durationMs; }
void DisplayManager::SetScreenSelectTimer(unsigned durationMs) { screenSelectTimer.durationMs = durationMs; }
void DisplayManager::SetVolumeSetTimer(unsigned durationMs) { volumeSetTimer.durationMs = durationMs; }
void DisplayManager::SetBrightnessTimer(unsigned durationMs) { brightnessTimer.durationMs = durationMs; }
void DisplayManager::SetClearPlaylistTimer(unsigned durationMs) {
    clearPlaylistTimer.durationMs = durationMs;
}

// A timer expires strictly after its duration: started at 1000 with 300 ms, it is still running at
// 1300 and expired at 1301. A stopped timer never expires. A start later than `now` (now sampled
// before the start) is logged and taken as not expired.
bool DisplayManager::TimerExpired(const DisplayTimer& timer, unsigned now) {
    if (!timer.running) return false;
    if (timer.startTicks > now) {
        QLOG_WARN
            << "Timer was started afer the last SDL_GetTicks() call. Won't check if the timer has expired.";
        return false;
    }
    return now - timer.startTicks > timer.durationMs;
}

void DisplayManager::UpdateCommandTimer(unsigned now) {
    // A duration of zero keeps the command timer from ever expiring.
    if (commandTimer.durationMs == 0 || !TimerExpired(commandTimer, now)) return;
    commandTimer.running = false;
    QLOG_INFO << "Command Timer Expired";
}

void DisplayManager::UpdateStandbyTimer(unsigned now) {
    // The standby timer is left running, so each update after expiry passes the lock again until
    // the timer is restarted.
    if (standbyTimer.durationMs == 0 || !TimerExpired(standbyTimer, now)) return;
    PassUpnpLock();
}

void DisplayManager::UpdateScreenSelectTimer(unsigned now) {
    if (TimerExpired(screenSelectTimer, now)) screenSelectTimer.running = false;
}

void DisplayManager::UpdateVolumeSetTimer(unsigned now) {
    if (TimerExpired(volumeSetTimer, now)) volumeSetTimer.running = false;
}

void DisplayManager::UpdateBrightnessTimer(unsigned now) {
    if (TimerExpired(brightnessTimer, now)) brightnessTimer.running = false;
}

void DisplayManager::UpdateClearPlaylistTimer(unsigned now) {
    if (TimerExpired(clearPlaylistTimer, now)) clearPlaylistTimer.running = false;
}

void DisplayManager::PassUpnpLock() {
    if (inputHooks) inputHooks->PassUpnpLock();
}

void DisplayManager::QueueCommand(Commands command) {
    if (inputHooks) inputHooks->QueueCommand(command);
}

void DisplayManager::HandleRemote() {
    // A change in the counter word from the last count seen marks a new code, which is then read
    // from the code word.
    const uint32_t counter = pruSharedRam[kRemoteCounterWord];
    if (counter == lastRemoteCount) return;
    const uint32_t code = pruSharedRam[kRemoteCodeWord];
    QLOG_INFO << "New remote count: " << counter << " value: " << std::hex << code;
    // Bits 8 to 10 of the code hold the address: 0x0512 gives 5.
    const unsigned address = (code >> 8) & 0x7;
    if (address == remoteAddress) {
        PassUpnpLock();
        StartCommandTimer();
        PassUpnpLock();
        PassUpnpLock();
    } else {
        QLOG_WARN << "Invalid remote address detected: 0x" << std::hex << address;
        QLOG_WARN << "Was expecting address: 0x" << std::hex << static_cast<unsigned>(remoteAddress);
    }
    // Recorded in both branches, so a code from another remote is warned about once, not on every
    // call.
    lastRemoteCount = counter;
}

void DisplayManager::HandleKeyPresses() {
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        // Any key-up ends a hold, so the next key-down counts as a first press again.
        if (event.type == SDL_KEYUP) keyRepeatCounter = 0;
        StartBrightnessTimer();
        StartCommandTimer();
        PassUpnpLock();
        switch (event.type) {
            case SDL_KEYUP:
                HandleKeyUp(event.key.keysym.sym);
                break;
            case SDL_QUIT:
                QLOG_INFO << "Received SDL_QUIT event, exiting...";
                AmpSubsystemManager::EmergencyShutdown();
            case SDL_KEYDOWN:
                HandleKeyDown(event.key.keysym.sym);
                break;
            default:
                break;
        }
    }
}

void DisplayManager::HandleKeyUp(SDLKey key) {
    // The repeat count is reset even for the right bracket, which is otherwise ignored.
    repeatCount = 0;
    if (key == SDLK_RIGHTBRACKET) return;
    keyHeld = false;
    lastKey = key;
    // keyStates has kKeyCount entries; a key beyond them still updates lastKey and keyHeld.
    if (key < kKeyCount) keyStates[key] = false;
    // A held standby key acts when it is let go.
    if (sdl_key_to_command(key) == R5) PassUpnpLock();
}

void DisplayManager::HandleKeyDown(SDLKey key) {
    if (key == SDLK_RIGHTBRACKET) return;
    lastKey = key;
    keyHeld = true;
    if (key < kKeyCount) keyStates[key] = true;
    repeatIntervalMs = repeatDelayMs;
    nextRepeatTicks = keyDownTicks + repeatDelayMs;
    repeatCount = 0;
    const Commands command = sdl_key_to_command(key);
    // Standby is not queued here and does not advance keyRepeatCounter; it acts on release, in
    // HandleKeyUp.
    if (command == R5) {
        QLOG_INFO << "Waiting for key to be released to execute standby command...";
        return;
    }
    // keyRepeatCounter holds the key-downs since the last key-up, 0 for the first, so a repeating
    // command follows ShouldQueueRepeatingCommand's pattern.
    const bool queue = IsRepeatingCommand(command) ? ShouldQueueRepeatingCommand(keyRepeatCounter, false)
                                                   : keyRepeatCounter <= 0;  // the first press of a hold
    if (queue) QueueCommand(command);
    ++keyRepeatCounter;
}

// Besides mapping, Escape sets the stop flag, 6 or a passes the UPnP lock and 8 or m starts the
// volume-set timer; these run on every call, from key-up as well as key-down. Unmapped keys give
// ERROR_NUM_COMMANDS.
Commands DisplayManager::sdl_key_to_command(SDLKey key) {
    switch (key) {
        case SDLK_ESCAPE:
            AmpSubsystemManager::SetStopFlag();
            return ERROR_NUM_COMMANDS;
        case SDLK_SPACE:
            return PAUSE;
        case SDLK_0:
        case SDLK_q:
            return R5;
        case SDLK_1:
        case SDLK_UP:
            return L1;
        case SDLK_2:
        case SDLK_DOWN:
            return L2;
        case SDLK_3:
        case SDLK_RIGHT:
            return L3;
        case SDLK_4:
        case SDLK_LEFT:
            return L4;
        case SDLK_5:
        case SDLK_o:
            return L5;
        case SDLK_6:
        case SDLK_a:
            PassUpnpLock();
            return R1;
        case SDLK_7:
        case SDLK_z:
            return R2;
        case SDLK_8:
        case SDLK_m:
            StartVolumeSetTimer();
            return R3;
        case SDLK_9:
        case SDLK_h:
            return R4;
        case SDLK_n:
            return NEXT;
        case SDLK_p:
            return PREV;
        case SDLK_DELETE:
            return DELETE_ALL;
        case SDLK_KP0:
            return REMOTE_BACK;
        case SDLK_KP2:
            return REMOTE_DOWN;
        case SDLK_KP4:
            return REMOTE_LEFT;
        case SDLK_KP5:
            return REMOTE_SELECT;
        case SDLK_KP6:
            return REMOTE_RIGHT;
        case SDLK_KP8:
            return REMOTE_UP;
        default:
            return ERROR_NUM_COMMANDS;
    }
}

}  // namespace amp
