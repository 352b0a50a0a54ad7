/*
 * Draws for the display manager onto the display surface it keeps, through SDL_gfx primitives and
 * blits, and hands text, images and animations to the font, render-cache, image and animation
 * managers. Construction maps the PRU shared RAM, clears its remote counter and reads the remote
 * address from the main configuration. Init must then make the managers before any text, image or
 * animation call; such a call made earlier logs an error and returns null. Every drawing call goes
 * through DrawTarget, which yields the display only while it has at least 8 bits a pixel.
 * Translucent shapes first restore the area saved by CaptureTransparencyBackground, so each one
 * blends over the same pixels.
 */
#include "preamp/display/displaymanager.h"

#include <SDL_gfxPrimitives.h>
#include <SDL_image.h>

#include "common/logger/log.h"
#include "common/prusharedram.h"
#include "common/scopedlock.h"
#include "common/simpleconfig.h"
#include "preamp/display/animmanager.h"
#include "preamp/display/animscroll.h"
#include "preamp/display/animsprite.h"
#include "preamp/display/imagemanager.h"
#include "preamp/display/rendercache.h"
#include "preamp/display/sdlnarrow.h"

QLOG_SOURCE("displaymanager.cpp");

namespace amp {

namespace {

// Each int is passed through sdl::NarrowCoord or sdl::NarrowSize to fit SDL_Rect's 16-bit fields.
SDL_Rect Rect(int x, int y, int w, int h) {
    return SDL_Rect{sdl::NarrowCoord(x), sdl::NarrowCoord(y), sdl::NarrowSize(w), sdl::NarrowSize(h)};
}

// A blit that draws nothing when either surface is missing.
void CopyRect(SDL_Surface* from, SDL_Surface* to, int x, int y, int w, int h) {
    if (from == nullptr || to == nullptr) return;
    // One rectangle serves both surfaces, so the area is copied to the same place it came from.
    SDL_Rect src = Rect(x, y, w, h);
    SDL_Rect dst = src;
    SDL_UpperBlit(from, &src, to, &dst);
}

// What Init makes, or null after an error line naming the caller.
template <typename T>
T* Made(const std::unique_ptr<T>& member, const char* caller) {
    if (!member) QLOG_ERROR << caller << " called before the display manager's Init";
    return member.get();
}

// The sum is taken in 64 bits, so two large ints do not overflow before they are narrowed.
Sint16 Far(int a, int b) { return sdl::NarrowCoord(static_cast<int64_t>(a) + b); }

}  // namespace

DisplayManager::DisplayManager(std::string skinFolder, Common::SimpleConfig& skinConfig,
                               Common::SimpleConfig& mainConfig)
    : Common::Thread("DisplayManager", false, Common::stack::kWorker),
      remoteAddress(0),
      transparencySurface(nullptr),
      refusedDrawings(0),
      skinFolder(std::move(skinFolder)),
      skinConfig(skinConfig),
      ticks(SDL_GetTicks),
      keyStates{},
      repeatDelayMs(300),
      keyDownTicks(0),
      repeatIntervalMs(300),
      nextRepeatTicks(0),
      repeatCount(0),
      lastKey(SDLK_LAST),
      keyHeld(false),
      pruSharedRam(nullptr),
      displayLock(10000, "DisplayManager") {
    // These timers count from construction, so TimerExpired compares against a real start until
    // they are first restarted.
    const uint32_t now = ticks();
    commandTimer.startTicks = now;
    standbyTimer.startTicks = now;
    clearPlaylistTimer.startTicks = now;
    IMG_Init(IMG_INIT_JPG | IMG_INIT_PNG);

    pruRam = MapPruSharedRam(kPruWindowSize);
    pruSharedRam = reinterpret_cast<volatile uint32_t*>(pruRam.base);
    // Zeroing the counter matches lastRemoteCount's initial 0, so HandleRemote sees no code until
    // the PRU changes the counter.
    pruSharedRam[kRemoteCounterWord] = 0;
    // The destructor does not run for an object whose constructor throws, so a failure while
    // reading the configuration unmaps the window here.
    try {
        Common::ScopedLock configLock(mainConfig);
        // remote_control_id defaults to 0 and is passed through RemoteAddressForPru, then kept as
        // one byte.
        remoteAddress = static_cast<uint8_t>(
            RemoteAddressForPru(static_cast<uint8_t>(mainConfig.GetAsInt("remote_control_id", 0))));
        QLOG_INFO << "Set remote control address to 0x" << std::hex << static_cast<unsigned>(remoteAddress);
    } catch (...) {
        UnmapPruSharedRam(pruRam);
        throw;
    }
}

DisplayManager::~DisplayManager() {
    UnmapPruSharedRam(pruRam);
    QLOG_INFO << "DisplayManager destructor called.";
    StopRunning();
    animManager.reset();
    imageManager.reset();
    if (transparencySurface != nullptr) SDL_FreeSurface(transparencySurface);
}

void DisplayManager::Lock() { displayLock.Lock(qlogSourceFile, __func__, __LINE__); }

void DisplayManager::Unlock() { displayLock.Unlock(qlogSourceFile, __func__, __LINE__); }

void DisplayManager::Init() {
    imageManager.reset(new sdl::ImageManager(skinFolder, skinConfig));
    fontManager.reset(new sdl::FontManager(skinFolder, skinConfig));
    renderCache.reset(new sdl::RenderCache(*fontManager));
    animManager.reset(new AnimManager());
}

void DisplayManager::SetDisplayPointers(SDL_Surface* display, SDL_Surface* background) {
    // A display under 8 bits is refused and replaced by an empty surface, so every drawing call
    // does nothing. The background is kept as given, even when it is null.
    if (display != nullptr && DrawsOn(display)) {
        displaySurface = sdl::KeptSurface(display);
    } else {
        if (display != nullptr)
            QLOG_ERROR << "SetDisplayPointers refused a display surface of "
                       << unsigned{display->format->BitsPerPixel}
                       << " bits a pixel: drawing needs at least 8; nothing is drawn until another is set";
        displaySurface = sdl::KeptSurface(nullptr);
    }
    backgroundSurface = sdl::KeptSurface(background);
}

bool DisplayManager::DrawsOn(const SDL_Surface* surface) { return surface->format->BitsPerPixel >= 8; }

SDL_Surface* DisplayManager::DrawTarget() {
    SDL_Surface* target = displaySurface.get();
    if (target == nullptr || DrawsOn(target)) return target;
    // The screen at the kept address took a mode below 8 bits; asked for every frame.
    const uint64_t n = ++refusedDrawings;
    if ((n & (n - 1)) == 0)
        QLOG_ERROR << "Refused drawing on a display surface of " << unsigned{target->format->BitsPerPixel}
                   << " bits a pixel: drawing needs at least 8; " << n << " refused so far";
    return nullptr;
}

// SDL_gfx dereferences the surface it is given, and writes a pixel of at
// least a byte: every primitive checks for a target of 8 bits or more first.
void DisplayManager::DrawLine(int x1, int y1, int x2, int y2, SDL_Color color) {
    SDL_Surface* target = DrawTarget();
    if (target == nullptr) return;
    aalineRGBA(target, sdl::NarrowCoord(x1), sdl::NarrowCoord(y1), sdl::NarrowCoord(x2),
               sdl::NarrowCoord(y2), color.r, color.g, color.b, 255);
}

void DisplayManager::DrawRectangle(int x, int y, int w, int h, SDL_Color color) {
    if (DrawTarget() == nullptr) return;
    // The corners are computed with Far; each side goes through DrawLine, which checks the target
    // again.
    const int right = Far(x, w);
    const int bottom = Far(y, h);
    DrawLine(x, y, right, y, color);
    DrawLine(right, y, right, bottom, color);
    DrawLine(x, bottom, right, bottom, color);
    DrawLine(x, y, x, bottom, color);
}

void DisplayManager::DrawRectangleFilled(int x, int y, int w, int h, SDL_Color color, int alpha) {
    SDL_Surface* target = DrawTarget();
    if (target == nullptr) return;
    // Below full opacity, the saved background is copied back over the box first, so a box drawn
    // every frame blends over the same pixels rather than over its own previous frame.
    if (alpha < 255) RestoreTransparency(x, y, w, h);
    boxRGBA(target, sdl::NarrowCoord(x), sdl::NarrowCoord(y), Far(x, w), Far(y, h), color.r,
            color.g, color.b, static_cast<Uint8>(alpha));
}

void DisplayManager::DrawRoundedRectangle(int x, int y, int w, int h, int radius, SDL_Color color,
                                          int alpha) {
    SDL_Surface* target = DrawTarget();
    if (target == nullptr) return;
    if (alpha < 255) RestoreTransparency(x, y, w, h);
    roundedRectangleRGBA(target, sdl::NarrowCoord(x), sdl::NarrowCoord(y), Far(x, w), Far(y, h),
                         sdl::NarrowCoord(radius), color.r, color.g, color.b, static_cast<Uint8>(alpha));
}

void DisplayManager::DrawRoundedRectangleFilled(int x, int y, int w, int h, int radius, SDL_Color color,
                                                int alpha) {
    SDL_Surface* target = DrawTarget();
    if (target == nullptr) return;
    if (alpha < 255) RestoreTransparency(x, y, w, h);
    roundedBoxRGBA(target, sdl::NarrowCoord(x), sdl::NarrowCoord(y), Far(x, w), Far(y, h),
                   sdl::NarrowCoord(radius), color.r, color.g, color.b, static_cast<Uint8>(alpha));
}

void DisplayManager::DrawCircle(int x, int y, int r, SDL_Color color) {
    SDL_Surface* target = DrawTarget();
    if (target == nullptr) return;
    aacircleRGBA(target, sdl::NarrowCoord(x), sdl::NarrowCoord(y), sdl::NarrowCoord(r), color.r,
                 color.g, color.b, 255);
}

void DisplayManager::DrawCircleFilled(int x, int y, int r, SDL_Color color) {
    SDL_Surface* target = DrawTarget();
    if (target == nullptr) return;
    filledCircleRGBA(target, sdl::NarrowCoord(x), sdl::NarrowCoord(y), sdl::NarrowCoord(r),
                     color.r, color.g, color.b, 255);
}

void DisplayManager::RestoreTransparency(int x, int y, int w, int h) {
    // Nothing is copied until CaptureTransparencyBackground has made the surface.
    CopyRect(transparencySurface, DrawTarget(), x, y, w, h);
}

void DisplayManager::FillBackground(int x, int y, int w, int h) {
    CopyRect(backgroundSurface.get(), DrawTarget(), x, y, w, h);
}

void DisplayManager::CaptureTransparencyBackground(int x, int y, int w, int h) {
    SDL_Surface* target = DrawTarget();
    if (target == nullptr) return;
    // A saved surface smaller than the target on either side is rebuilt at the target's size and
    // format; one that is as large or larger is kept.
    if (transparencySurface != nullptr &&
        (transparencySurface->w < target->w || transparencySurface->h < target->h)) {
        SDL_FreeSurface(transparencySurface);
        transparencySurface = nullptr;
    }
    if (transparencySurface == nullptr) {
        const SDL_PixelFormat* format = target->format;
        transparencySurface =
            SDL_CreateRGBSurface(SDL_SWSURFACE, target->w, target->h, format->BitsPerPixel,
                                 format->Rmask, format->Gmask, format->Bmask, format->Amask);
        if (transparencySurface == nullptr) {
            QLOG_ERROR << "Couldn't create the transparency surface: " << SDL_GetError();
            return;
        }
    }
    // Only the rectangle asked for is saved; the rest of the surface keeps what earlier captures
    // put there.
    CopyRect(target, transparencySurface, x, y, w, h);
}

void DisplayManager::Blit(SDL_Surface* source, const SDL_Rect& src, SDL_Rect& dst) {
    SDL_Surface* target = DrawTarget();
    if (source == nullptr || target == nullptr) return;
    SDL_Rect from = src;  // SDL takes it non-const; only dst is written back
    // SDL clips the blit and writes the rectangle it drew into dst, so the caller sees the area
    // actually covered.
    SDL_UpperBlit(source, &from, target, &dst);
}

SDL_Surface* DisplayManager::RenderText(sdl::FontID font, const char* text) {
    sdl::RenderCache* cache = Made(renderCache, __func__);
    return cache != nullptr ? cache->RenderText(font, text) : nullptr;
}

SDL_Rect DisplayManager::GetTextBounds(sdl::FontID font, const char* text) {
    sdl::FontManager* fonts = Made(fontManager, __func__);
    return fonts != nullptr ? fonts->GetTextBounds(font, text) : SDL_Rect{0, 0, 0, 0};
}

SDL_Surface* DisplayManager::AcquireImage(AnimID id) {
    sdl::ImageManager* images = Made(imageManager, __func__);
    return images != nullptr ? images->Acquire(id) : nullptr;
}

SDL_Surface* DisplayManager::AcquireImageUri(const std::string& uri, int size) {
    sdl::ImageManager* images = Made(imageManager, __func__);
    return images != nullptr ? images->Acquire(uri, size) : nullptr;
}

IAnimation* DisplayManager::AcquireScrollingText(SDL_Surface* text, const SDL_Rect& clip, bool loopForever,
                                                 double speed, int extraValue) {
    AnimManager* animations = Made(animManager, __func__);
    if (animations == nullptr) return nullptr;
    // The animation stays owned by the unique_ptr until Add returns, so it is freed if Add throws,
    // and only then is it handed to the caller.
    std::unique_ptr<IAnimation> anim(
        new sdl::AnimScroll(kScrollingTextId, *this, text, clip, loopForever, speed, extraValue));
    animations->Add(anim.get());
    return anim.release();
}

void DisplayManager::ReleaseScrollingText(IAnimation*) {
    // The argument is not used: every animation with kScrollingTextId is removed.
    if (AnimManager* animations = Made(animManager, __func__)) animations->RemoveAllWithID(kScrollingTextId);
}

IAnimation* DisplayManager::AcquireSpriteAnim(AnimID id, unsigned x, unsigned y, unsigned frameWidth, int loops,
                                              double delay) {
    AnimManager* animations = Made(animManager, __func__);
    if (animations == nullptr) return nullptr;
    // The sprite sheet comes from the image manager by id; without one, no animation is made.
    SDL_Surface* sheet = AcquireImage(id);
    if (sheet == nullptr) {
        QLOG_ERROR << "Error acquiring image for SpriteAnim spriteSheet!";
        return nullptr;
    }
    std::unique_ptr<IAnimation> anim(new sdl::AnimSprite(static_cast<uint32_t>(id), *this, sheet, x, y, frameWidth,
                                                         loops, delay));
    animations->Add(anim.get());
    return anim.release();
}

void DisplayManager::ReleaseSpriteAnim(IAnimation* anim) {
    if (AnimManager* animations = Made(animManager, __func__)) animations->Remove(anim);
}

void DisplayManager::DrawSpriteAnim(IAnimation* anim) {
    if (anim != nullptr) anim->Draw();
}

void DisplayManager::DrawScrollingText(IAnimation* anim) {
    if (anim != nullptr) anim->Draw();
}

void DisplayManager::Rotate(SDL_Surface* source, SDL_Surface* destination) {
    // Only the top-left region of the source, the destination's size, is read, so the source may
    // be larger than the destination.
    if (source == nullptr || destination == nullptr || source->pixels == nullptr ||
        destination->pixels == nullptr || source->format->BytesPerPixel != 2 ||
        destination->format->BytesPerPixel != 2 || source->w < destination->w || source->h < destination->h) {
        QLOG_ERROR << "Rotate needs two 16-bit surfaces with their pixels at hand, the source at least as "
                      "large as the destination";
        return;
    }
    const int w = destination->w;
    const int h = destination->h;
    const Uint8* sourcePixels = static_cast<const Uint8*>(source->pixels);
    Uint8* destinationPixels = static_cast<Uint8*>(destination->pixels);
    for (int y = 0; y < h; ++y) {
        // The picture is turned half a turn: destination row y comes from source row h-1-y, read
        // backwards. With w 3 and h 2, destination pixel (0,0) is source pixel (2,1). Rows are
        // stepped by each surface's own pitch, so padded rows are handled.
        const Uint16* from = reinterpret_cast<const Uint16*>(sourcePixels + (h - 1 - y) * source->pitch);
        Uint16* to = reinterpret_cast<Uint16*>(destinationPixels + y * destination->pitch);
        for (int x = 0; x < w; ++x) to[x] = from[w - 1 - x];
    }
}

}  // namespace amp
