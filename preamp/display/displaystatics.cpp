/*
 * Turns colour texts into SDL colours by name lookup and hexadecimal parsing, sets colour keys and
 * display formats on surfaces, and maps colours to pixel values of one process-wide screen
 * surface. GetColor relies on SetScreen having been called first; until then it yields 0.
 */
#include "preamp/display/displaystatics.h"

#include <cctype>
#include <cstring>

#include "common/logger/log.h"
#include "preamp/display/colourtable.h"

QLOG_SOURCE("displaystatics.cpp");

// Null until SetScreen; shared by every caller of GetColor.
SDL_Surface* DisplayStatics::screen_ = nullptr;

namespace {

// The table's value for an exact name, otherwise the text itself.
std::string LookupColorName(const std::string& text) {
    // Linear scan where the first entry whose name matches exactly wins; the caller passes the
    // already uppercased text.
    for (std::size_t i = 0; i < amp::sdl::kColourNameCount; ++i) {
        if (text == amp::sdl::kColourNames[i].name) return amp::sdl::kColourNames[i].value;
    }
    return text;
}

int HexDigitValue(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    return 0;
}

// Removes only the first occurrence, so a text with two "#" keeps the second and then fails the
// length check, as "##FFF" does.
void EraseFirst(std::string& text, const char* part) {
    std::string::size_type at = text.find(part);
    if (at != std::string::npos) text.erase(at, std::strlen(part));
}

}  // namespace

SDL_Color DisplayStatics::StringToColor(const std::string& text) {
    std::string digits = text;
    // Uppercased before the lookup so names match in any letter case; a table value is then used
    // as it stands, which HexDigitValue reads in either case.
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    digits = LookupColorName(digits);
    EraseFirst(digits, "#");
    EraseFirst(digits, "0X");

    SDL_Color colour;
    colour.unused = 0;
    // For example "#3bb676" becomes "3BB676" and gives r 59, g 182, b 118; the short form "F0A"
    // gives 240, 0, 160.
    if (digits.size() == 6) {
        colour.r = static_cast<Uint8>(16 * HexDigitValue(digits[0]) + HexDigitValue(digits[1]));
        colour.g = static_cast<Uint8>(16 * HexDigitValue(digits[2]) + HexDigitValue(digits[3]));
        colour.b = static_cast<Uint8>(16 * HexDigitValue(digits[4]) + HexDigitValue(digits[5]));
    } else if (digits.size() == 3) {
        colour.r = static_cast<Uint8>(16 * HexDigitValue(digits[0]));
        colour.g = static_cast<Uint8>(16 * HexDigitValue(digits[1]));
        colour.b = static_cast<Uint8>(16 * HexDigitValue(digits[2]));
    } else {
        QLOG_ERROR << "Couldn't decode string as color: " << digits << ", using white.";
        colour.r = colour.g = colour.b = 255;
    }
    return colour;
}

int DisplayStatics::SetColorKey(SDL_Surface* surface) {
    // Pixels of value 0 are skipped when the surface is blitted.
    int result = SDL_SetColorKey(surface, SDL_SRCCOLORKEY | SDL_RLEACCEL, 0);
    if (result < 0) QLOG_ERROR << "Failed to SDL_SetColorKey(" << static_cast<void*>(surface) << ")!";
    return result;
}

SDL_Surface* DisplayStatics::DisplayFormatAlpha(SDL_Surface* surface) {
    // Some SDL builds read the video surface's format without checking that
    // there is one.
    return SDL_GetVideoSurface() != nullptr ? SDL_DisplayFormatAlpha(surface) : nullptr;
}

bool DisplayStatics::SetDisplayFormatAlpha(SDL_Surface*& surface) {
    SDL_Surface* converted = DisplayFormatAlpha(surface);
    if (!converted) {
        QLOG_ERROR << "Failed to SDL_DisplayFormatAlpha(" << static_cast<void*>(surface) << ")!";
        return false;
    }
    // The old surface is freed only after the conversion succeeded, so on failure the caller still
    // holds a valid one.
    SDL_FreeSurface(surface);
    surface = converted;
    return true;
}

void DisplayStatics::SetScreen(SDL_Surface* screen) { screen_ = screen; }

Uint32 DisplayStatics::GetColor(int red, int green, int blue, int alpha) {
    if (!screen_) {
        QLOG_ERROR << "DisplayStatics::GetColor() has no screen surface, returning 0.";
        return 0;
    }
    return SDL_MapRGBA(screen_->format, static_cast<Uint8>(red), static_cast<Uint8>(green),
                       static_cast<Uint8>(blue), static_cast<Uint8>(alpha));
}

Uint32 DisplayStatics::GetColor(const SDL_Color& colour) {
    return GetColor(colour.r, colour.g, colour.b, 255);
}
