// The native side of the front-panel display. It draws on surfaces that the
// user-interface script designates (it has none of its own), owns the
// display lock, the skin's managers (created by Init) and the live
// animations, and maps the PRU shared RAM, where the PRU firmware keeps the
// infrared remote's words.
//
// Threads: the constructor and the destructor run on the thread that creates
// and releases the subsystems; every other operation runs on the Lua thread.
// The operations take no lock themselves: the Lua thread holds the display
// lock around Init, and the script holds it around its drawing. The thread
// base is never started.
//
// Every drawing operation draws on the display surface and draws nothing
// while none is set (or once SDL has let go of the screen it was). Coordinates, sizes and radii given as int reach SDL cut
// to 16 bits (see sdlnarrow.h). A shape of width w and height h covers w + 1
// columns and h + 1 rows; the blits cover exactly w columns and h rows.
//
// The timers, the remote decoding and the key decoding are a dormant group:
// nothing in the running firmware calls them.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/prusharedram.h"
#include "common/thread.h"
#include "common/timehelper.h"
#include "preamp/commands/ampcommands.h"
#include "preamp/display/animation.h"
#include "preamp/display/animid.h"
#include "preamp/display/fontmanager.h"
#include "preamp/display/keptsurface.h"

namespace Common {
class SimpleConfig;
}

namespace amp {

class AnimManager;
namespace sdl {
class ImageManager;
class RenderCache;
}  // namespace sdl

// A display timer. It has expired once strictly more than durationMs has
// passed since startTicks.
struct DisplayTimer {
    uint32_t startTicks = 0;
    uint32_t durationMs = 500;
    bool running = false;
};

// What the input decoding reaches in the layers above the display. The
// application connects them; while none are connected both steps are
// skipped, which is the state of a unit without a UPnP subsystem or a
// command factory.
class DisplayInputHooks {
public:
    virtual ~DisplayInputHooks() = default;
    virtual void PassUpnpLock() = 0;                  // take and at once release the UPnP subsystem's lock
    virtual void QueueCommand(Commands command) = 0;  // hand a user command to the command factory
};

// Whether the count-th event of a held key (counted from 0) is queued: the
// first one or two, then every third, every second and finally every one.
// With pauseAfterFirst the second event is held back too.
bool ShouldQueueRepeatingCommand(int count, bool pauseAfterFirst);

class DisplayManager : public Common::Thread, public IBlitTarget {
public:
    using TickSource = std::function<uint32_t()>;

    // Bytes of the PRU shared RAM mapped, and the 32-bit words read there.
    static constexpr size_t kPruWindowSize = 4096;
    static constexpr size_t kRemoteCodeWord = 0x10 / 4;     // bits 8 to 10: device address
    static constexpr size_t kRemoteCounterWord = 0x34 / 4;  // changes on every remote event
    static constexpr uint32_t kScrollingTextId = 12;
    static constexpr uint32_t kKeyCount = SDLK_LAST;

    // Maps the PRU shared RAM, clears the remote counter word and reads the
    // remote address ("remote_control_id") from `mainConfig`, the main
    // configuration, under its lock. Throws std::runtime_error when the RAM
    // cannot be opened or mapped. `skinConfig` must outlive the display
    // manager.
    DisplayManager(std::string skinFolder, Common::SimpleConfig& skinConfig, Common::SimpleConfig& mainConfig);
    ~DisplayManager() override;
    DisplayManager(const DisplayManager&) = delete;
    DisplayManager& operator=(const DisplayManager&) = delete;

    // The display lock: recursive, waits at most 10000 ms, then throws.
    void Lock();
    void Unlock();

    // Creates the image manager (which loads the skin's images and starts
    // the cover-art downloads), the font manager, the render cache and the
    // animation manager; the video mode must be open. A second call
    // replaces them all, and every surface and animation handed out before
    // is gone. An exception from one of them (a skin image identifier
    // without a file name, for one) leaves the ones created before it in
    // place.
    void Init();

    // The surfaces all drawing uses. Each is kept (see keptsurface.h) until
    // the next call: freed or dropped by the script meanwhile it stays
    // alive, and the screen draws nothing once SDL has let it go. A display
    // surface below 8 bits a pixel, which the drawing would overrun, is
    // refused with an error line: nothing is drawn until another is set.
    void SetDisplayPointers(SDL_Surface* display, SDL_Surface* background);

