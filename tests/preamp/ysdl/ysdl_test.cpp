// The SDL binding as the script sees it: names and constants, surfaces,
// fills, blits, pixels, events, image files and misuse.
#include "preamp/ysdl/ysdl.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/testimages.h"
#include "tests/support/testsupport.h"

namespace {

// Each test gets SDL's video part started and a fresh Lua state with the binding opened. The
// helpers run Lua text against that state and turn what it leaves into test values, so each test
// reads as Lua with C++ checks around it.
class YsdlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        // Events queued during start-up are drained here, so the event test reads back only the
        // events it pushes and then finds the queue empty.
        SDL_Event pending;
        while (SDL_PollEvent(&pending)) {
        }
        L = luaL_newstate();
        luaL_openlibs(L);
        // Opening the binding must leave exactly one value, its SDL table, at index 1. The global
        // SDL pushed next sits at index 2, and lua_rawequal checks that both are the same table
        // without going through any __eq.
        ASSERT_EQ(luaopen_ysdl(L), 1);
        ASSERT_EQ(lua_gettop(L), 1);
        lua_getglobal(L, "SDL");
        EXPECT_TRUE(lua_rawequal(L, 1, 2));
        // Every helper starts from an empty stack and empties it again, so index -1 always points
        // at the value that helper just produced.
        lua_settop(L, 0);
    }

    void TearDown() override {
        // The state is closed before SDL_Quit, so the __gc of any surface still alive runs while
        // SDL is still started.
        lua_close(L);
        SDL_Quit();
    }

    // Runs a chunk; a Lua error fails the test.
    void Run(const std::string& code) {
        // luaL_dostring returns non-zero both when the text does not load and when it raises,
        // leaving the message on top. The stack is cleared either way, so results never pile up
        // between calls.
        if (luaL_dostring(L, code.c_str()) != 0) ADD_FAILURE() << code << "\n-> " << lua_tostring(L, -1);
        lua_settop(L, 0);
    }

    // The error text that a chunk raises; empty when it runs through.
    std::string Error(const std::string& code) {
        std::string text;
        // Messages raised through luaL_error carry the chunk's position in front of the text, so
        // callers search the returned string with find instead of comparing it whole.
        if (luaL_dostring(L, code.c_str()) != 0) text = lua_tostring(L, -1);
        lua_settop(L, 0);
        return text;
    }

    double Num(const std::string& expr) {
        // NAN is the result of any failure. NaN compares unequal to every number, so a failed read
        // can never satisfy an EXPECT_EQ by chance.
        double value = NAN;
        if (luaL_dostring(L, ("return " + expr).c_str()) != 0) {
            ADD_FAILURE() << expr << "\n-> " << lua_tostring(L, -1);
        } else if (!lua_isnumber(L, -1)) {
            ADD_FAILURE() << expr << " is a " << luaL_typename(L, -1);
        } else {
            value = lua_tonumber(L, -1);
        }
        lua_settop(L, 0);
        return value;
    }

    // tostring() of an expression.
    std::string Str(const std::string& expr) {
        // Wrapping the expression in tostring turns nil, booleans and userdata into text too, so
        // an empty event queue reads as "nil". "<error>" is returned only when the chunk itself
        // fails.
        std::string text = "<error>";
        if (luaL_dostring(L, ("return tostring(" + expr + ")").c_str()) != 0) {
            ADD_FAILURE() << expr << "\n-> " << lua_tostring(L, -1);
        } else {
            text = lua_tostring(L, -1);
        }
        lua_settop(L, 0);
        return text;
    }

    SDL_Surface* SurfaceOf(const char* global) {
        lua_getglobal(L, global);
        // luaL_testudata gives NULL unless the value is a userdata carrying the metatable
        // registered under ysdl_surface_name. A global that is nil, a number or another library's
        // userdata therefore yields nullptr rather than a misread block.
        auto* block = static_cast<YsdlSurface*>(luaL_testudata(L, -1, ysdl_surface_name));
        lua_pop(L, 1);
        // A block whose surface was freed from the script keeps its userdata but holds a null
        // surface. That is how the freeing checks tell a forgotten surface from a live one.
        return block ? block->surface : nullptr;
    }

    // Made in SetUp and closed in TearDown; the chunks that tests run in a child use this same
    // state there.
    lua_State* L = nullptr;
};

TEST_F(YsdlTest, RegistersTheTablesFunctionsAndConstants) {
    // Each name must be a function. Together with the constants below, these must make up every
    // field of SDL, which the field count further down checks.
    const char* functions[] = {
        "BlitSurface", "CreateRGBSurface", "Delay", "GetError", "GetKeyState", "GetMouseState",
        "GetTicks", "Init", "LoadBMP", "LowerBlit", "MapRGB_using_Surface", "MapRGBA_using_Surface",
        "PollEvent", "Quit", "SaveBMP", "SetVideoMode", "ShowCursor", "WaitEvent", "WM_SetCaption",
        "DisplayFormat", "FillRect", "Flip", "FreeSurface", "GetClipRect", "LockSurface", "SetAlpha",
        "SetColorKey", "SetPalette1", "UnlockSurface", "UpdateRect", "newColor", "getRect", "newRect",
        "setRect", "ysdl_version"};
    for (const char* name : functions) EXPECT_EQ(Str(std::string("type(SDL.") + name + ")"), "function") << name;

    // Values are doubles so that FULLSCREEN can be expected as a negative number.
    // UnsignedArgumentsSaturate passes that same field as a pixel value and expects it to become
    // 0.
    const std::pair<const char*, double> constants[] = {
        {"AUDIO_U8", 8}, {"AUDIO_S16SYS", 32784}, {"ANYFORMAT", 268435456}, {"BIG_ENDIAN", 4321},
        {"BUTTON_LEFT", 1}, {"BYTEORDER", 1234}, {"DOUBLEBUF", 1073741824},
        {"FULLSCREEN", -2147483648.0}, {"HWSURFACE", 1}, {"INIT_AUDIO", 16},
        {"INIT_EVERYTHING", 65535}, {"INIT_TIMER", 1}, {"INIT_VIDEO", 32}, {"K_1", 49}, {"K_2", 50},
        {"K_3", 51}, {"K_4", 52}, {"K_5", 53}, {"K_6", 54}, {"K_7", 55}, {"K_8", 56}, {"K_9", 57},
        {"K_0", 48}, {"K_DOWN", 274}, {"K_ESCAPE", 27}, {"K_LEFT", 276}, {"K_RIGHT", 275},
        {"K_SPACE", 32}, {"K_UP", 273}, {"K_q", 113}, {"K_w", 119}, {"K_e", 101}, {"K_r", 114},
        {"K_t", 116}, {"K_p", 112}, {"K_y", 121}, {"K_a", 97}, {"K_z", 122}, {"K_s", 115},
        {"K_x", 120}, {"K_d", 100}, {"K_c", 99}, {"K_f", 102}, {"K_v", 118}, {"K_g", 103},
        {"K_b", 98}, {"K_h", 104}, {"K_n", 110}, {"K_j", 106}, {"K_m", 109}, {"KEYDOWN", 2},
        {"KEYUP", 3}, {"LOGPAL", 1}, {"MOUSEBUTTONDOWN", 5}, {"MOUSEBUTTONUP", 6},
        {"MOUSEMOTION", 4}, {"PRESSED", 1}, {"QUIT", 12}, {"RLEACCEL", 16384}, {"SRCALPHA", 65536},
        {"SRCCOLORKEY", 4096}, {"SWSURFACE", 0}, {"USEREVENT", 24}};
    // Ties the table's length to the 63 used in the field count below, so a constant added here
    // without updating that sum fails at once.
    EXPECT_EQ(std::size(constants), 63u);
    for (const auto& [name, value] : constants) EXPECT_EQ(Num(std::string("SDL.") + name), value) << name;

    Run("function count(t) local n = 0 for _ in pairs(t) do n = n + 1 end return n end");
    // 35 functions plus 63 constants gives 98. Any field that SDL has beyond the listed ones, or
    // any listed one that is missing, changes the count.
    EXPECT_EQ(Num("count(SDL)"), 35 + 63);
    EXPECT_EQ(Str("package.loaded.SDL == SDL and package.loaded.IMG == IMG"), "true");
    // The expression yields type(IMG.GetError) only when IMG has exactly two fields and Load is a
    // function; otherwise it yields false. Reading "function" therefore proves all three.
    EXPECT_EQ(Str("count(IMG) == 2 and type(IMG.Load) == 'function' and type(IMG.GetError)"), "function");

    const char* methods[] = {"__gc", "DisplayFormat", "FillRect", "Flip", "FreeSurface", "GetClipRect",
                             "LockSurface", "SetAlpha", "SetColorKey", "SetPalette1", "UnlockSurface",
                             "UpdateRect", "getFlags", "getPixel", "getSize"};
    // Surface methods live on the metatable registered as "ysdl_surface", which is its own
    // __index. The expected count is therefore the 15 listed methods plus __index itself.
    Run("meta = debug.getregistry()[\"ysdl_surface\"]");
    EXPECT_EQ(Str("meta.__index == meta"), "true");
    EXPECT_EQ(Num("count(meta)"), 15 + 1);
    for (const char* name : methods) EXPECT_EQ(Str(std::string("type(meta.") + name + ")"), "function") << name;
    EXPECT_EQ(Str("SDL.ysdl_version()"), "20100710");
}

