#include "preamp/lua/displaylibrary.h"

#include <lua.hpp>

#include <cmath>
#include <cstdint>
#include <string>

#include "common/logger/log.h"
#include "common/logger/logsources.h"
#include "preamp/core/ampsubsystemmanager.h"
#include "preamp/display/animmanager.h"
#include "preamp/display/displaymanager.h"
#include "preamp/lua/drawinggate.h"
#include "preamp/lua/luaerrors.h"
#include "preamp/ysdl/ysdl.h"

// Part of the Lua interface: its lines keep the interface's name.
QLOG_SOURCE(qx::logger::sources::kLuaInterface);

// Each function below is named as the script calls it, so that its log lines
// name it. A Lua error unwinds these frames: no function holds an object
// with a destructor when it converts an argument or raises. The table hands
// each to the script through CatchHostExceptions.
namespace {

// An integer argument as an int, the same on every target: the number
// truncated toward zero and cut to its low 32 bits (two's complement), so
// that the later cut to 16 bits keeps the number's own low bits. Not through
// lua_Integer: its width differs, and a 32-bit target saturates.
int Int(lua_State* L, int idx) {
    const lua_Number n = luaL_checknumber(L, idx);
    if (!std::isfinite(n)) return 0;
    const double low = std::fmod(std::trunc(n), 4294967296.0);  // exact, below 2^32 in magnitude
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(low)));
}

amp::DisplayManager* Display(lua_State* L) {
    amp::DisplayManager* display = amp::AmpSubsystemManager::Instance()->displayManager.get();
    if (display == nullptr) luaL_error(L, "Display: there is no display manager (CreateSubsystems first)");
    return display;
}

// A colour argument, or null for a value that is no userdata (or a null
// light userdata): that is the caller's null report.
const SDL_Color* OptColor(lua_State* L, int idx) {
    if (lua_touserdata(L, idx) == nullptr) return nullptr;
    return ysdl_checkcolor(L, idx);
}

// The animation behind a handle, or null when the handle names none that
// the display manager's animation manager lists.
amp::IAnimation* ToAnimation(lua_State* L, int idx, amp::DisplayManager& display) {
    if (lua_type(L, idx) != LUA_TLIGHTUSERDATA) return nullptr;
    void* handle = lua_touserdata(L, idx);
    amp::AnimManager* animations = display.GetAnimManager();
    if (animations == nullptr || !animations->Lists(handle)) return nullptr;
    return static_cast<amp::IAnimation*>(handle);
}

// Logs "Called <function> with NULL <what>", then runs the message handler
// on this call's stack: it raises "C++ exception" when the first argument is
// a number or a string, and otherwise logs "NOT STRING" and returns.
void ReportNull(lua_State* L, const char* function, int line, const char* what) {
    qx::logger::Logger::getLogger()->getStream(qlogSourceFile, function, line, qx::logger::Logger::eError,
                                               qx::logger::color::kError)
        << "Called " << function << " with NULL " << what;
    lua_traceback(L);
}

void ReportNullColor(lua_State* L, const char* function, int line) {
    ReportNull(L, function, line, "color!");
}

// The animation handle at argument 1, or nullptr after reporting a null one
// as `function` at `line`.
amp::IAnimation* AnimationArgument(lua_State* L, amp::DisplayManager& display, const char* function,
                                   int line) {
    amp::IAnimation* anim = ToAnimation(L, 1, display);
    if (anim == nullptr) ReportNull(L, function, line, "animation pointer!");
    return anim;
}

// Draws the animation at argument 1 (scrolling text and sprites alike).
int DrawAnimation(lua_State* L, const char* function, int line) {
    if (amp::IAnimation* anim = AnimationArgument(L, *Display(L), function, line)) anim->Draw();
    return 0;
}

// The alpha after the colour at `colourIdx`: absent and 0 both mean opaque.
int Alpha(lua_State* L, int colourIdx) {
    int alpha = lua_gettop(L) > colourIdx ? Int(L, colourIdx + 1) : 255;
    return alpha == 0 ? 255 : alpha;
}

