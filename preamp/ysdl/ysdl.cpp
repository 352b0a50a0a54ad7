// SDL 1.2 and SDL_image for the user-interface script: thin wrappers that read
// their Lua arguments, make one SDL call and push the result.
#include "preamp/ysdl/ysdl.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "preamp/display/boundedpicture.h"
#include "preamp/lua/drawinggate.h"

const char* const ysdl_surface_name = "ysdl_surface";

namespace {

YsdlSurface* CheckSurfaceBlock(lua_State* L, int idx) {
    return static_cast<YsdlSurface*>(luaL_checkudata(L, idx, ysdl_surface_name));
}

// Rectangles and colours are plain blocks without a metatable. A userdata
// with one belongs to someone else (a surface, a file handle) and would be
// written through; a block too small would be read and written past its end.
void* CheckPlainBlock(lua_State* L, int idx, size_t size, const char* expected) {
    if (lua_type(L, idx) != LUA_TUSERDATA || lua_objlen(L, idx) < size) luaL_argerror(L, idx, expected);
    if (lua_getmetatable(L, idx)) luaL_argerror(L, idx, expected);
    return lua_touserdata(L, idx);
}

}  // namespace

SDL_Surface* ysdl_checksurface(lua_State* L, int idx) {
    YsdlSurface* block = CheckSurfaceBlock(L, idx);
    if (!block->surface) luaL_argerror(L, idx, "surface has been freed");
    return block->surface;
}

SDL_Rect* ysdl_checkrect(lua_State* L, int idx) {
    return static_cast<SDL_Rect*>(CheckPlainBlock(L, idx, sizeof(SDL_Rect), "rectangle expected"));
}

SDL_Color* ysdl_checkcolor(lua_State* L, int idx) {
    return static_cast<SDL_Color*>(CheckPlainBlock(L, idx, sizeof(SDL_Color), "colour expected"));
}

namespace {

// SDL's key-state array and its size, fetched once; SDL keeps the same array
// for the whole process. Written and read on the Lua thread only.
Uint8* keyState = nullptr;
int keyCount = 0;

// The pictures the script's loads refused, over the whole process.
amp::sdl::PictureRefusals scriptRefusals;

// SDL 1.2 keeps a surface's pitch in 16 bits and its coordinates in signed
// 16 bits: larger surfaces are allocated too small and written past their end.
// Bounds are worked out in 64 bits: `long` is no wider than `int` on the unit.
constexpr int64_t kMaxPitch = 65535 - 3;
constexpr int kMaxHeight = 32767;

// The block at idx when it is a surface userdata, else null; raises nothing.
YsdlSurface* TestSurfaceBlock(lua_State* L, int idx) {
    void* block = lua_touserdata(L, idx);
    if (!block || lua_type(L, idx) != LUA_TUSERDATA || !lua_getmetatable(L, idx)) return nullptr;
    luaL_getmetatable(L, ysdl_surface_name);
    bool isSurface = lua_rawequal(L, -1, -2) && lua_objlen(L, idx) >= sizeof(YsdlSurface);
    lua_pop(L, 2);
    return isSurface ? static_cast<YsdlSurface*>(block) : nullptr;
}

// A number truncated toward zero into 32 unsigned bits, saturating at both ends.
Uint32 CheckUnsigned(lua_State* L, int idx) {
    lua_Number n = luaL_checknumber(L, idx);
    if (!(n > 0)) return 0;  // negative values and NaN
    if (n >= 4294967295.0) return 4294967295u;
    return static_cast<Uint32>(n);
}

Uint8 CheckByte(lua_State* L, int idx) {
    return static_cast<Uint8>(luaL_checkint(L, idx) & 0xff);
}

// A rectangle, or null (the whole surface) for nil or any non-userdata value.
SDL_Rect* OptRect(lua_State* L, int idx) {
    int type = lua_type(L, idx);
    if (type != LUA_TUSERDATA && type != LUA_TLIGHTUSERDATA) return nullptr;
    return ysdl_checkrect(L, idx);
}

SDL_Rect* NewRect(lua_State* L) {
    auto* rect = static_cast<SDL_Rect*>(lua_newuserdata(L, sizeof(SDL_Rect)));
    std::memset(rect, 0, sizeof(SDL_Rect));
    return rect;
}

// The userdata is made before the surface, so that a failed allocation of the
// block cannot leak the surface.
YsdlSurface* NewSurfaceBlock(lua_State* L) {
    auto* block = static_cast<YsdlSurface*>(make_simple_object(L, sizeof(YsdlSurface), ysdl_surface_name));
    block->surface = nullptr;
    block->owned = 0;
    block->counted = 0;
    return block;
}

// Completes a block from NewSurfaceBlock on top of the stack, or replaces it by nil.
int ReturnSurface(lua_State* L, YsdlSurface* block, SDL_Surface* surface, bool owned) {
    if (!surface) {
        lua_pop(L, 1);
        lua_pushnil(L);
        return 1;
    }
    block->surface = surface;
    block->owned = owned ? 1 : 0;
    return 1;
}

// SDL frees the screen at SDL_Quit and at the next SDL_SetVideoMode. The
// blocks handed out for it are listed in a registry table with weak keys, so
// that both calls can clear them before the script reaches freed memory.
const char screenBlocksKey = 0;

void PushScreenBlocks(lua_State* L) {
    lua_pushlightuserdata(L, const_cast<char*>(&screenBlocksKey));
    lua_rawget(L, LUA_REGISTRYINDEX);
}

void CreateScreenBlocks(lua_State* L) {
    lua_pushlightuserdata(L, const_cast<char*>(&screenBlocksKey));
    lua_newtable(L);
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "k");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

void ForgetScreenBlocks(lua_State* L) {
    PushScreenBlocks(L);
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        lua_pop(L, 1);
        static_cast<YsdlSurface*>(lua_touserdata(L, -1))->surface = nullptr;
    }
    lua_pop(L, 1);
    CreateScreenBlocks(L);
}