TEST_F(YsdlTest, FillsAndPixelReadsAtEveryDepth) {
    // Each case fills a 5x4 surface with outer, then fills the 2x2 square at (1, 1), covering
    // columns 1 and 2 of rows 1 and 2. (1, 1) and (2, 2) fall inside it; (0, 0), (3, 2) and (4, 3)
    // lie outside.
    struct Case {
        const char* masks;  // depth and masks for CreateRGBSurface
        double outer;
        double inner;
    };
    // The depths 8, 16, 24 and 32 each read a pixel back from a different number of bytes.
    const Case cases[] = {
        {"8, 0, 0, 0, 0", 3, 7},
        {"16, 0xF800, 0x07E0, 0x001F, 0", 0xF800, 0x07E0},
        {"24, 0xFF0000, 0xFF00, 0xFF, 0", 0x123456, 0xABCDEF},
        // Values with the top bit set stay positive.
        {"32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000", 0x80FF0000u, 0xFF00FF00u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.masks);
        Run(std::string("s = SDL.CreateRGBSurface(SDL.SWSURFACE, 5, 4, ") + c.masks + ")");
        // std::to_string of a double writes six decimals, so 3 becomes "3.000000", which Lua still
        // reads as the number 3.
        Run("assert(SDL.FillRect(s, nil, " + std::to_string(c.outer) + ") == 0)");
        Run("assert(s:FillRect(SDL.newRect(1, 1, 2, 2), " + std::to_string(c.inner) + ") == 0)");
        EXPECT_EQ(Str("table.concat({s:getSize()}, 'x')"), "5x4");
        EXPECT_EQ(Num("s:getPixel(0, 0)"), c.outer);
        EXPECT_EQ(Num("s:getPixel(1, 1)"), c.inner);
        EXPECT_EQ(Num("s:getPixel(2, 2)"), c.inner);
        EXPECT_EQ(Num("s:getPixel(3, 2)"), c.outer);
        EXPECT_EQ(Num("s:getPixel(4, 3)"), c.outer);
    }
    Run("argb = SDL.CreateRGBSurface(0, 1, 1, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000)");
    // The alpha mask is the top byte, so opaque alpha makes the pixel at least 0xFF000000, that is
    // 4278190080. The value must come back as that positive number.
    EXPECT_GE(Num("SDL.MapRGBA_using_Surface(argb, 1, 2, 3, 255)"), 4278190080.0);
    // With no alpha given, the pixel gets the full alpha byte. The expected value is therefore
    // 0xFF alpha and 0xFF red from 0x1FF, then green 2 and blue 3.
    EXPECT_EQ(Num("SDL.MapRGB_using_Surface(argb, 0x1FF, 2, 3)"), 0xFFFF0203u);  // low 8 bits only
    // A fresh surface's clip rectangle covers all of it, here 0,0,1,1.
    EXPECT_EQ(Str("table.concat({SDL.getRect(argb:GetClipRect())}, ',')"), "0,0,1,1");
}

// Below 8 bits a pixel is read as the byte at its column, as at 8 bits. SDL
// packs 1- and 4-bit rows into fewer bytes than their width: there the read
// runs on into the next row and, past the surface's last byte, is refused.
TEST_F(YsdlTest, PixelReadsBelowEightBitsGiveTheByteAtTheColumn) {
    // For each depth from 1 to 7, every byte of a 40x3 surface is set to 0x80 plus its offset. The
    // value a read returns then names the byte it came from.
    for (int depth = 1; depth <= 7; ++depth) {
        SCOPED_TRACE(depth);
        Run("s = SDL.CreateRGBSurface(0, 40, 3, " + std::to_string(depth) + ", 0, 0, 0, 0)");
        SDL_Surface* s = SurfaceOf("s");
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->format->BitsPerPixel, depth);
        const int pitch = s->pitch;
        const int bytes = pitch * s->h;
        auto* pixels = static_cast<Uint8*>(s->pixels);
        for (int i = 0; i < bytes; ++i) pixels[i] = static_cast<Uint8>(0x80 + i);
        for (int y = 0; y < s->h; ++y) {
            // Columns 0, 1, pitch - 1 and pitch sit at the edges of a row's bytes, and 39 is the
            // last pixel. A column of 40 or more is skipped because it lies past the width.
            for (int x : {0, 1, pitch - 1, pitch, 39}) {
                if (x >= 40) continue;
                const std::string read = "s:getPixel(" + std::to_string(x) + ", " + std::to_string(y) + ")";
                // This is the byte offset the binding reads for (x, y). If the pitch were 8, the
                // surface would have 24 bytes. Then (8, 1) reads byte 16, that is 0x90, while (39,
                // 0) asks for byte 39 and must be refused even though x is inside the width.
                const int at = y * pitch + x;
                if (at < bytes)
                    EXPECT_EQ(Num(read), 0x80 + at) << read;
                else
                    EXPECT_NE(Error(read).find("outside the surface"), std::string::npos) << read;
            }
        }
        // The width and the height themselves are refused at every depth, whatever the byte count.
        EXPECT_NE(Error("s:getPixel(40, 0)").find("outside the surface"), std::string::npos);
        EXPECT_NE(Error("s:getPixel(0, 3)").find("outside the surface"), std::string::npos);
    }
}

