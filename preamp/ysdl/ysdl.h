// Lua library "ysdl": the SDL and IMG tables and the "ysdl_surface" userdata
// through which the user-interface script reaches SDL 1.2 and SDL_image.
#pragma once

#include <SDL.h>
#include <lua.hpp>

#include <cstddef>
#include <cstdint>

// The block behind every "ysdl_surface" userdata, also made by other Lua
// libraries through make_simple_object so that surfaces are interchangeable.
struct YsdlSurface {
    SDL_Surface* surface;  // null once freed through the binding
    int32_t owned;         // 1: the binding frees the surface; 0: someone else does
    // 1: the surface is someone else's, and the block holds one of SDL's
    // references to it (its refcount), given back when the block is freed or
    // collected: the surface outlives its owner's release while the script
    // holds it.
    int32_t counted;
};

// "ysdl_surface": the registry name of the surface metatable.
extern const char* const ysdl_surface_name;

// Registers SDL, IMG and the surface type, every function behind the drawing
// gate (preamp/lua/drawinggate.h); leaves the SDL table on the stack.
int luaopen_ysdl(lua_State* L);

// Creates (or fetches) the registry metatable `name`, adds `methods` (behind
// the drawing gate, preamp/lua/drawinggate.h) and, with `index` set, makes
// the metatable its own __index. Leaves the stack as it was.
void build_simple_class(lua_State* L, const char* name, const luaL_Reg* methods, bool index);

// Pushes a new full userdata of `size` bytes with the registry metatable `name`.
void* make_simple_object(lua_State* L, size_t size, const char* name);

// Pushes a new table describing `event`: its type and, by type, its fields.
void push_event_table(lua_State* L, const SDL_Event* event);

// Argument checks shared by the Lua libraries; each raises the interpreter's
// bad-argument error for anything else.
// The live surface of a "ysdl_surface" userdata (a freed one is refused).
SDL_Surface* ysdl_checksurface(lua_State* L, int idx);
// A colour (SDL.newColor) or rectangle (SDL.newRect): a full userdata without
// a metatable and at least as large as the type. A light userdata, a surface
// or a smaller block is refused.
SDL_Color* ysdl_checkcolor(lua_State* L, int idx);
SDL_Rect* ysdl_checkrect(lua_State* L, int idx);
