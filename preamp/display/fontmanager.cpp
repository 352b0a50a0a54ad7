/*
 * Loads the skin's numbered fonts through SDL_ttf, each with a size, colour and boldness read from
 * the skin configuration or a built-in default, and keeps them by font id. Rendering and text
 * measuring look a font up by id and give nothing or an empty rectangle when it is absent or
 * failed to open. The constructor loads; a later InitialLoad or the destructor first closes every
 * font and drops this manager's TTF initialisation. RenderedText owns one rendered surface and
 * frees it on destruction.
 */
#include "preamp/display/fontmanager.h"

#include "common/logger/log.h"
#include "preamp/display/displaystatics.h"
#include "common/simpleconfig.h"

QLOG_SOURCE("fontmanager.cpp");

namespace amp {
namespace sdl {

namespace {

const char* const kDefaultFontFile = "AvenirNext-Regular.ttf";
// Used as a fixed path for every bold font, not joined with the skin folder.
const char* const kBoldFontPath = "skins/8416/AvenirNext-Bold.ttf";

struct FontDefault {
    int size;
    const char* color;
};

// Fonts 0 to 31; every later font is size 1 in black.
const FontDefault kFontDefaults[] = {
    {28, "#BAB3FA"}, {22, "#BAB3FA"}, {24, "GRAY60"},  {24, "#3BB676"}, {56, "#DDDDDD"},
    {56, "#3BB676"}, {24, "#F5EDB7"}, {34, "#F5EDB7"}, {24, "#FFFDD7"}, {56, "#FFFDD7"},
    {24, "#3BB676"}, {56, "#3BB676"}, {48, "WHITE"},   {28, "#DFDFDF"}, {40, "CYAN"},
    {24, "#DFDFDF"}, {34, "CYAN"},    {15, "#CACAEC"}, {15, "#CACAEC"}, {24, "FF6688"},
    {56, "FF6688"},  {20, "WHITE"},   {17, "WHITE"},   {17, "#FF2244"}, {36, "#FF2244"},
    {36, "#F5EDB7"}, {18, "#00FF00"}, {18, "#FF0000"}, {18, "#FF0000"}, {48, "#RED"},
    {1, "#000000"},  {18, "#999999"},
};
const FontDefault kLaterFontDefault = {1, "#000000"};

// Ids past the end of the table fall back to kLaterFontDefault.
const FontDefault& DefaultFor(int n) {
    const int listed = static_cast<int>(sizeof kFontDefaults / sizeof kFontDefaults[0]);
    return n < listed ? kFontDefaults[n] : kLaterFontDefault;
}

}  // namespace

FontManager::FontManager(const std::string& skinFolder, Common::SimpleConfig& skinConfig) {
    InitialLoad(skinFolder, skinConfig);
    QLOG_INFO << "Font Manager Created!";
}

FontManager::~FontManager() {
    FreeAll();
    QLOG_INFO << "Font Manager Destroyed!";
}

bool FontManager::InitialLoad(const std::string& skinFolder, Common::SimpleConfig& skinConfig) {
    // Closes anything from a previous load first, so each id is stored once and StoreFont's
    // duplicate check does not fire on a reload.
    FreeAll();
    if (TTF_Init() < 0) {
        QLOG_ERROR << "Couldn't initialize TTF: " << TTF_GetError();
        QLOG_ERROR << "SDL FontManager::InitialLoad() Unable to initialize TTF Library.";
        return false;
    }
    holdsTtf_ = true;

    const std::string regularPath = skinFolder + "/" + skinConfig.Get("FONT_FILE", kDefaultFontFile);
    for (int n = 0; n < kFontCount; ++n) {
        // For n 3 the keys are FONT_3_SIZE, FONT_3_COLOR and FONT_3_BOLD, defaulting to size 24,
        // "#3BB676" and not bold.
        const std::string prefix = "FONT_" + std::to_string(n) + "_";
        const FontDefault& defaults = DefaultFor(n);
        const int size = skinConfig.GetAsInt(prefix + "SIZE", defaults.size);
        const std::string colorText = skinConfig.Get(prefix + "COLOR", defaults.color);
        const bool bold = skinConfig.GetAsBool(prefix + "BOLD", false);

        AMP_Font record;
        record.color = DisplayStatics::StringToColor(colorText);
        const std::string path = bold ? kBoldFontPath : regularPath;
        record.font = TTF_OpenFont(path.c_str(), size);
        if (record.font) {
            TTF_SetFontStyle(record.font, TTF_STYLE_NORMAL);
            if (bold) TTF_SetFontKerning(record.font, 0);
            record.height = TTF_FontHeight(record.font);
            record.ascent = TTF_FontAscent(record.font);
            TTF_SetFontHinting(record.font, TTF_HINTING_LIGHT);
        } else {
            QLOG_ERROR << "Couldn't load font: " << path << " " << TTF_GetError();
        }
        // A font that failed to open is still stored, with a null handle, so lookups find the id
        // but rendering and measuring give nothing.
        StoreFont(static_cast<FontID>(n), record);
    }
    return true;
}

void FontManager::StoreFont(FontID id, AMP_Font& font) {
    // A second store of the same id is refused and the first record kept.
    if (fonts_.count(id)) {
        QLOG_ERROR << "FontManager::StoreFont() failed to store font:" << id;
        return;
    }
    fonts_[id].reset(new AMP_Font(font));
}

bool FontManager::FreeAll() {
    for (auto& entry : fonts_) {
        if (entry.second->font) TTF_CloseFont(entry.second->font);
    }
    fonts_.clear();
    // Only this manager's own reference: another manager's fonts stay open.
    if (holdsTtf_) {
        TTF_Quit();
        holdsTtf_ = false;
    }
    return true;
}

const AMP_Font* FontManager::FindFont(FontID font) const {
    auto it = fonts_.find(font);
    return it == fonts_.end() ? nullptr : it->second.get();
}

SDL_Surface* FontManager::RenderText(FontID font, const std::string& text, FontID colorSource) {
    // Empty text is drawn as one space so the renderer always gets a character; GetTextBounds, by
    // contrast, reports empty text as 0 by 0.
    const std::string drawn = text.empty() ? " " : text;
    const AMP_Font* record = FindFont(font);
    if (!record || !record->font) return nullptr;

    SDL_Color color = record->color;
    // An unknown override id leaves the font's own colour.
    if (colorSource != kNoColorOverride) {
        if (const AMP_Font* source = FindFont(colorSource)) color = source->color;
    }
    SDL_Surface* surface = TTF_RenderUTF8_Blended(record->font, drawn.c_str(), color);
    if (!surface) return nullptr;

    // None of the three following steps discards the surface on failure; after a failed conversion
    // the caller gets the unconverted surface, and in every case owns what is returned.
    SDL_SetAlpha(surface, SDL_SRCALPHA | SDL_RLEACCEL, 0);
    int keyResult = DisplayStatics::SetColorKey(surface);
    if (keyResult < 0) {
        QLOG_ERROR << "Setting text surface (" << static_cast<void*>(surface)
                   << ") colorkey failed!  Error returned was " << keyResult << "." << SDL_GetError()
                   << "  FontID was " << font << ".";
    }
    if (!DisplayStatics::SetDisplayFormatAlpha(surface)) {
        QLOG_ERROR << "Setting text surface alpha format(" << static_cast<void*>(surface)
                   << ") failed!  FontID was " << font << ".";
    }
    return surface;
}

SDL_Rect FontManager::GetTextBounds(FontID font, const std::string& text) {
    SDL_Rect bounds = {0, 0, 0, 0};
    const AMP_Font* record = FindFont(font);
    if (!record || !record->font || text.empty()) return bounds;
    // Measured as UTF-8, the encoding RenderText draws in.
    int width = 0;
    int height = 0;
    if (TTF_SizeUTF8(record->font, text.c_str(), &width, &height) != 0) return bounds;
    // Sizes are cut to 16 bits to fit SDL_Rect; x and y stay 0.
    bounds.w = static_cast<Uint16>(width);
    bounds.h = static_cast<Uint16>(height);
    return bounds;
}

int FontManager::GetFontHeight(FontID font) {
    const AMP_Font* record = FindFont(font);
    return record ? record->height : 0;
}

int FontManager::GetFontAscent(FontID font) {
    const AMP_Font* record = FindFont(font);
    return record ? record->ascent : 0;
}

Uint32 FontManager::GetFontColor(FontID font) {
    const AMP_Font* record = FindFont(font);
    // Mapped through the shared screen's format, so 0 comes back for an unknown id and also while
    // no screen is set.
    return record ? DisplayStatics::GetColor(record->color) : 0;
}

RenderedText::RenderedText(FontID font, const std::string& text, SDL_Surface* surface)
    : font_(font), text_(text), surface_(surface) {}

RenderedText::~RenderedText() {
    // The surface handed to the constructor is owned from then on.
    if (surface_) SDL_FreeSurface(surface_);
}

}  // namespace sdl
}  // namespace amp