TEST_F(YsdlTest, UnsignedArgumentsSaturate) {
    // Each argument goes in as the fill colour of a 1x1 32-bit surface and is read back. -1
    // becomes 0, 5e9 stops at 4294967295, the string '255' converts, 3.9 drops its fraction, the
    // negative FULLSCREEN becomes 0 and NaN (0/0) becomes 0.
    Run("s = SDL.CreateRGBSurface(0, 1, 1, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000)");
    const std::pair<const char*, double> cases[] = {
        {"-1", 0}, {"5e9", 4294967295.0}, {"'255'", 255}, {"3.9", 3}, {"SDL.FULLSCREEN", 0}, {"0/0", 0}};
    for (const auto& [arg, pixel] : cases) {
        Run(std::string("SDL.FillRect(s, nil, ") + arg + ")");
        EXPECT_EQ(Num("s:getPixel(0, 0)"), pixel) << arg;
    }
    Run("SDL.Delay(-1)");  // 0 ms, not 49 days
}

TEST_F(YsdlTest, BlitsHonourColourKeysAlphaAndClipping) {
    // The source has two red pixels then two magenta ones, and the destination is all blue. With
    // magenta as the colour key, the blit copies only the red half, leaving blue in columns 2 and
    // 3.
    Run("function rgb(w, h) return SDL.CreateRGBSurface(0, w, h, 32, 0xFF0000, 0xFF00, 0xFF, 0) end\n"
        "src = rgb(4, 1); SDL.FillRect(src, nil, 0xFF0000); SDL.FillRect(src, SDL.newRect(2, 0, 2, 1), 0xFF00FF)\n"
        "dst = rgb(4, 1); SDL.FillRect(dst, nil, 0x0000FF)\n"
        "assert(src:SetColorKey(SDL.SRCCOLORKEY, 0xFF00FF) == 0)\n"
        "assert(SDL.BlitSurface(src, nil, dst, nil) == 0)");
    EXPECT_EQ(Num("dst:getPixel(0, 0)"), 0xFF0000);
    EXPECT_EQ(Num("dst:getPixel(1, 0)"), 0xFF0000);
    EXPECT_EQ(Num("dst:getPixel(2, 0)"), 0x0000FF);
    EXPECT_EQ(Num("dst:getPixel(3, 0)"), 0x0000FF);
    // The key set by SetColorKey shows in the surface's flags as read through getFlags.
    EXPECT_NE(static_cast<unsigned>(Num("src:getFlags()")) & SDL_SRCCOLORKEY, 0u);

    Run("white = rgb(1, 1); SDL.FillRect(white, nil, 0xFFFFFF)\n"
        "black = rgb(1, 1); SDL.FillRect(black, nil, 0)\n"
        "assert(white:SetAlpha(SDL.SRCALPHA, 128 + 256) == 0)\n"
        "SDL.BlitSurface(white, nil, black, nil)");
    // An alpha of 128 + 256 blends as 128: white over black gives every channel near 128, where an
    // alpha taken as 255 would have copied white. The range 126 to 130 allows for the blend's
    // rounding.
    unsigned blended = static_cast<unsigned>(Num("black:getPixel(0, 0)"));
    for (int shift : {0, 8, 16}) {
        unsigned channel = (blended >> shift) & 0xFF;
        EXPECT_GE(channel, 126u);
        EXPECT_LE(channel, 130u);
    }

    // A destination position clips at the surface edge; a source rectangle picks a part.
    Run("red = rgb(2, 2); SDL.FillRect(red, nil, 0xFF0000); SDL.FillRect(red, SDL.newRect(0, 0, 1, 1), 0xFF00)\n"
        "canvas = rgb(4, 4); SDL.FillRect(canvas, nil, 0)\n"
        "at = SDL.newRect(3, 3)\n"
        "assert(SDL.BlitSurface(red, nil, canvas, at) == 0)\n"
        "assert(SDL.BlitSurface(red, SDL.newRect(1, 1, 1, 1), canvas, SDL.newRect(0, 0)) == 0)");
    EXPECT_EQ(Num("canvas:getPixel(3, 3)"), 0x00FF00);
    EXPECT_EQ(Num("canvas:getPixel(2, 2)"), 0);
    EXPECT_EQ(Num("canvas:getPixel(0, 0)"), 0xFF0000);
    EXPECT_EQ(Num("canvas:getPixel(1, 0)"), 0);
    EXPECT_EQ(Str("table.concat({SDL.getRect(at)}, ',')"), "3,3,1,1");  // SDL writes back the clipped area

    // The 1x1 source at red's (0, 0), which is green, lands at canvas (1, 1) with the rectangles
    // as given.
    Run("assert(SDL.LowerBlit(red, SDL.newRect(0, 0, 1, 1), canvas, SDL.newRect(1, 1, 1, 1)) == 0)");
    EXPECT_EQ(Num("canvas:getPixel(1, 1)"), 0x00FF00);
    // Each case is refused by the binding with an argument error. The cases are a source rectangle
    // past red's 2x2, a destination past the canvas's width of 4, a negative source x, a 2x2
    // destination for a 1x1 source, and no source rectangle at all.
    const std::pair<const char*, const char*> lowerMisuse[] = {
        {"SDL.newRect(1, 1, 2, 2), canvas, SDL.newRect(0, 0, 2, 2)", "bad argument #2 to 'LowerBlit'"},
        {"SDL.newRect(0, 0, 2, 2), canvas, SDL.newRect(3, 0, 2, 2)", "bad argument #4 to 'LowerBlit'"},
        {"SDL.newRect(-1, 0, 1, 1), canvas, SDL.newRect(0, 0, 1, 1)", "bad argument #2 to 'LowerBlit'"},
        {"SDL.newRect(0, 0, 1, 1), canvas, SDL.newRect(0, 0, 2, 2)", "bad argument #4 to 'LowerBlit'"},
        {"nil, canvas, SDL.newRect(0, 0, 1, 1)", "bad argument #2 to 'LowerBlit'"},
    };
    for (const auto& [args, expected] : lowerMisuse)
        EXPECT_NE(Error(std::string("SDL.LowerBlit(red, ") + args + ")").find(expected), std::string::npos) << args;
}