// Lists the block on top of the stack as a screen block.
void RememberScreenBlock(lua_State* L) {
    PushScreenBlocks(L);
    lua_pushvalue(L, -2);
    lua_pushboolean(L, 1);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

void FreeBlock(YsdlSurface* block) {
    if (block->surface && (block->owned == 1 || block->counted == 1)) SDL_FreeSurface(block->surface);
    block->surface = nullptr;
}

// SDL reaches its video device for presenting and converting to the display
// format; before a video mode (or after SDL_Quit) there is none.
bool HasVideoMode() {
    if (SDL_GetVideoSurface()) return true;
    SDL_SetError("No video mode has been set");
    return false;
}

void PushUnsigned(lua_State* L, Uint32 value) {
    lua_pushnumber(L, static_cast<lua_Number>(value));
}

int l_BlitSurface(lua_State* L) {
    SDL_Surface* src = ysdl_checksurface(L, 1);
    SDL_Rect* srcRect = OptRect(L, 2);
    SDL_Surface* dst = ysdl_checksurface(L, 3);
    SDL_Rect* dstRect = OptRect(L, 4);
    lua_pushinteger(L, SDL_UpperBlit(src, srcRect, dst, dstRect));
    return 1;
}

int l_CreateRGBSurface(lua_State* L) {
    Uint32 flags = CheckUnsigned(L, 1);
    int width = luaL_checkint(L, 2);
    int height = luaL_checkint(L, 3);
    int depth = luaL_checkint(L, 4);
    Uint32 rmask = CheckUnsigned(L, 5);
    Uint32 gmask = CheckUnsigned(L, 6);
    Uint32 bmask = CheckUnsigned(L, 7);
    Uint32 amask = CheckUnsigned(L, 8);
    YsdlSurface* block = NewSurfaceBlock(L);
    const int64_t bytesPerPixel = (int64_t{depth} + 7) / 8;
    if (width < 0 || height < 0 || height > kMaxHeight || depth < 0 || depth > 32 ||
        width * bytesPerPixel > kMaxPitch) {
        SDL_SetError("Invalid surface size %dx%d at depth %d", width, height, depth);
        return ReturnSurface(L, block, nullptr, true);
    }
    return ReturnSurface(
        L, block, SDL_CreateRGBSurface(flags, width, height, depth, rmask, gmask, bmask, amask), true);
}

int l_Delay(lua_State* L) {
    SDL_Delay(CheckUnsigned(L, 1));
    return 0;
}

int l_GetError(lua_State* L) {
    lua_pushstring(L, SDL_GetError());
    return 1;
}

int l_GetKeyState(lua_State* L) {
    int key = luaL_checkint(L, 1);
    if (!keyState) keyState = SDL_GetKeyState(&keyCount);
    if (key < 0 || key >= keyCount) {
        lua_pushnil(L);
    } else {
        lua_pushboolean(L, keyState[key] != 0);
    }
    return 1;
}

int l_GetMouseState(lua_State* L) {
    int x = 0;
    int y = 0;
    Uint8 buttons = SDL_GetMouseState(&x, &y);
    lua_pushinteger(L, buttons);
    lua_pushinteger(L, x);
    lua_pushinteger(L, y);
    return 3;
}

int l_GetTicks(lua_State* L) {
    PushUnsigned(L, SDL_GetTicks());
    return 1;
}

int l_Init(lua_State* L) {
    lua_pushinteger(L, SDL_Init(CheckUnsigned(L, 1)));
    return 1;
}

int l_LoadBMP(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    YsdlSurface* block = NewSurfaceBlock(L);
    return ReturnSurface(L, block, amp::sdl::LoadBoundedBmp(SDL_RWFromFile(path, "rb"), path, scriptRefusals), true);
}

bool RectInside(const SDL_Rect* rect, const SDL_Surface* surface) {
    return rect->x >= 0 && rect->y >= 0 && rect->x + rect->w <= surface->w &&
           rect->y + rect->h <= surface->h;
}

// SDL_LowerBlit trusts its rectangles; it only gets what SDL_UpperBlit would
// hand it: both inside their surfaces and of the same size.
int l_LowerBlit(lua_State* L) {
    SDL_Surface* src = ysdl_checksurface(L, 1);
    SDL_Rect* srcRect = ysdl_checkrect(L, 2);
    SDL_Surface* dst = ysdl_checksurface(L, 3);
    SDL_Rect* dstRect = ysdl_checkrect(L, 4);
    if (!RectInside(srcRect, src)) luaL_argerror(L, 2, "rectangle outside the surface");
    if (!RectInside(dstRect, dst)) luaL_argerror(L, 4, "rectangle outside the surface");
    if (srcRect->w != dstRect->w || srcRect->h != dstRect->h)
        luaL_argerror(L, 4, "rectangle size differs from the source rectangle");
    lua_pushinteger(L, SDL_LowerBlit(src, srcRect, dst, dstRect));
    return 1;
}

int l_MapRGB_using_Surface(lua_State* L) {
    SDL_Surface* surface = ysdl_checksurface(L, 1);
    Uint8 r = CheckByte(L, 2);
    Uint8 g = CheckByte(L, 3);
    Uint8 b = CheckByte(L, 4);
    PushUnsigned(L, SDL_MapRGB(surface->format, r, g, b));
    return 1;
}

int l_MapRGBA_using_Surface(lua_State* L) {
    SDL_Surface* surface = ysdl_checksurface(L, 1);
    Uint8 r = CheckByte(L, 2);
    Uint8 g = CheckByte(L, 3);
    Uint8 b = CheckByte(L, 4);
    Uint8 a = CheckByte(L, 5);
    PushUnsigned(L, SDL_MapRGBA(surface->format, r, g, b, a));
    return 1;
}

// Also WaitEvent: the script paces itself, so neither call blocks.
int l_PollEvent(lua_State* L) {
    SDL_Event event;
    if (SDL_PollEvent(&event)) {
        push_event_table(L, &event);
    } else {
        lua_pushnil(L);
    }
    return 1;
}

int l_Quit(lua_State* L) {
    ForgetScreenBlocks(L);
    SDL_Quit();
    return 0;
}

int l_SaveBMP(lua_State* L) {
    SDL_Surface* surface = ysdl_checksurface(L, 1);
    const char* path = luaL_checkstring(L, 2);
    lua_pushinteger(L, SDL_SaveBMP_RW(surface, SDL_RWFromFile(path, "wb"), 1));
    return 1;
}

int l_SetVideoMode(lua_State* L) {
    int width = luaL_checkint(L, 1);
    int height = luaL_checkint(L, 2);
    int bpp = luaL_checkint(L, 3);
    Uint32 flags = CheckUnsigned(L, 4);
    ForgetScreenBlocks(L);
    YsdlSurface* block = NewSurfaceBlock(L);
    SDL_Surface* screen = SDL_SetVideoMode(width, height, bpp, flags);
    if (screen) RememberScreenBlock(L);
    return ReturnSurface(L, block, screen, false);
}

int l_ShowCursor(lua_State* L) {
    lua_pushinteger(L, SDL_ShowCursor(luaL_checkint(L, 1)));
    return 1;
}

const char* CheckOptString(lua_State* L, int idx) {
    luaL_checkany(L, idx);
    return lua_isnil(L, idx) ? nullptr : luaL_checkstring(L, idx);
}

int l_WM_SetCaption(lua_State* L) {
    const char* title = CheckOptString(L, 1);
    const char* icon = CheckOptString(L, 2);
    SDL_WM_SetCaption(title, icon);
    return 0;
}

int l_DisplayFormat(lua_State* L) {
    SDL_Surface* surface = ysdl_checksurface(L, 1);
    YsdlSurface* block = NewSurfaceBlock(L);
    return ReturnSurface(L, block, HasVideoMode() ? SDL_DisplayFormat(surface) : nullptr, true);
}

int l_FillRect(lua_State* L) {
    SDL_Surface* surface = ysdl_checksurface(L, 1);
    SDL_Rect* rect = OptRect(L, 2);
    Uint32 color = CheckUnsigned(L, 3);
    lua_pushinteger(L, SDL_FillRect(surface, rect, color));
    return 1;
}

int l_Flip(lua_State* L) {
    SDL_Surface* surface = ysdl_checksurface(L, 1);
    lua_pushinteger(L, HasVideoMode() ? SDL_Flip(surface) : -1);
    return 1;
}

int l_FreeSurface(lua_State* L) {
    FreeBlock(CheckSurfaceBlock(L, 1));
    return 0;
}

// The collector only calls this for surface blocks, but the script can reach
// it through the metatable with anything.
int l_gc(lua_State* L) {
    YsdlSurface* block = TestSurfaceBlock(L, 1);
    if (block) FreeBlock(block);
    return 0;
}

int l_GetClipRect(lua_State* L) {
    SDL_Surface* surface = ysdl_checksurface(L, 1);
    SDL_GetClipRect(surface, NewRect(L));
    return 1;
}

int l_LockSurface(lua_State* L) {
    lua_pushinteger(L, SDL_LockSurface(ysdl_checksurface(L, 1)));
    return 1;
}

int l_SetAlpha(lua_State* L) {
    SDL_Surface* surface = ysdl_checksurface(L, 1);
    Uint32 flags = CheckUnsigned(L, 2);
    Uint8 alpha = CheckByte(L, 3);
    lua_pushinteger(L, SDL_SetAlpha(surface, flags, alpha));
    return 1;
}

int l_SetColorKey(lua_State* L) {
    SDL_Surface* surface = ysdl_checksurface(L, 1);
    Uint32 flags = CheckUnsigned(L, 2);
    Uint32 key = CheckUnsigned(L, 3);
    lua_pushinteger(L, SDL_SetColorKey(surface, flags, key));
    return 1;
}

int l_SetPalette1(lua_State* L) {
    SDL_Surface* surface = ysdl_checksurface(L, 1);
    Uint32 flags = CheckUnsigned(L, 2);
    SDL_Color* color = ysdl_checkcolor(L, 3);
    int first = luaL_checkint(L, 4);
    // SDL copies into the palette at the index without checking it.
    const SDL_Palette* palette = surface->format->palette;
    if (palette && (first < 0 || first >= palette->ncolors))
        luaL_argerror(L, 4, "palette index out of range");
    lua_pushinteger(L, SDL_SetPalette(surface, static_cast<int>(flags), color, first, 1));
    return 1;
}

int l_UnlockSurface(lua_State* L) {
    SDL_UnlockSurface(ysdl_checksurface(L, 1));
    return 0;
}

int l_UpdateRect(lua_State* L) {
    SDL_Surface* surface = ysdl_checksurface(L, 1);
    int x = luaL_checkint(L, 2);
    int y = luaL_checkint(L, 3);
    int w = luaL_checkint(L, 4);
    int h = luaL_checkint(L, 5);
    // SDL range-checks only the far edges, and that in wrapping arithmetic; a
    // shadowed screen copies whatever rectangle it is given.
    if (x < 0 || y < 0 || w < 0 || h < 0 || int64_t{x} + w > surface->w || int64_t{y} + h > surface->h ||
        !HasVideoMode())
        return 0;
    SDL_UpdateRect(surface, x, y, static_cast<Uint32>(w), static_cast<Uint32>(h));
    return 0;
}

int l_getFlags(lua_State* L) {
    PushUnsigned(L, ysdl_checksurface(L, 1)->flags);
    return 1;
}

int l_getPixel(lua_State* L) {
    SDL_Surface* surface = ysdl_checksurface(L, 1);
    const int64_t x = luaL_checkint(L, 2);
    const int64_t y = luaL_checkint(L, 3);
    const int bytes = surface->format->BytesPerPixel;
    if (x < 0 || x >= surface->w) luaL_argerror(L, 2, "outside the surface");
    if (y < 0 || y >= surface->h) luaL_argerror(L, 3, "outside the surface");
    // Below 8 bits a byte holds several pixels, and the byte at x is read as
    // at 8 bits: past the row's bytes that reaches into the next row, and
    // past the last row it is refused.
    const int64_t at = y * surface->pitch + x * bytes;
    if (at + bytes > int64_t{surface->pitch} * surface->h) luaL_argerror(L, 2, "outside the surface");
    // An RLE-accelerated surface has no pixels until it is locked.
    if (!surface->pixels) luaL_error(L, "surface pixels are not accessible; lock the surface");
    const Uint8* p = static_cast<const Uint8*>(surface->pixels) + at;
    Uint32 value = 0;
    switch (bytes) {
        case 1:
            value = *p;
            break;
        case 2: {
            Uint16 word;
            std::memcpy(&word, p, sizeof word);
            value = word;
            break;
        }
        case 3:
            value = p[0] + p[1] * 256u + p[2] * 65536u;
            break;
        case 4:
            std::memcpy(&value, p, sizeof value);
            break;
        default:
            break;
    }
    PushUnsigned(L, value);
    return 1;
}

int l_getSize(lua_State* L) {
    SDL_Surface* surface = ysdl_checksurface(L, 1);
    lua_pushinteger(L, surface->w);
    lua_pushinteger(L, surface->h);
    return 2;
}

int l_newColor(lua_State* L) {
    Uint8 r = CheckByte(L, 1);
    Uint8 g = CheckByte(L, 2);
    Uint8 b = CheckByte(L, 3);
    auto* color = static_cast<SDL_Color*>(lua_newuserdata(L, sizeof(SDL_Color)));
    color->r = r;
    color->g = g;
    color->b = b;
    color->unused = 0;
    return 1;
}

int l_getRect(lua_State* L) {
    const SDL_Rect* rect = ysdl_checkrect(L, 1);
    lua_pushinteger(L, rect->x);
    lua_pushinteger(L, rect->y);
    lua_pushinteger(L, rect->w);
    lua_pushinteger(L, rect->h);
    return 4;
}

int l_newRect(lua_State* L) {
    int values[4] = {0, 0, 0, 0};
    int given = lua_gettop(L);
    if (given >= 1) {
        values[0] = luaL_checkint(L, 1);
        values[1] = luaL_checkint(L, 2);
    }
    if (given >= 3) {
        values[2] = luaL_checkint(L, 3);
        values[3] = luaL_checkint(L, 4);
    }
    SDL_Rect* rect = NewRect(L);
    rect->x = static_cast<Sint16>(values[0]);
    rect->y = static_cast<Sint16>(values[1]);
    rect->w = static_cast<Uint16>(values[2]);
    rect->h = static_cast<Uint16>(values[3]);
    return 1;
}

int l_setRect(lua_State* L) {
    SDL_Rect* rect = ysdl_checkrect(L, 1);
    int x = luaL_checkint(L, 2);
    int y = luaL_checkint(L, 3);
    int w = luaL_checkint(L, 4);
    int h = luaL_checkint(L, 5);
    rect->x = static_cast<Sint16>(x);
    rect->y = static_cast<Sint16>(y);
    rect->w = static_cast<Uint16>(w);
    rect->h = static_cast<Uint16>(h);
    return 0;
}

int l_ysdl_version(lua_State* L) {
    lua_pushstring(L, "20100710");
    return 1;
}

int l_IMG_Load(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    YsdlSurface* block = NewSurfaceBlock(L);
    return ReturnSurface(L, block, amp::sdl::LoadBoundedPictureFile(path, scriptRefusals), true);
}

const luaL_Reg sdlFunctions[] = {
    {"BlitSurface", l_BlitSurface},
    {"CreateRGBSurface", l_CreateRGBSurface},
    {"Delay", l_Delay},
    {"GetError", l_GetError},
    {"GetKeyState", l_GetKeyState},
    {"GetMouseState", l_GetMouseState},
    {"GetTicks", l_GetTicks},
    {"Init", l_Init},
    {"LoadBMP", l_LoadBMP},
    {"LowerBlit", l_LowerBlit},
    {"MapRGB_using_Surface", l_MapRGB_using_Surface},
    {"MapRGBA_using_Surface", l_MapRGBA_using_Surface},
    {"PollEvent", l_PollEvent},
    {"Quit", l_Quit},
    {"SaveBMP", l_SaveBMP},
    {"SetVideoMode", l_SetVideoMode},
    {"ShowCursor", l_ShowCursor},
    {"WaitEvent", l_PollEvent},
    {"WM_SetCaption", l_WM_SetCaption},
    {"DisplayFormat", l_DisplayFormat},
    {"FillRect", l_FillRect},
    {"Flip", l_Flip},
    {"FreeSurface", l_FreeSurface},
    {"GetClipRect", l_GetClipRect},
    {"LockSurface", l_LockSurface},
    {"SetAlpha", l_SetAlpha},
    {"SetColorKey", l_SetColorKey},
    {"SetPalette1", l_SetPalette1},
    {"UnlockSurface", l_UnlockSurface},
    {"UpdateRect", l_UpdateRect},
    {"newColor", l_newColor},
    {"getRect", l_getRect},
    {"newRect", l_newRect},
    {"setRect", l_setRect},
    {"ysdl_version", l_ysdl_version},
    {nullptr, nullptr},
};

const luaL_Reg surfaceMethods[] = {
    {"__gc", l_gc},
    {"DisplayFormat", l_DisplayFormat},
    {"FillRect", l_FillRect},
    {"Flip", l_Flip},
    {"FreeSurface", l_FreeSurface},
    {"GetClipRect", l_GetClipRect},
    {"LockSurface", l_LockSurface},
    {"SetAlpha", l_SetAlpha},
    {"SetColorKey", l_SetColorKey},
    {"SetPalette1", l_SetPalette1},
    {"UnlockSurface", l_UnlockSurface},
    {"UpdateRect", l_UpdateRect},
    {"getFlags", l_getFlags},
    {"getPixel", l_getPixel},
    {"getSize", l_getSize},
    {nullptr, nullptr},
};

const luaL_Reg imgFunctions[] = {
    {"GetError", l_GetError},
    {"Load", l_IMG_Load},
    {nullptr, nullptr},
};

struct Constant {
    const char* name;
    int32_t value;
};

// Stored as 32-bit words: SDL_FULLSCREEN (bit 31) reads as a negative integer.
const Constant sdlConstants[] = {
    {"AUDIO_U8", AUDIO_U8},
    {"AUDIO_S16SYS", AUDIO_S16SYS},
    {"ANYFORMAT", static_cast<int32_t>(SDL_ANYFORMAT)},
    {"BIG_ENDIAN", SDL_BIG_ENDIAN},
    {"BUTTON_LEFT", SDL_BUTTON_LEFT},
    {"BYTEORDER", SDL_BYTEORDER},
    {"DOUBLEBUF", static_cast<int32_t>(SDL_DOUBLEBUF)},
    {"FULLSCREEN", static_cast<int32_t>(SDL_FULLSCREEN)},
    {"HWSURFACE", static_cast<int32_t>(SDL_HWSURFACE)},
    {"INIT_AUDIO", static_cast<int32_t>(SDL_INIT_AUDIO)},
    {"INIT_EVERYTHING", static_cast<int32_t>(SDL_INIT_EVERYTHING)},
    {"INIT_TIMER", static_cast<int32_t>(SDL_INIT_TIMER)},
    {"INIT_VIDEO", static_cast<int32_t>(SDL_INIT_VIDEO)},
    {"K_1", SDLK_1},
    {"K_2", SDLK_2},
    {"K_3", SDLK_3},
    {"K_4", SDLK_4},
    {"K_5", SDLK_5},
    {"K_6", SDLK_6},
    {"K_7", SDLK_7},
    {"K_8", SDLK_8},
    {"K_9", SDLK_9},
    {"K_0", SDLK_0},
    {"K_DOWN", SDLK_DOWN},
    {"K_ESCAPE", SDLK_ESCAPE},
    {"K_LEFT", SDLK_LEFT},
    {"K_RIGHT", SDLK_RIGHT},
    {"K_SPACE", SDLK_SPACE},
    {"K_UP", SDLK_UP},
    {"K_q", SDLK_q},
    {"K_w", SDLK_w},
    {"K_e", SDLK_e},
    {"K_r", SDLK_r},
    {"K_t", SDLK_t},
    {"K_p", SDLK_p},
    {"K_y", SDLK_y},
    {"K_a", SDLK_a},
    {"K_z", SDLK_z},
    {"K_s", SDLK_s},
    {"K_x", SDLK_x},
    {"K_d", SDLK_d},
    {"K_c", SDLK_c},
    {"K_f", SDLK_f},
    {"K_v", SDLK_v},
    {"K_g", SDLK_g},
    {"K_b", SDLK_b},
    {"K_h", SDLK_h},
    {"K_n", SDLK_n},
    {"K_j", SDLK_j},
    {"K_m", SDLK_m},
    {"KEYDOWN", SDL_KEYDOWN},
    {"KEYUP", SDL_KEYUP},
    {"LOGPAL", SDL_LOGPAL},
    {"MOUSEBUTTONDOWN", SDL_MOUSEBUTTONDOWN},
    {"MOUSEBUTTONUP", SDL_MOUSEBUTTONUP},
    {"MOUSEMOTION", SDL_MOUSEMOTION},
    {"PRESSED", SDL_PRESSED},
    {"QUIT", SDL_QUIT},
    {"RLEACCEL", static_cast<int32_t>(SDL_RLEACCEL)},
    {"SRCALPHA", static_cast<int32_t>(SDL_SRCALPHA)},
    {"SRCCOLORKEY", static_cast<int32_t>(SDL_SRCCOLORKEY)},
    {"SWSURFACE", static_cast<int32_t>(SDL_SWSURFACE)},
    {"USEREVENT", SDL_USEREVENT},
};

}  // namespace

