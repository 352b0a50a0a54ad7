#include "preamp/display/rendercache.h"

#include <cstdlib>

#include "common/logger/log.h"

QLOG_SOURCE("rendercache.cpp");

namespace amp {
namespace sdl {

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
    SDL_Surface* surface = fontManager_.RenderText(font, text, kNoColorOverride);
    Add(new RenderedText(font, text, surface));
    return surface;
}

RenderedText* RenderCache::Find(FontID font, const std::string& text) {
    for (auto& slot : slots_) {
        if (slot && slot->Matches(font, text)) return slot.get();
    }
    return nullptr;
}

RenderedText* RenderCache::Find(const RenderedText& entry) { return Find(entry.GetFontID(), entry.GetText()); }

unsigned RenderCache::FindNextFreeSlot() const {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (!slots_[i]) return static_cast<unsigned>(i);
    }
    return 0;
}

void RenderCache::Add(RenderedText* entry) {
    std::unique_ptr<RenderedText> owned(entry);
    unsigned free = FindNextFreeSlot();
    if (free < slots_.size() && !slots_[free]) {
        slots_[free] = std::move(owned);
    } else {
        slots_.push_back(std::move(owned));
    }
}

void RenderCache::RandomRemove() { slots_[std::rand() % slots_.size()].reset(); }

void RenderCache::ForceSize() {
    const long excess = static_cast<long>(slots_.size()) - capacity_;
    for (long i = 0; i < excess; ++i) RandomRemove();
    if (excess < 0) slots_.resize(slots_.size() - excess);
}

void RenderCache::FreeAll() {
    for (auto& slot : slots_) slot.reset();
}

}  // namespace sdl
}  // namespace amp