TEST_F(YsdlTest, VideoModeScreenAndDisplayFormat) {
    // Converting before any video mode gives nil and leaves a message in SDL's error text.
    Run("plain = SDL.CreateRGBSurface(0, 2, 2, 16, 0xF800, 0x07E0, 0x001F, 0)");
    EXPECT_EQ(Str("SDL.DisplayFormat(plain)"), "nil");  // no video mode yet
    EXPECT_NE(Str("SDL.GetError()"), "");

    Run("screen = SDL.SetVideoMode(64, 48, 32, SDL.SWSURFACE)");
    ASSERT_NE(SurfaceOf("screen"), nullptr);
    // The screen's block wraps the very surface that SDL keeps as its video surface.
    EXPECT_EQ(SurfaceOf("screen"), SDL_GetVideoSurface());
    EXPECT_EQ(Str("table.concat({screen:getSize()}, 'x')"), "64x48");
    // A 16-bit fill of 0xF800 sets all five red bits. After conversion and the blit, that pixel
    // must equal what the screen's format maps for red 248. UpdateRect is also given a negative x
    // and a negative and oversized size, and must not raise.
    Run("SDL.FillRect(plain, nil, 0xF800)\n"
        "converted = plain:DisplayFormat()\n"
        "assert(SDL.BlitSurface(converted, nil, screen, nil) == 0)\n"
        "assert(screen:Flip() == 0)\n"
        "screen:UpdateRect(0, 0, 2, 2); screen:UpdateRect(-5, 0, 2, 2); screen:UpdateRect(0, 0, -1, 70000)\n"
        "SDL.WM_SetCaption('Quellon', nil)");
    EXPECT_EQ(Num("converted:getPixel(1, 1)"), Num("SDL.MapRGB_using_Surface(screen, 248, 0, 0)"));
    EXPECT_EQ(Num("screen:getPixel(1, 1)"), Num("SDL.MapRGB_using_Surface(screen, 248, 0, 0)"));
    char* title = nullptr;
    char* icon = nullptr;
    SDL_WM_GetCaption(&title, &icon);
    // Passing nil for the icon leaves SDL's icon name null while the title is set.
    EXPECT_STREQ(title, "Quellon");
    EXPECT_EQ(icon, nullptr);

    // Freeing the screen only forgets it; freeing an owned surface frees it.
    Run("SDL.FreeSurface(screen); screen:FreeSurface(); SDL.FreeSurface(converted); converted:FreeSurface()");
    // Each surface is freed twice, by function and by method, without an error. Afterwards the
    // screen's block holds null, while SDL's video surface is still there and still 64 wide.
    EXPECT_EQ(SurfaceOf("screen"), nullptr);
    ASSERT_NE(SDL_GetVideoSurface(), nullptr);
    EXPECT_EQ(SDL_GetVideoSurface()->w, 64);
    // Any use of a freed block raises "surface has been freed" instead of reaching the pointer.
    EXPECT_NE(Error("screen:getSize()").find("surface has been freed"), std::string::npos);
    EXPECT_NE(Error("SDL.FillRect(converted, nil, 0)").find("surface has been freed"), std::string::npos);
    Run("collectgarbage()");  // __gc of freed blocks does nothing
}

TEST_F(YsdlTest, PushedEventsBecomeTables) {
    // Six events of different kinds are pushed. The script reads the first three with PollEvent
    // and the last three with WaitEvent.
    SDL_Event events[6] = {};
    events[0].type = SDL_KEYDOWN;
    events[0].key.keysym.sym = SDLK_UP;
    events[0].key.keysym.mod = KMOD_LSHIFT;
    events[1].type = SDL_KEYUP;
    events[1].key.keysym.sym = SDLK_q;
    events[2].type = SDL_MOUSEMOTION;
    events[2].motion.x = 300;
    // A motion y of 65000 must come back as 65000, not as a negative number.
    events[2].motion.y = 65000;
    events[3].type = SDL_MOUSEBUTTONDOWN;
    events[3].button.button = SDL_BUTTON_RIGHT;
    events[3].button.x = 10;
    events[3].button.y = 20;
    events[4].type = SDL_MOUSEBUTTONUP;
    // This button-up event sets a button and an x, yet its expected table holds only its type.
    events[4].button.button = SDL_BUTTON_LEFT;
    events[4].button.x = 1;
    events[5].type = SDL_QUIT;
    for (SDL_Event& event : events) ASSERT_EQ(SDL_PushEvent(&event), 0);

    // show lists a table's fields sorted by name as key=value. The order that pairs yields does
    // not matter, and any field the binding adds or drops changes the text.
    Run("function show(e)\n"
        "  local keys = {}\n"
        "  for k in pairs(e) do keys[#keys + 1] = k end\n"
        "  table.sort(keys)\n"
        "  for i, k in ipairs(keys) do keys[i] = k .. '=' .. e[k] end\n"
        "  return table.concat(keys, ' ')\n"
        "end\n"
        "seen = {}\n"
        "for i = 1, 3 do seen[#seen + 1] = show(SDL.PollEvent()) end\n"
        "for i = 1, 3 do seen[#seen + 1] = show(SDL.WaitEvent()) end");
    // Key events give mod, sym and type; motion gives x and y; a button press gives button, x and
    // y; button-up and quit give only their type.
    const char* expected[] = {
        "mod=1 sym=273 type=2",
        "mod=0 sym=113 type=3",
        "type=4 x=300 y=65000",
        "button=3 type=5 x=10 y=20",
        "type=6",
        "type=12",
    };
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Str("seen[" + std::to_string(i + 1) + "]"), expected[i]);
    // An empty queue answers at once.
    EXPECT_EQ(Str("SDL.WaitEvent()"), "nil");
    // PollEvent on the same empty queue gives nil as well.
    EXPECT_EQ(Str("SDL.PollEvent()"), "nil");
}

TEST_F(YsdlTest, KeyStateAndOtherQueries) {
    int keyCount = 0;
    SDL_GetKeyState(&keyCount);
    // keyCount is the length of SDL's key array. -1 and keyCount itself lie outside it and give
    // nil, while keyCount - 1, the last valid index, gives false, as does K_UP with no key held.
    EXPECT_EQ(Str("SDL.GetKeyState(-1)"), "nil");
    EXPECT_EQ(Str("SDL.GetKeyState(" + std::to_string(keyCount) + ")"), "nil");
    EXPECT_EQ(Str("SDL.GetKeyState(" + std::to_string(keyCount - 1) + ")"), "false");
    EXPECT_EQ(Str("SDL.GetKeyState(SDL.K_UP)"), "false");

    // GetMouseState must return exactly three values.
    EXPECT_EQ(Str("select('#', SDL.GetMouseState())"), "3");
    EXPECT_GE(Num("SDL.GetTicks()"), 0);
    EXPECT_EQ(Num("SDL.Init(SDL.INIT_TIMER)"), 0);
    // An error set from C is seen by both SDL.GetError and IMG.GetError, so the two read the same
    // error text.
    SDL_SetError("no such thing");
    EXPECT_EQ(Str("SDL.GetError()"), "no such thing");
    EXPECT_EQ(Str("IMG.GetError()"), "no such thing");
}