    void DrawLine(int x1, int y1, int x2, int y2, SDL_Color color);
    void DrawRectangle(int x, int y, int w, int h, SDL_Color color);
    // With alpha below 255 the w x h rectangle is first restored from the
    // transparency surface (what CaptureTransparencyBackground took there);
    // the low 8 bits of alpha are the shape's alpha.
    void DrawRectangleFilled(int x, int y, int w, int h, SDL_Color color, int alpha);
    void DrawRoundedRectangle(int x, int y, int w, int h, int radius, SDL_Color color, int alpha);
    void DrawRoundedRectangleFilled(int x, int y, int w, int h, int radius, SDL_Color color, int alpha);
    void DrawCircle(int x, int y, int r, SDL_Color color);
    void DrawCircleFilled(int x, int y, int r, SDL_Color color);

    // Copies the rectangle from the background surface onto the display
    // surface, at the same place.
    void FillBackground(int x, int y, int w, int h);
    // Copies the rectangle of the display surface into the transparency
    // surface, which the first capture creates in the display surface's size
    // and format (and a capture from a larger display surface recreates).
    void CaptureTransparencyBackground(int x, int y, int w, int h);
    // Blits the source rectangle onto the display surface at dst's position,
    // clipped by SDL; dst receives the clipped size and place SDL drew.
    void Blit(SDL_Surface* source, const SDL_Rect& src, SDL_Rect& dst) override;

    // The text rendered in the font's own colour, kept by the render cache
    // for reuse; null before Init. `text` must not be null.
    SDL_Surface* RenderText(sdl::FontID font, const char* text);
    // The text's size in that font; empty before Init.
    SDL_Rect GetTextBounds(sdl::FontID font, const char* text);

    // The skin image, or null. Owned by the image manager.
    SDL_Surface* AcquireImage(AnimID id);
    // The downloaded cover art at that size, or null while it is not there
    // (the first request queues the download). Owned by the image manager.
    SDL_Surface* AcquireImageUri(const std::string& uri, int size);

    // A scrolling text (id 12) in the animation manager; the script keeps at
    // most one alive at a time. Null before Init.
    IAnimation* AcquireScrollingText(SDL_Surface* text, const SDL_Rect& clip, bool loopForever, double speed,
                                     int extraValue);
    // Removes the first scrolling text listed, whichever handle is given.
    void ReleaseScrollingText(IAnimation* anim);
    // A sprite cut from skin image `id` (its id is `id`), drawn at (x, y);
    // null, with an error line, when there is no such image or before Init.
    IAnimation* AcquireSpriteAnim(AnimID id, unsigned x, unsigned y, unsigned frameWidth, int loops,
                                  double delay);
    // Removes the given sprite animation when it is listed.
    void ReleaseSpriteAnim(IAnimation* anim);
    void DrawSpriteAnim(IAnimation* anim);
    void DrawScrollingText(IAnimation* anim);
    // The animation manager (null before Init).
    AnimManager* GetAnimManager() { return animManager.get(); }

    // Turns the source by 180 degrees into the destination: destination
    // pixel (x, y) gets source pixel (w - 1 - x, h - 1 - y), w and h being
    // the destination's size. Both surfaces must be 16-bit with directly
    // accessible pixels and the source at least as large; otherwise an error
    // is logged and nothing is drawn.
    void Rotate(SDL_Surface* source, SDL_Surface* destination);

    void RunLoop() override {}

