/*
 * Keeps rendered texts in a vector of slots, with a multimap from font and text to slots, a
 * min-heap of empty slots so the lowest is filled first, and a list of filled slots from least to
 * most recently used. Fill and Empty keep all four and the byte count in step. Each lookup moves
 * its slot to the list's end, and Add lets go from the list's front.
 */
#include "preamp/display/rendercache.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "common/logger/log.h"
#include "preamp/display/surfaceref.h"

QLOG_SOURCE("rendercache.cpp");

namespace amp {
namespace sdl {

namespace {

// freeSlots_ is a heap whose top is the lowest slot.
constexpr std::greater<unsigned> kLowestFirst{};

}  // namespace

size_t RenderCache::KeyHash::operator()(const Key& key) const {
    // Mixes the text's hash with the font times a fixed odd constant, so the same text in
    // different fonts tends to land in different buckets.
    return std::hash<std::string>()(key.text) ^ (static_cast<size_t>(key.font) * 0x9E3779B97F4A7C15u);
}

RenderCache::RenderCache(FontManager& fontManager) : capacity_(100), fontManager_(fontManager) {
    ForceSize();
    QLOG_INFO << "Tracklist Diplay Render Cache created with a  maximum capacity of " << capacity_ << ".";
}

RenderCache::~RenderCache() {
    QLOG_INFO << "Destroying the Tracklist Display Render Cache";
    FreeAll();
}

SDL_Surface* RenderCache::RenderText(FontID font, const std::string& text) {
    if (RenderedText* hit = Find(font, text)) return hit->GetSurface();
    // A miss renders and caches even a null surface (counted as 0 bytes), so a text that fails to
    // render is not tried again while it is kept.
    SDL_Surface* surface = fontManager_.RenderText(font, text, kNoColorOverride);
    Add(new RenderedText(font, text, surface));
    return surface;
}

RenderedText* RenderCache::Find(FontID font, const std::string& text) {
    auto range = index_.equal_range(Key{font, text});
    if (range.first == range.second) return nullptr;
    unsigned first = range.first->second;
    // A key may sit in several slots when Add is given a duplicate; the lowest slot wins, and only
    // it is touched.
    for (auto it = range.first; it != range.second; ++it) first = std::min(first, it->second);
    Touch(first);
    return slots_[first].entry.get();
}

RenderedText* RenderCache::Find(const RenderedText& entry) {
    return Find(entry.GetFontID(), entry.GetText());
}

unsigned RenderCache::FindNextFreeSlot() const { return freeSlots_.empty() ? 0 : freeSlots_.front(); }

void RenderCache::Add(RenderedText* entry) {
    std::unique_ptr<RenderedText> owned(entry);
    unsigned free = FindNextFreeSlot();
    // FindNextFreeSlot gives 0 when nothing is empty, and slot 0 is then filled or absent, so a
    // new slot is appended; it is the heap's only and top entry.
    if (free >= slots_.size() || slots_[free].entry) {
        free = static_cast<unsigned>(slots_.size());
        AppendEmptySlots(1);
    }
    Fill(free, std::move(owned));
    // The entry just added is the most recently used: it stays.
    while (used_.size() > 1 && (used_.size() > kMaxEntries || bytes_ > kMaxBytes)) {
        if (!boundReported_) {
            QLOG_INFO << "Render cache reached its bound (" << used_.size() << " texts, " << bytes_
                      << " bytes): the least recently used texts are let go from now on";
            boundReported_ = true;
        }
        Empty(used_.front());
    }
}

void RenderCache::RandomRemove() {
    const unsigned slot = static_cast<unsigned>(std::rand() % slots_.size());
    if (slots_[slot].entry) Empty(slot);
}

void RenderCache::ForceSize() {
    // Slot count minus capacity: with 0 slots and capacity 100 it is -100, so 100 empty slots are
    // appended; a positive excess empties that many random picks but removes no slot.
    const long excess = static_cast<long>(slots_.size()) - capacity_;
    for (long i = 0; i < excess; ++i) RandomRemove();
    if (excess < 0) AppendEmptySlots(static_cast<size_t>(-excess));
}

void RenderCache::FreeAll() {
    for (unsigned slot = 0; slot < slots_.size(); ++slot)
        if (slots_[slot].entry) Empty(slot);
}

void RenderCache::AppendEmptySlots(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        slots_.push_back(Slot{nullptr, used_.end()});
        freeSlots_.push_back(static_cast<unsigned>(slots_.size() - 1));
        std::push_heap(freeSlots_.begin(), freeSlots_.end(), kLowestFirst);
    }
}

// Only ever the lowest empty slot (the heap's top) or one just appended,
// which is the heap's top too when no other slot is empty.
void RenderCache::Fill(unsigned slot, std::unique_ptr<RenderedText> entry) {
    std::pop_heap(freeSlots_.begin(), freeSlots_.end(), kLowestFirst);
    freeSlots_.pop_back();
    bytes_ += SurfaceBytes(*entry);
    index_.emplace(Key{entry->GetFontID(), entry->GetText()}, slot);
    slots_[slot].entry = std::move(entry);
    // The slot goes to the list's end as the most recently used; the kept iterator lets Empty and
    // Touch reach it without a search.
    slots_[slot].use = used_.insert(used_.end(), slot);
}

void RenderCache::Empty(unsigned slot) {
    Slot& emptied = slots_[slot];
    auto range = index_.equal_range(Key{emptied.entry->GetFontID(), emptied.entry->GetText()});
    // Only the index entry pointing at this slot is erased, since the same key may fill other
    // slots.
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == slot) {
            index_.erase(it);
            break;
        }
    }
    used_.erase(emptied.use);
    emptied.use = used_.end();
    bytes_ -= SurfaceBytes(*emptied.entry);
    emptied.entry.reset();  // frees the surface, or gives back the cache's reference to it
    freeSlots_.push_back(slot);
    std::push_heap(freeSlots_.begin(), freeSlots_.end(), kLowestFirst);
}

// splice moves the node without invalidating the iterator held in the slot.
void RenderCache::Touch(unsigned slot) { used_.splice(used_.end(), used_, slots_[slot].use); }

size_t RenderCache::SurfaceBytes(const RenderedText& entry) { return PixelBytes(entry.GetSurface()); }

}  // namespace sdl
}  // namespace amp