TEST_F(YsdlTest, RectanglesAndColours) {
    // newRect's missing fields are 0, strings convert, and 8.9 becomes 8. Fields wrap rather than
    // saturate: a width of 70000 keeps 70000 - 65536 = 4464, and a width of -1 becomes 65535. In
    // setRect, an x of 40000 becomes -25536 and a y of -40000 becomes 25536.
    const std::pair<const char*, const char*> cases[] = {
        {"SDL.newRect()", "0,0,0,0"},
        {"SDL.newRect(5, 6)", "5,6,0,0"},
        {"SDL.newRect(-1, -2, 70000, 3)", "-1,-2,4464,3"},
        {"SDL.newRect('7', 8.9, 9, 10)", "7,8,9,10"},
        {"(function() local r = SDL.newRect(); SDL.setRect(r, 40000, -40000, -1, 2); return r end)()",
         "-25536,25536,65535,2"},
    };
    for (const auto& [expr, expected] : cases)
        EXPECT_EQ(Str(std::string("table.concat({SDL.getRect(") + expr + ")}, ',')"), expected) << expr;

    // An x alone, or a w without an h, is refused at the first missing argument.
    EXPECT_NE(Error("SDL.newRect(5)").find("bad argument #2 to 'newRect'"), std::string::npos);
    EXPECT_NE(Error("SDL.newRect(1, 2, 3)").find("bad argument #4 to 'newRect'"), std::string::npos);

    // SetPalette1 returns 1 and writes entry 5, where a red of 0x1FF keeps only its low byte 0xFF.
    // The fill with 5 then uses that index, which the C checks read back.
    Run("p8 = SDL.CreateRGBSurface(0, 1, 1, 8, 0, 0, 0, 0)\n"
        "assert(SDL.SetPalette1(p8, SDL.LOGPAL, SDL.newColor(0x1FF, 2, 3), 5) == 1)\n"
        "SDL.FillRect(p8, nil, 5)");
    SDL_Surface* p8 = SurfaceOf("p8");
    ASSERT_NE(p8, nullptr);
    const SDL_Color& entry = p8->format->palette->colors[5];
    EXPECT_EQ(entry.r, 0xFF);
    EXPECT_EQ(entry.g, 2);
    EXPECT_EQ(entry.b, 3);
}

TEST_F(YsdlTest, LoadsPngJpegAndBmpFiles) {
    qtest::TempDir dir;
    // The PNG is 3x2 with RGB bytes in row order. Pixel (2, 0) is bytes 6 to 8, blue, and pixel
    // (1, 1), the fifth pixel, is bytes 12 to 14, that is 40, 50, 60.
    qtest::WritePng(dir / "a.png", 3, 2, {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 40, 50, 60, 70, 80, 90});
    // JPEG is lossy, so its pixel is compared with a tolerance of 6 per channel rather than
    // exactly.
    qtest::WriteJpeg(dir / "b.jpg", 16, 8, 200, 40, 40);
    qtest::WriteFile(dir / "fake.png", "not an image");
    lua_pushstring(L, dir.path().c_str());
    lua_setglobal(L, "dir");

    Run("png = IMG.Load(dir .. '/a.png'); jpg = IMG.Load(dir .. '/b.jpg')");
    EXPECT_EQ(Str("table.concat({png:getSize()}, 'x')"), "3x2");
    EXPECT_EQ(Str("table.concat({jpg:getSize()}, 'x')"), "16x8");
    struct Pixel {
        int x, y;
        Uint8 r, g, b;
    };
    for (const Pixel& p : {Pixel{0, 0, 255, 0, 0}, Pixel{2, 0, 0, 0, 255}, Pixel{1, 1, 40, 50, 60}}) {
        std::string at = std::to_string(p.x) + ", " + std::to_string(p.y);
        // Expected values go through the loaded surface's own format, so the check holds whatever
        // pixel layout the loader chose.
        EXPECT_EQ(Num("png:getPixel(" + at + ")"),
                  Num("SDL.MapRGB_using_Surface(png, " + std::to_string(p.r) + ", " + std::to_string(p.g) +
                      ", " + std::to_string(p.b) + ")"))
            << at;
    }
    SDL_Surface* jpg = SurfaceOf("jpg");
    ASSERT_NE(jpg, nullptr);
    Uint8 r, g, b;
    SDL_GetRGB(static_cast<Uint32>(Num("jpg:getPixel(7, 3)")), jpg->format, &r, &g, &b);
    EXPECT_NEAR(r, 200, 6);
    EXPECT_NEAR(g, 40, 6);
    EXPECT_NEAR(b, 40, 6);

    // A missing file and a text file named .png both give nil and leave an error text.
    for (const char* missing : {"'/missing.png'", "dir .. '/fake.png'"}) {
        EXPECT_EQ(Str(std::string("IMG.Load(") + missing + ")"), "nil") << missing;
        EXPECT_NE(Str("IMG.GetError()"), "");
    }

    // Saving the PNG surface as BMP and loading it back keeps pixel (1, 1). Loading a missing BMP
    // gives nil, and saving into a missing directory returns -1.
    Run("assert(SDL.SaveBMP(png, dir .. '/c.bmp') == 0)\n"
        "bmp = SDL.LoadBMP(dir .. '/c.bmp')");
    EXPECT_EQ(Num("bmp:getPixel(1, 1)"), Num("SDL.MapRGB_using_Surface(bmp, 40, 50, 60)"));
    EXPECT_EQ(Str("SDL.LoadBMP(dir .. '/none.bmp')"), "nil");
    EXPECT_EQ(Num("SDL.SaveBMP(png, dir .. '/no/such/dir.bmp')"), -1);
    // Freeing twice raises nothing, and the block is left holding no surface.
    Run("png:FreeSurface(); SDL.FreeSurface(png)");
    EXPECT_EQ(SurfaceOf("png"), nullptr);
}

