// Static SDL helpers shared by the display code: colour texts of the skin
// configuration into SDL colours, the colour key and display format of
// rendered text surfaces, and colours into pixel values of the screen.
// Lua thread only; nothing is locked.
#pragma once

#include <SDL.h>

#include <string>

class DisplayStatics {
public:
    // A colour name of the built-in table (any letter case) or hexadecimal
    // digits: "RRGGBB" or "RGB" (each digit times 16), with an optional "#"
    // and "0X" anywhere. Characters that are not hexadecimal digits count as
    // 0; any other length logs an error and gives white. Never fails; the
    // colour's fourth byte is 0.
    static SDL_Color StringToColor(const std::string& text);

    // Colour key 0 with RLE acceleration; SDL's result, logged when negative.
    static int SetColorKey(SDL_Surface* surface);

    // Replaces `surface` by its copy in the display format with alpha and
    // frees the old one. On failure logs, leaves `surface` as it was and
    // returns false; without an open video mode that is a failure too.
    static bool SetDisplayFormatAlpha(SDL_Surface*& surface);
    // The surface's copy in the display format with alpha, or null (also
    // without an open video mode); logs nothing and leaves `surface` alone.
    static SDL_Surface* DisplayFormatAlpha(SDL_Surface* surface);

    // The surface whose pixel format GetColor maps into.
    static void SetScreen(SDL_Surface* screen);

    // The pixel value of the colour in the screen's format (low 8 bits of
    // each value). 0, with an error line, while no screen is set.
    static Uint32 GetColor(int red, int green, int blue, int alpha);
    // As above with alpha 255.
    static Uint32 GetColor(const SDL_Color& colour);

private:
    static SDL_Surface* screen_;
};
