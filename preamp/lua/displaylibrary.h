// The Lua table Display: the 22 functions through which the user-interface
// script draws with the subsystem manager's display manager (fetched on
// every call) and its animations.
//
// Arguments: integers, numbers, texts and "ysdl_surface" userdata (a live
// surface) are checked by the interpreter's argument checks. A colour is a
// block made by SDL.newColor and a rectangle one made by SDL.newRect: a light
// userdata, a surface or a smaller block raises an argument error. An
// animation is the light userdata that AcquireScrollingText or
// AcquireSpriteAnim returned; one that the animation manager no longer lists
// counts as null.
//
// A null colour (nil or any other value that is no userdata) or a null
// animation is logged ("Called DrawLine with NULL color!") and then handed to
// the message handler with the function's first argument: a number or a
// string there logs a stack trace and raises, anything else logs "NOT STRING"
// and the function returns without drawing (IsSpriteDead returns true).
// Without a display manager every function raises.
#pragma once

struct lua_State;

// Registers the global table Display, every function behind the drawing gate
// (drawinggate.h); the stack stays as it was.
void RegisterDisplayLibrary(lua_State* L);
