// Every text surface the display has rendered, keyed by font and exact text
// (byte for byte), so that drawing the same text again costs a lookup.
//
// Nothing is ever evicted: each surface handed out stays owned by the cache
// and valid until the cache is destroyed or FreeAll runs. The cache starts
// with 100 empty slots and grows by one slot per further font-and-text pair.
// A lookup walks the slots in order. Lua thread only; no lock of its own.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "preamp/display/fontmanager.h"

namespace amp {
namespace sdl {

class RenderCache {
public:
    // `fontManager` renders on a miss and must outlive the cache.
    explicit RenderCache(FontManager& fontManager);
    virtual ~RenderCache();
    RenderCache(const RenderCache&) = delete;
    RenderCache& operator=(const RenderCache&) = delete;

    // The cached surface for the font and text, rendered in the font's own
    // colour on the first request. A null result is cached too. The cache
    // owns the surface.
    SDL_Surface* RenderText(FontID font, const std::string& text);

    // The first entry, in slot order, of that font and exactly that text.
    RenderedText* Find(FontID font, const std::string& text);
    RenderedText* Find(const RenderedText& entry);

    // The first empty slot; 0 when none is empty.
    unsigned FindNextFreeSlot() const;
    // Takes ownership: into the first empty slot, else into a new slot.
    void Add(RenderedText* entry);
    // Empties one slot picked by rand(). Needs at least one slot.
    void RandomRemove();
    // Brings the slot count towards the capacity: appends empty slots, or
    // empties random slots while there are more than the capacity.
    void ForceSize();
    // Deletes every entry; the slot count stays.
    void FreeAll();

private:
    std::vector<std::unique_ptr<RenderedText>> slots_;  // null: empty slot
    int32_t capacity_;
    FontManager& fontManager_;
};

}  // namespace sdl
}  // namespace amp