// A file of a few hundred bytes can declare a picture of gigabytes. The
// script's loads refuse it from its header, before anything of that size is
// allocated: each load runs in a child, whose peak address space shows every
// allocation, touched or not, and which ends unless the load crashes or
// never returns.
TEST_F(YsdlTest, LoadsRefuseFilesDeclaringMoreThanTheDisplayCanUseBeforeAllocating) {
    // Each case's bytes go to a file of their own. The expected result is "nil" for a refused load
    // or the size as "WxH" for one that loads.
    qtest::TempDir dir;
    using qtest::PictureDeclaring;
    using qtest::PictureFormat;
    struct Case {
        const char* load;
        std::string bytes;
        const char* result;
    } cases[] = {
        {"IMG.Load", PictureDeclaring(PictureFormat::kPng, 8000, 8000), "nil"},
        {"IMG.Load", PictureDeclaring(PictureFormat::kJpeg, 8000, 8000), "nil"},
        {"IMG.Load", PictureDeclaring(PictureFormat::kGif, 16000, 16000), "nil"},
        {"IMG.Load", PictureDeclaring(PictureFormat::kBmp, 8000, 8000), "nil"},
        {"SDL.LoadBMP", PictureDeclaring(PictureFormat::kBmp, 8000, 8000), "nil"},
        {"IMG.Load", PictureDeclaring(PictureFormat::kJpeg, 16, 16), "16x16"},
        {"SDL.LoadBMP", PictureDeclaring(PictureFormat::kBmp, 16, 16), "16x16"},
        // Within the pixels of the bound, but at 32 bytes a pixel.
        {"IMG.Load", qtest::BmpOfDepth(2047, 4396, 255), "nil"},
        {"SDL.LoadBMP", qtest::BmpOfDepth(2047, 4396, 255), "nil"},
        // GIFs that a reader other than giflib's takes otherwise: refused or
        // decoded as giflib reads them, and the load returns.
        {"IMG.Load", qtest::TrapGif(qtest::GifTrap::kZeroWide), "nil"},
        {"IMG.Load", qtest::TrapGif(qtest::GifTrap::kEmptyControlDecoy), "16x16"},
        {"IMG.Load", qtest::TrapGif(qtest::GifTrap::kEmptyControlCutShort), "16x16"},
        // TIFFs whose strips or tiles libtiff would decode into buffers of
        // hundreds of MB, or whose tags name the same MBs hundreds of times:
        // refused from the directory; an ordinary one loads.
        {"IMG.Load", qtest::BombTiff(qtest::TiffBomb::kWideStrip), "nil"},
        {"IMG.Load", qtest::BombTiff(qtest::TiffBomb::kHugeTile), "nil"},
        {"IMG.Load", qtest::BombTiff(qtest::TiffBomb::kManyStrips), "nil"},
        {"IMG.Load", qtest::TiffOfSharedTags(200), "nil"},
        {"IMG.Load", qtest::TwoColourTiff(40, 24, true), "40x24"},
        // WEBPs decoded by libwebp: one whose data runs past the bound for
        // its size is refused there; an ordinary one loads.
        {"IMG.Load", PictureDeclaring(PictureFormat::kWebp, 8000, 8000), "nil"},
        {"IMG.Load", qtest::WebpOfALongFirstPartition(), "nil"},
        {"IMG.Load", qtest::NoisyWebp(37, 23, 80), "37x23"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The counter gives each case its own file name, so no case reads another's bytes.
        const std::string path = dir / ("picture" + std::to_string(n++));
        const std::string chunk = std::string("local s = ") + c.load + "('" + path +
                                  "') return s and table.concat({s:getSize()}, 'x') or 'nil'";
        SCOPED_TRACE(chunk);
        qtest::WriteFile(path, c.bytes);
        // In the child, VmSize before the load and VmPeak after it give the most the address space
        // grew during the load. The child returns 0 only if the load gives the expected text, the
        // first read worked, and the growth stays under 32 * 1024 kB, that is 32 MB. A Lua error
        // returns 2.
        const qtest::ChildResult child = qtest::RunInChild([&] {
            const long before = qtest::VirtualMemoryKb("VmSize");
            if (luaL_dostring(L, chunk.c_str()) != 0) {
                std::printf("error: %s\n", lua_tostring(L, -1));
                return 2;
            }
            const std::string result = lua_tostring(L, -1);
            const long grown = qtest::VirtualMemoryKb("VmPeak") - before;
            std::printf("result %s, %s; address space grew by %ld kB\n", result.c_str(), SDL_GetError(), grown);
            return result == c.result && before > 0 && grown < 32 * 1024 ? 0 : 1;
        });
        // The child must end by itself with status 0. Its printed line, with the result, SDL's
        // error text and the growth, appears in the failure message.
        EXPECT_TRUE(child.exited && child.status == 0) << child.output;
    }
}

TEST_F(YsdlTest, MisuseRaisesErrorsInsteadOfTouchingMemory) {
    // s is an 8x4 32-bit surface and p8 a 1x1 8-bit one. gone is freed at once, so its block stays
    // behind holding no surface.
    Run("s = SDL.CreateRGBSurface(0, 8, 4, 32, 0xFF0000, 0xFF00, 0xFF, 0)\n"
        "p8 = SDL.CreateRGBSurface(0, 1, 1, 8, 0, 0, 0, 0)\n"
        "gone = SDL.CreateRGBSurface(0, 2, 2, 32, 0, 0, 0, 0); SDL.FreeSurface(gone)");
    // An opaque handle of another library, such as an animation.
    static int handle;
    // A light userdata has no metatable, so it must be turned away both where a surface and where
    // a rectangle is expected.
    lua_pushlightuserdata(L, &handle);
    lua_setglobal(L, "light");
    // Each case must raise an error containing its text. A rectangle in place of self is refused
    // even through the method's own function. getPixel refuses an x of 8 or -1 on argument 2 and a
    // y of 4 on argument 3. Palette indexes of 256 and -1 are refused.
    const std::pair<const char*, const char*> cases[] = {
        {"SDL.FillRect(5, nil, 0)", "bad argument #1 to 'FillRect' (ysdl_surface expected, got number)"},
        {"s.getSize(SDL.newRect())", "ysdl_surface expected, got userdata"},
        {"SDL.BlitSurface(s, nil, {}, nil)", "bad argument #3 to 'BlitSurface'"},
        {"SDL.FillRect(gone, nil, 0)", "surface has been freed"},
        {"SDL.BlitSurface(s, nil, gone, nil)", "surface has been freed"},
        {"gone:getPixel(0, 0)", "surface has been freed"},
        {"s.getPixel(s, 8, 0)", "bad argument #2 to 'getPixel' (outside the surface)"},
        {"s.getPixel(s, -1, 0)", "bad argument #2 to 'getPixel' (outside the surface)"},
        {"s.getPixel(s, 0, 4)", "bad argument #3 to 'getPixel' (outside the surface)"},
        {"SDL.FillRect(s, SDL.newColor(1, 2, 3), 0)", "rectangle expected"},
        {"SDL.getRect(SDL.newColor(1, 2, 3))", "rectangle expected"},
        {"SDL.setRect(nil, 1, 2, 3, 4)", "rectangle expected"},
        {"SDL.FillRect(s, light, 0)", "rectangle expected"},
        {"SDL.BlitSurface(s, nil, s, light)", "rectangle expected"},
        {"SDL.FillRect(light, nil, 0)", "ysdl_surface expected"},
        {"SDL.SetPalette1(p8, SDL.LOGPAL, SDL.newColor(1, 2, 3), 256)", "palette index out of range"},
        {"SDL.SetPalette1(p8, SDL.LOGPAL, SDL.newColor(1, 2, 3), -1)", "palette index out of range"},
        {"SDL.SetPalette1(p8, SDL.LOGPAL, nil, 0)", "colour expected"},
        {"SDL.WM_SetCaption('title')", "bad argument #2 to 'WM_SetCaption'"},
        {"SDL.MapRGB_using_Surface(s, 'red', 0, 0)", "bad argument #2 to 'MapRGB_using_Surface'"},
        {"SDL.FillRect(s, nil, {})", "bad argument #3 to 'FillRect'"},
        {"SDL.LoadBMP({})", "bad argument #1 to 'LoadBMP'"},
    };
    for (const auto& [code, expected] : cases) {
        std::string error = Error(code);
        EXPECT_NE(error.find(expected), std::string::npos) << code << "\n-> " << error;
    }

    // Misuse that SDL's own results answer.
    Run("s.__gc(SDL.newRect()); s.__gc(5); s.__gc(gone)\n"
        "SDL.FreeSurface(gone)\n"
        "assert(SDL.CreateRGBSurface(0, -5, 4, 32, 0, 0, 0, 0) == nil)\n"
        "assert(SDL.GetError():find('Invalid surface size'))\n"
        "assert(SDL.CreateRGBSurface(0, 20000, 2, 32, 0, 0, 0, 0) == nil)\n"
        "assert(SDL.CreateRGBSurface(0, 2, 2, 33, 0, 0, 0, 0) == nil)");
    // None of that touched s, which still reports 8x4.
    EXPECT_EQ(Str("table.concat({s:getSize()}, 'x')"), "8x4");

    // An RLE-accelerated surface drops its pixels until it is locked.
    Run("rle = SDL.CreateRGBSurface(0, 4, 4, 32, 0xFF0000, 0xFF00, 0xFF, 0)\n"
        "SDL.FillRect(rle, SDL.newRect(0, 0, 2, 4), 0xFF)\n"
        "rle:SetColorKey(SDL.SRCCOLORKEY + SDL.RLEACCEL, 0)\n"
        "SDL.BlitSurface(rle, nil, s, nil)");
    SDL_Surface* rle = SurfaceOf("rle");
    ASSERT_NE(rle, nullptr);
    // After SetColorKey with RLEACCEL and a blit, the pixels pointer is null, and getPixel refuses
    // with a hint to lock. Once LockSurface restores the pixels, (0, 0) reads the 0xFF it was
    // filled with.
    EXPECT_EQ(rle->pixels, nullptr);
    EXPECT_NE(Error("rle:getPixel(0, 0)").find("lock the surface"), std::string::npos);
    Run("assert(rle:LockSurface() == 0)");
    EXPECT_EQ(Num("rle:getPixel(0, 0)"), 0xFF);
    Run("rle:UnlockSurface()");
}

// Script misuse that once ended the process: each script runs in a child of
// its own, from a fresh Lua state and without SDL started, and must end in a
// Lua error or in its ordinary result, with the state closed afterwards.
std::string RunScriptInChild(const std::string& code) {
    // The child builds its own state without starting SDL itself and runs the script. It prints
    // "error: " with the message, or "result: " with every returned value joined by spaces. It
    // then closes the state, quits SDL and prints "closed", so the output shows that the cleanup
    // returned too.
    qtest::ChildResult r = qtest::RunInChild([&] {
        lua_State* L = luaL_newstate();
        luaL_openlibs(L);
        luaopen_ysdl(L);
        lua_settop(L, 0);
        // luaL_loadstring catches a syntax error and lua_pcall a runtime one; both leave a single
        // message on top.
        if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
            std::printf("error: %s\n", lua_tostring(L, -1));
        } else {
            std::string results;
            for (int i = 1; i <= lua_gettop(L); ++i) {
                // The global tostring is applied to each result, so nil and booleans print as Lua
                // shows them, as in "result: nil Invalid surface size".
                lua_getglobal(L, "tostring");
                lua_pushvalue(L, i);
                lua_call(L, 1, 1);
                results += std::string(results.empty() ? "" : " ") + lua_tostring(L, -1);
                lua_pop(L, 1);
            }
            std::printf("result: %s\n", results.c_str());
        }
        lua_settop(L, 0);
        lua_close(L);  // collects every surface, the standard files too
        SDL_Quit();
        std::printf("closed\n");
        return 0;
    });
    // A child that did not exit, or exited non-zero, gives its output behind "ended abnormally: ".
    if (!r.exited || r.status != 0) return "ended abnormally: " + r.output;
    return r.output;
}