// A surface that stays its owner's (the render cache's or the image
// manager's), or nil. The block holds a reference to it: an owner may let
// it go (a cover-art picture evicted, a text the cache no longer keeps) while
// the script still draws with it.
int PushSurface(lua_State* L, SDL_Surface* surface) {
    if (surface == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    auto* block = static_cast<YsdlSurface*>(make_simple_object(L, sizeof(YsdlSurface), ysdl_surface_name));
    block->surface = surface;
    block->owned = 0;
    block->counted = 1;
    ++surface->refcount;
    return 1;
}

int RenderText(lua_State* L) {
    int font = Int(L, 1);
    const char* text = luaL_checklstring(L, 2, nullptr);
    return PushSurface(L, Display(L)->RenderText(static_cast<amp::sdl::FontID>(font), text));
}

int GetTextBounds(lua_State* L) {
    int font = Int(L, 1);
    const char* text = luaL_checklstring(L, 2, nullptr);
    SDL_Rect bounds = Display(L)->GetTextBounds(static_cast<amp::sdl::FontID>(font), text);
    lua_pushinteger(L, bounds.x);
    lua_pushinteger(L, bounds.y);
    lua_pushinteger(L, bounds.w);
    lua_pushinteger(L, bounds.h);
    return 4;
}

int AcquireImage(lua_State* L) {
    int image = Int(L, 1);
    return PushSurface(L, Display(L)->AcquireImage(static_cast<amp::AnimID>(image)));
}

int AcquireImageUri(lua_State* L) {
    size_t length = 0;
    const char* uri = luaL_checklstring(L, 1, &length);
    int size = lua_gettop(L) >= 2 ? Int(L, 2) : 0;
    amp::DisplayManager* display = Display(L);
    return PushSurface(L, display->AcquireImageUri(std::string(uri, length), size));
}

// A drawing call whose `colorArg`-th argument is the colour: a nil colour is
// reported under the caller's name and line, and nothing is drawn.
template <typename Draw>
int DrawInColor(lua_State* L, int colorArg, const char* caller, int line, const Draw& draw) {
    const SDL_Color* color = OptColor(L, colorArg);
    amp::DisplayManager* display = Display(L);
    if (color == nullptr) {
        ReportNullColor(L, caller, line);
        return 0;
    }
    draw(*display, *color);
    return 0;
}

int DrawLine(lua_State* L) {
    int x1 = Int(L, 1), y1 = Int(L, 2), x2 = Int(L, 3), y2 = Int(L, 4);
    return DrawInColor(L, 5, __func__, __LINE__, [&](amp::DisplayManager& display, const SDL_Color& color) {
        display.DrawLine(x1, y1, x2, y2, color);
    });
}

int DrawRectangle(lua_State* L) {
    int x = Int(L, 1), y = Int(L, 2), w = Int(L, 3), h = Int(L, 4);
    return DrawInColor(L, 5, __func__, __LINE__, [&](amp::DisplayManager& display, const SDL_Color& color) {
        display.DrawRectangle(x, y, w, h, color);
    });
}

int DrawRectangleFilled(lua_State* L) {
    int x = Int(L, 1), y = Int(L, 2), w = Int(L, 3), h = Int(L, 4);
    return DrawInColor(L, 5, __func__, __LINE__, [&](amp::DisplayManager& display, const SDL_Color& color) {
        display.DrawRectangleFilled(x, y, w, h, color, Alpha(L, 5));
    });
}

int DrawRoundedRectangle(lua_State* L) {
    int x = Int(L, 1), y = Int(L, 2), w = Int(L, 3), h = Int(L, 4), radius = Int(L, 5);
    return DrawInColor(L, 6, __func__, __LINE__, [&](amp::DisplayManager& display, const SDL_Color& color) {
        display.DrawRoundedRectangle(x, y, w, h, radius, color, Alpha(L, 6));
    });
}

int DrawRoundedRectangleFilled(lua_State* L) {
    int x = Int(L, 1), y = Int(L, 2), w = Int(L, 3), h = Int(L, 4), radius = Int(L, 5);
    return DrawInColor(L, 6, __func__, __LINE__, [&](amp::DisplayManager& display, const SDL_Color& color) {
        display.DrawRoundedRectangleFilled(x, y, w, h, radius, color, Alpha(L, 6));
    });
}

int DrawCircle(lua_State* L) {
    int x = Int(L, 1), y = Int(L, 2), radius = Int(L, 3);
    return DrawInColor(L, 4, __func__, __LINE__, [&](amp::DisplayManager& display, const SDL_Color& color) {
        display.DrawCircle(x, y, radius, color);
    });
}

int DrawCircleFilled(lua_State* L) {
    int x = Int(L, 1), y = Int(L, 2), radius = Int(L, 3);
    return DrawInColor(L, 4, __func__, __LINE__, [&](amp::DisplayManager& display, const SDL_Color& color) {
        display.DrawCircleFilled(x, y, radius, color);
    });
}

int FillBackground(lua_State* L) {
    int x = Int(L, 1), y = Int(L, 2), w = Int(L, 3), h = Int(L, 4);
    Display(L)->FillBackground(x, y, w, h);
    return 0;
}

int CaptureTransparencyBackground(lua_State* L) {
    int x = Int(L, 1), y = Int(L, 2), w = Int(L, 3), h = Int(L, 4);
    Display(L)->CaptureTransparencyBackground(x, y, w, h);
    return 0;
}

int AcquireScrollingText(lua_State* L) {
    SDL_Surface* text = ysdl_checksurface(L, 1);
    const SDL_Rect* clip = ysdl_checkrect(L, 2);
    bool loopForever = lua_toboolean(L, 3) != 0;
    double speed = luaL_checknumber(L, 4);
    int extraValue = Int(L, 5);
    amp::DisplayManager* display = Display(L);
    lua_pushlightuserdata(L, display->AcquireScrollingText(text, *clip, loopForever, speed, extraValue));
    return 1;
}

int ReleaseScrollingText(lua_State* L) {
    amp::DisplayManager* display = Display(L);
    display->ReleaseScrollingText(ToAnimation(L, 1, *display));
    return 0;
}

int DrawScrollingText(lua_State* L) { return DrawAnimation(L, __func__, __LINE__); }

int AcquireSpriteAnim(lua_State* L) {
    int image = Int(L, 1), x = Int(L, 2), y = Int(L, 3), frameWidth = Int(L, 4), loops = Int(L, 5);
    double delay = luaL_checknumber(L, 6);
    amp::DisplayManager* display = Display(L);
    lua_pushlightuserdata(L, display->AcquireSpriteAnim(static_cast<amp::AnimID>(image),
                                                        static_cast<unsigned>(x), static_cast<unsigned>(y),
                                                        static_cast<unsigned>(frameWidth), loops, delay));
    return 1;
}

int IsSpriteDead(lua_State* L) {
    amp::IAnimation* anim = AnimationArgument(L, *Display(L), __func__, __LINE__);
    lua_pushboolean(L, anim == nullptr || anim->IsDead());
    return 1;
}

int ReleaseSpriteAnim(lua_State* L) {
    amp::DisplayManager* display = Display(L);
    if (amp::IAnimation* anim = AnimationArgument(L, *display, __func__, __LINE__))
        display->ReleaseSpriteAnim(anim);
    return 0;
}

int DrawSpriteAnim(lua_State* L) { return DrawAnimation(L, __func__, __LINE__); }

int SetDisplayPointers(lua_State* L) {
    SDL_Surface* target = ysdl_checksurface(L, 1);
    SDL_Surface* background = ysdl_checksurface(L, 2);
    Display(L)->SetDisplayPointers(target, background);
    return 0;
}

int Rotate(lua_State* L) {
    SDL_Surface* source = ysdl_checksurface(L, 1);
    SDL_Surface* destination = ysdl_checksurface(L, 2);
    Display(L)->Rotate(source, destination);
    return 0;
}

const luaL_Reg displayFunctions[] = {
    {"RenderText", CatchHostExceptions<RenderText>},
    {"GetTextBounds", CatchHostExceptions<GetTextBounds>},
    {"AcquireImage", CatchHostExceptions<AcquireImage>},
    {"AcquireImageUri", CatchHostExceptions<AcquireImageUri>},
    {"DrawLine", CatchHostExceptions<DrawLine>},
    {"DrawRectangle", CatchHostExceptions<DrawRectangle>},
    {"DrawRectangleFilled", CatchHostExceptions<DrawRectangleFilled>},
    {"DrawRoundedRectangle", CatchHostExceptions<DrawRoundedRectangle>},
    {"DrawRoundedRectangleFilled", CatchHostExceptions<DrawRoundedRectangleFilled>},
    {"DrawCircle", CatchHostExceptions<DrawCircle>},
    {"DrawCircleFilled", CatchHostExceptions<DrawCircleFilled>},
    {"FillBackground", CatchHostExceptions<FillBackground>},
    {"CaptureTransparencyBackground", CatchHostExceptions<CaptureTransparencyBackground>},
    {"AcquireScrollingText", CatchHostExceptions<AcquireScrollingText>},
    {"ReleaseScrollingText", CatchHostExceptions<ReleaseScrollingText>},
    {"DrawScrollingText", CatchHostExceptions<DrawScrollingText>},
    {"AcquireSpriteAnim", CatchHostExceptions<AcquireSpriteAnim>},
    {"IsSpriteDead", CatchHostExceptions<IsSpriteDead>},
    {"ReleaseSpriteAnim", CatchHostExceptions<ReleaseSpriteAnim>},
    {"DrawSpriteAnim", CatchHostExceptions<DrawSpriteAnim>},
    {"SetDisplayPointers", CatchHostExceptions<SetDisplayPointers>},
    {"Rotate", CatchHostExceptions<Rotate>},
    {nullptr, nullptr},
};

}  // namespace

void RegisterDisplayLibrary(lua_State* L) {
    amp::drawing::RegisterGated(L, "Display", displayFunctions);
    lua_pop(L, 1);
}
