// Every text surface the display has rendered, keyed by font and exact text
// (byte for byte), so that drawing the same text again costs a lookup.
//
// The cache starts with 100 empty slots, fills them in index order and grows
// by one slot per further font-and-text pair; a look-up goes through an index
// of the keys. What it keeps is bounded (kMaxEntries entries, kMaxBytes of
// pixels): past either bound the least recently used entries are let go and
// their slots emptied, to be filled again first. A surface handed out stays
// valid while the cache keeps it; whoever still draws with one after that
// holds a reference of its own (the script's values and the animations do,
// see keptsurface.h), so letting go never frees a surface under the Lua
// thread. Lua thread only; no lock of its own.
#pragma once

#include <SDL.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "preamp/display/fontmanager.h"

namespace amp {
namespace sdl {

class RenderCache {
public:
    // Bounds on what the cache keeps: entries, and bytes of their pixels.
    static constexpr size_t kMaxEntries = 1000;
    static constexpr size_t kMaxBytes = 16 * 1024 * 1024;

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
    // Takes ownership: into the first empty slot, else into a new slot. Then
    // lets the least recently used entries go while a bound is passed.
    void Add(RenderedText* entry);
    // Empties one slot picked by rand(). Needs at least one slot.
    void RandomRemove();
    // Brings the slot count towards the capacity: appends empty slots, or
    // empties random slots while there are more than the capacity.
    void ForceSize();
    // Deletes every entry; the slot count stays.
    void FreeAll();

    // What the cache keeps now: entries, and bytes of their pixels.
    size_t Entries() const { return used_.size(); }
    size_t Bytes() const { return bytes_; }

private:
    struct Key {
        FontID font;
        std::string text;
        bool operator==(const Key& other) const { return font == other.font && text == other.text; }
    };
    struct KeyHash {
        size_t operator()(const Key& key) const;
    };
    struct Slot {
        std::unique_ptr<RenderedText> entry;  // null: empty slot
        std::list<unsigned>::iterator use;    // its place in used_ while filled
    };

    void AppendEmptySlots(size_t count);
    void Fill(unsigned slot, std::unique_ptr<RenderedText> entry);
    void Empty(unsigned slot);
    // The entry in `slot` is the most recently used.
    void Touch(unsigned slot);
    static size_t SurfaceBytes(const RenderedText& entry);

    std::vector<Slot> slots_;
    int32_t capacity_;
    FontManager& fontManager_;
    std::unordered_multimap<Key, unsigned, KeyHash> index_;  // the slots of each key
    std::vector<unsigned> freeSlots_;                        // a min-heap of the empty slots
    std::list<unsigned> used_;                               // filled slots, least recently used first
    size_t bytes_ = 0;
    bool boundReported_ = false;
};

}  // namespace sdl
}  // namespace amp