TEST(YsdlScriptMisuse, EndsInALuaErrorOrTheOrdinaryResult) {
    // s and d are 4x4 32-bit surfaces and p8 a 1x1 8-bit one. Cases that need them put this text
    // before their own script.
    const std::string surfaces =
        "s = SDL.CreateRGBSurface(0, 4, 4, 32, 0xFF0000, 0xFF00, 0xFF, 0)\n"
        "d = SDL.CreateRGBSurface(0, 4, 4, 32, 0xFF0000, 0xFF00, 0xFF, 0)\n"
        "p8 = SDL.CreateRGBSurface(0, 1, 1, 8, 0, 0, 0, 0)\n";
    // Cases that need a started SDL begin with this line; the others leave SDL unstarted.
    const std::string video = "SDL.Init(SDL.INIT_VIDEO)\n";
    const std::string hwPalette = "536870912";  // SDL_HWPALETTE: the screen gets a shadow surface
    // Each case has a name, a script and a text that the child's output must contain: either a Lua
    // error message or the "result: ...\nclosed\n" tail of an ordinary run.
    const struct {
        const char* name;
        // In "real rectangles still serve", s gets 5 at (1, 1), and d is filled with 7 through s's
        // whole clip rectangle. FillRect's 0, s(1, 1) and d(3, 3) then print as "result: 0 5 7".
        std::string script;
        // In the 2x1 case, an x of 1073741825 at 4 bytes a pixel is 4294967300 bytes in. A 32-bit
        // value would hold that as 4, inside the surface's 8 bytes, yet the read must be refused.
        // The same width as a pitch must make creation fail.
        const char* expected;
    } cases[] = {
        // Rectangles and colours have no metatable; userdata with one are
        // someone else's blocks and must not be written through.
        {"surface as setRect's rectangle", surfaces + "SDL.setRect(s, 1, 2, 3, 4); return s:getSize()",
         "bad argument #1 to 'setRect' (rectangle expected)"},
        {"surface as FillRect's rectangle", surfaces + "return SDL.FillRect(s, s, 0), s:getSize()",
         "bad argument #2 to 'FillRect' (rectangle expected)"},
        {"surface as BlitSurface's source rectangle", surfaces + "return (SDL.BlitSurface(s, s, d, nil))",
         "bad argument #2 to 'BlitSurface' (rectangle expected)"},
        {"surface as BlitSurface's destination rectangle", surfaces + "return (SDL.BlitSurface(s, nil, d, d))",
         "bad argument #4 to 'BlitSurface' (rectangle expected)"},
        {"surface as LowerBlit's rectangle", surfaces + "return (SDL.LowerBlit(s, s, d, SDL.newRect(0, 0, 1, 1)))",
         "bad argument #2 to 'LowerBlit' (rectangle expected)"},
        {"io.stdout as setRect's rectangle", "SDL.setRect(io.stdout, 1, 2, 3, 4); io.stdout:write('')",
         "bad argument #1 to 'setRect' (rectangle expected)"},
        {"io.stdout as getRect's rectangle", "local x = SDL.getRect(io.stdout) return x",
         "bad argument #1 to 'getRect' (rectangle expected)"},
        {"io.stdout as FillRect's rectangle", surfaces + "return (SDL.FillRect(s, io.stdout, 0))",
         "bad argument #2 to 'FillRect' (rectangle expected)"},
        {"io.stdout as a colour", surfaces + "return (SDL.SetPalette1(p8, SDL.LOGPAL, io.stdout, 0))",
         "bad argument #3 to 'SetPalette1' (colour expected)"},
        {"surface as a colour", surfaces + "return (SDL.SetPalette1(p8, SDL.LOGPAL, s, 0))",
         "bad argument #3 to 'SetPalette1' (colour expected)"},
        {"real rectangles still serve",
         surfaces + "SDL.FillRect(s, SDL.newRect(1, 1, 1, 1), 5)\n"
                    "return SDL.FillRect(d, s:GetClipRect(), 7), s:getPixel(1, 1), d:getPixel(3, 3)",
         "result: 0 5 7\nclosed\n"},
        // SDL frees the screen at Quit and at the next video mode.
        {"screen after Quit",
         video + "screen = SDL.SetVideoMode(64, 48, 32, SDL.SWSURFACE)\nSDL.Quit()\nlocal w, h = screen:getSize()\nreturn w, h",
         "calling 'getSize' on bad self (surface has been freed)"},
        {"screen filled after Quit",
         video + "screen = SDL.SetVideoMode(64, 48, 32, SDL.SWSURFACE)\nSDL.Quit()\n"
                 "return (SDL.FillRect(screen, nil, 0))",
         "bad argument #1 to 'FillRect' (surface has been freed)"},
        {"screen after a second video mode",
         video + "first = SDL.SetVideoMode(64, 48, 8, " + hwPalette + ")\n"
                 "second = SDL.SetVideoMode(32, 24, 32, SDL.SWSURFACE)\n"
                 "return (SDL.FillRect(first, nil, 0))",
         "bad argument #1 to 'FillRect' (surface has been freed)"},
        {"second screen serves",
         video + "first = SDL.SetVideoMode(64, 48, 8, " + hwPalette + ")\n"
                 "second = SDL.SetVideoMode(32, 24, 32, SDL.SWSURFACE)\n"
                 "return SDL.FillRect(second, nil, 0), second:Flip(), second:getSize()",
         "result: 0 0 32 24\nclosed\n"},
        {"screen collected after Quit",
         video + "screen = SDL.SetVideoMode(64, 48, 32, SDL.SWSURFACE)\nSDL.Quit()\n"
                 "screen = nil; collectgarbage(); return 'collected'",
         "result: collected\nclosed\n"},
        // Nothing to present before a video mode.
        {"Flip before SDL is started", surfaces + "return SDL.Flip(s), SDL.GetError()",
         "result: -1 No video mode has been set\nclosed\n"},
        {"Flip before a video mode", video + surfaces + "return s:Flip()", "result: -1\nclosed\n"},
        {"UpdateRect before SDL is started", surfaces + "SDL.UpdateRect(s, 0, 0, 1, 1); return 'done'",
         "result: done\nclosed\n"},
        {"UpdateRect before a video mode", video + surfaces + "s:UpdateRect(0, 0, 4, 4); return 'done'",
         "result: done\nclosed\n"},
        {"Flip after Quit", video + surfaces + "SDL.SetVideoMode(8, 8, 32, 0); SDL.Quit(); return SDL.Flip(s)",
         "result: -1\nclosed\n"},
        {"DisplayFormat before SDL is started", surfaces + "return SDL.DisplayFormat(s), SDL.GetError()",
         "result: nil No video mode has been set\nclosed\n"},
        {"DisplayFormat after Quit", video + surfaces + "SDL.SetVideoMode(8, 8, 32, 0); SDL.Quit(); return SDL.DisplayFormat(s)",
         "result: nil\nclosed\n"},
        // Below 8 bits the byte at x is read: a row's bytes are fewer than its width.
        {"1-bit pixel past the row", "return (SDL.CreateRGBSurface(0, 64, 1, 1, 0, 0, 0, 0):getPixel(64, 0))",
         "bad argument #1 to 'getPixel' (outside the surface)"},
        {"1-bit pixel past the surface's bytes",
         "return (SDL.CreateRGBSurface(0, 64, 1, 1, 0, 0, 0, 0):getPixel(63, 0))", "(outside the surface)"},
        {"4-bit pixel in the row's bytes",
         "return SDL.CreateRGBSurface(0, 64, 1, 4, 0, 0, 0, 0):getPixel(31, 0)", "result: 0\nclosed\n"},
        // Bounds that a 32-bit `long` would wrap.
        {"pixel far beyond a 2x1 surface",
         "return (SDL.CreateRGBSurface(0, 2, 1, 32, 0xFF0000, 0xFF00, 0xFF, 0):getPixel(1073741825, 0))",
         "bad argument #1 to 'getPixel' (outside the surface)"},
        {"surface whose pitch wraps",
         "return SDL.CreateRGBSurface(0, 1073741825, 1, 32, 0, 0, 0, 0), SDL.GetError()",
         "result: nil Invalid surface size"},
        {"update beyond the screen's far edge",
         video +
             "screen = SDL.SetVideoMode(8, 8, 32, SDL.SWSURFACE)\n"
             "screen:UpdateRect(1, 0, 2147483647, 1); screen:UpdateRect(0, 1, 1, 2147483647); return 'done'",
         "result: done\nclosed\n"},
        {"15-bit pixel at the row's end",
         "return SDL.CreateRGBSurface(0, 3, 1, 15, 0x7C00, 0x3E0, 0x1F, 0):getPixel(2, 0)",
         "result: 0\nclosed\n"},
    };
    // Output is matched by substring, so an expected error text matches wherever the message's
    // position prefix puts it.
    for (const auto& c : cases) {
        std::string output = RunScriptInChild(c.script);
        EXPECT_NE(output.find(c.expected), std::string::npos) << c.name << "\n-> " << output;
        // An output that starts with "error: " must also show "closed": the state was closed and
        // SDL quit after the error.
        if (output.rfind("error: ", 0) == 0) {
            EXPECT_NE(output.find("\nclosed\n"), std::string::npos) << c.name;
        }
    }
}

}  // namespace