void build_simple_class(lua_State* L, const char* name, const luaL_Reg* methods, bool index) {
    luaL_newmetatable(L, name);
    amp::drawing::RegisterGated(L, nullptr, methods);
    if (index) {
        lua_pushvalue(L, -1);
        lua_setfield(L, -2, "__index");
    }
    lua_pop(L, 1);
}

void* make_simple_object(lua_State* L, size_t size, const char* name) {
    void* block = lua_newuserdata(L, size);
    luaL_getmetatable(L, name);
    lua_setmetatable(L, -2);
    return block;
}

void push_event_table(lua_State* L, const SDL_Event* event) {
    lua_createtable(L, 0, 4);
    lua_pushinteger(L, event->type);
    lua_setfield(L, -2, "type");
    switch (event->type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            lua_pushinteger(L, static_cast<int32_t>(event->key.keysym.sym));
            lua_setfield(L, -2, "sym");
            lua_pushinteger(L, static_cast<int32_t>(event->key.keysym.mod));
            lua_setfield(L, -2, "mod");
            break;
        case SDL_MOUSEMOTION:
            lua_pushinteger(L, event->motion.x);
            lua_setfield(L, -2, "x");
            lua_pushinteger(L, event->motion.y);
            lua_setfield(L, -2, "y");
            break;
        case SDL_MOUSEBUTTONDOWN:
            lua_pushinteger(L, event->button.button);
            lua_setfield(L, -2, "button");
            lua_pushinteger(L, event->button.x);
            lua_setfield(L, -2, "x");
            lua_pushinteger(L, event->button.y);
            lua_setfield(L, -2, "y");
            break;
        default:
            break;
    }
}

int luaopen_ysdl(lua_State* L) {
    int height = lua_gettop(L);
    amp::drawing::RegisterGated(L, "SDL", sdlFunctions);
    build_simple_class(L, ysdl_surface_name, surfaceMethods, true);
    CreateScreenBlocks(L);
    amp::drawing::RegisterGated(L, "IMG", imgFunctions);
    lua_pop(L, 1);
    for (const Constant& constant : sdlConstants) {
        lua_pushinteger(L, constant.value);
        lua_setfield(L, -2, constant.name);
    }
    if (lua_gettop(L) != height + 1) std::fputs("luaopen_ysdl warning: stack messiness!\n", stderr);
    return 1;
}
