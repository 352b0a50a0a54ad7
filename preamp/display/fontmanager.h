// The skin's 60 TrueType fonts, each with the point size, colour and weight
// that the skin configuration gives it, and UTF-8 text rendered in them as
// surfaces ready to blit onto the display.
//
// Fonts are opened once, at construction. Rendering needs an open video
// mode: each surface is converted to the display format. SDL_ttf is
// process-wide and reference-counted: each manager holds exactly one
// reference from its load until FreeAll, so managers may overlap in time
// without one shutting SDL_ttf down under another's open fonts.
// Lua thread only; the manager has no lock of its own.
#pragma once

#include <SDL.h>
#include <SDL_ttf.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Common {
class SimpleConfig;
}

namespace amp {
namespace sdl {

// The number of a skin font, 0 to 59.
enum FontID : int32_t {
    kFontCount = 60,
    // As the colour source of RenderText: the font's own colour.
    kNoColorOverride = 60,
};

// One loaded font.
struct AMP_Font {
    TTF_Font* font = nullptr;  // null when the font file did not open
    int32_t height = 0;        // TTF_FontHeight, 0 when not opened
    int32_t ascent = 0;        // TTF_FontAscent, 0 when not opened
    SDL_Color color = {0, 0, 0, 0};
};

class FontManager {
public:
    // Loads the fonts from `skinFolder` as configured by `skinConfig`.
    FontManager(const std::string& skinFolder, Common::SimpleConfig& skinConfig);
    virtual ~FontManager();
    FontManager(const FontManager&) = delete;
    FontManager& operator=(const FontManager&) = delete;

    // Frees what is loaded, then loads fonts 0 to 59. The regular font is
    // skinFolder + "/" + FONT_FILE, every bold font the fixed file
    // "skins/8416/AvenirNext-Bold.ttf" (relative to the working directory).
    // A font file that does not open is logged and leaves that font without
    // a handle. False only when SDL_ttf cannot be initialised.
    bool InitialLoad(const std::string& skinFolder, Common::SimpleConfig& skinConfig);

    // Stores a copy of the record under `id`; the manager then owns its font
    // handle. An id already stored is logged and refused, and the refused
    // record's handle stays the caller's.
    void StoreFont(FontID id, AMP_Font& font);

    // Closes every font, forgets every record and drops this manager's
    // SDL_ttf reference. Always true.
    bool FreeAll();

    // `text` rendered anti-aliased in `font`, in the colour of `colorSource`
    // when that names a stored font other than kNoColorOverride, else in the
    // font's own colour. An empty text renders one space. Null for a font
    // not stored or not opened, or when SDL_ttf fails. The caller owns the
    // surface.
    SDL_Surface* RenderText(FontID font, const std::string& text, FontID colorSource);

    // x 0, y 0 and the size of `text` as RenderText draws it; all zero for
    // a font not stored or not opened, an empty text or a failed measurement.
    SDL_Rect GetTextBounds(FontID font, const std::string& text);

    // 0 for a font not stored.
    int GetFontHeight(FontID font);
    int GetFontAscent(FontID font);
    // The font's colour as a pixel value of the screen set on DisplayStatics.
    Uint32 GetFontColor(FontID font);

private:
    const AMP_Font* FindFont(FontID font) const;

    std::map<FontID, std::unique_ptr<AMP_Font>> fonts_;
    bool holdsTtf_ = false;  // this manager's SDL_ttf reference is taken
};

// One rendered text surface with the font and text it was made from.
class RenderedText {
public:
    // Takes ownership of `surface`, which may be null.
    RenderedText(FontID font, const std::string& text, SDL_Surface* surface);
    virtual ~RenderedText();
    RenderedText(const RenderedText&) = delete;
    RenderedText& operator=(const RenderedText&) = delete;

    FontID GetFontID() const { return font_; }
    std::string GetText() const { return text_; }
    SDL_Surface* GetSurface() const { return surface_; }
    // Same font and the same text, byte for byte.
    bool Matches(FontID font, const std::string& text) const { return font_ == font && text_ == text; }

private:
    FontID font_;
    std::string text_;
    SDL_Surface* surface_;
};

}  // namespace sdl
}  // namespace amp