    // Display timers. Starting one takes the tick source's time.
    void StartCommandTimer();  // also starts the standby timer
    void StartStandbyTimer();
    void StartScreenSelectTimer();
    void StartVolumeSetTimer();
    void StartBrightnessTimer();  // the brightness timer is never started
    void StartClearPlaylistTimer();
    void StopClearPlaylistTimer();
    void SetCommandTimer(unsigned durationMs);
    void SetStandbyTimer(unsigned durationMs);
    void SetScreenSelectTimer(unsigned durationMs);
    void SetVolumeSetTimer(unsigned durationMs);
    void SetBrightnessTimer(unsigned durationMs);
    void SetClearPlaylistTimer(unsigned durationMs);
    // Expiry checks against the caller's tick count. The command and
    // standby timers never expire with a duration of 0; an expired standby
    // timer stays running and passes the UPnP lock on every check.
    void UpdateCommandTimer(unsigned now);
    void UpdateStandbyTimer(unsigned now);
    void UpdateScreenSelectTimer(unsigned now);
    void UpdateVolumeSetTimer(unsigned now);
    void UpdateBrightnessTimer(unsigned now);
    void UpdateClearPlaylistTimer(unsigned now);
    const DisplayTimer& GetCommandTimer() const { return commandTimer; }
    const DisplayTimer& GetStandbyTimer() const { return standbyTimer; }
    const DisplayTimer& GetScreenSelectTimer() const { return screenSelectTimer; }
    const DisplayTimer& GetVolumeSetTimer() const { return volumeSetTimer; }
    const DisplayTimer& GetBrightnessTimer() const { return brightnessTimer; }
    const DisplayTimer& GetClearPlaylistTimer() const { return clearPlaylistTimer; }

    // Handles a new remote event in the PRU shared RAM, if there is one.
    void HandleRemote();
    // Drains SDL's event queue: key presses become user commands, a quit
    // event ends the process through the emergency shutdown.
    void HandleKeyPresses();
    Commands sdl_key_to_command(SDLKey key);
    bool IsKeyDown(SDLKey key) const { return key < kKeyCount && keyStates[key]; }

    uint8_t GetRemoteAddress() const { return remoteAddress; }
    // Defaults to SDL_GetTicks.
    void SetTickSource(TickSource source) { ticks = std::move(source); }
    // Replaces the input hooks; nullptr skips their steps.
    void ConnectInputHooks(std::unique_ptr<DisplayInputHooks> hooks) { inputHooks = std::move(hooks); }

private:
    void StartTimer(DisplayTimer& timer);
    // The shared steps of the expiry checks; true when the timer expired.
    bool TimerExpired(const DisplayTimer& timer, unsigned now);
    void PassUpnpLock();
    void QueueCommand(Commands command);
    void HandleKeyDown(SDLKey key);
    void HandleKeyUp(SDLKey key);
    // Restores the w x h rectangle from the transparency surface.
    void RestoreTransparency(int x, int y, int w, int h);
    static bool DrawsOn(const SDL_Surface* surface);
    // The display surface, or null when none is set or it is below 8 bits a
    // pixel (a screen whose mode changed at its address); refusals are
    // logged at their 1st, 2nd, 4th, ... time.
    SDL_Surface* DrawTarget();

    uint8_t remoteAddress;
    sdl::KeptSurface displaySurface;     // the script's, kept while set
    sdl::KeptSurface backgroundSurface;  // the script's, kept while set
    SDL_Surface* transparencySurface;    // owned
    uint64_t refusedDrawings;            // on a display surface below 8 bits
    std::string skinFolder;
    Common::SimpleConfig& skinConfig;
    TickSource ticks;
    DisplayTimer commandTimer;
    DisplayTimer standbyTimer;
    DisplayTimer screenSelectTimer;
    DisplayTimer volumeSetTimer;
    DisplayTimer brightnessTimer;
    DisplayTimer clearPlaylistTimer;
    bool keyStates[kKeyCount];
    uint32_t repeatDelayMs;
    uint32_t keyDownTicks;
    uint32_t repeatIntervalMs;
    uint32_t nextRepeatTicks;
    uint32_t repeatCount;
    SDLKey lastKey;
    bool keyHeld;
    std::unique_ptr<DisplayInputHooks> inputHooks;
    PruRamMapping pruRam;
    volatile uint32_t* pruSharedRam;
    std::unique_ptr<sdl::ImageManager> imageManager;
    std::unique_ptr<sdl::FontManager> fontManager;
    std::unique_ptr<sdl::RenderCache> renderCache;
    std::unique_ptr<AnimManager> animManager;
    TimedPThreadMutex displayLock;

    // One for all display managers of the process.
    static uint32_t lastRemoteCount;
    static int32_t keyRepeatCounter;
};

}  // namespace amp
