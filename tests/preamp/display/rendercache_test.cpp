/*
 * Tests the cache of rendered text surfaces, keyed by font and exact text. A repeated request
 * returns the stored surface even after the font manager has freed its fonts, and null results are
 * stored too. Slots fill from index 0, RandomRemove empties one slot that Add then fills, and
 * FreeAll and destruction release every surface. Past a bound on entries or on bytes, the least
 * recently used entry goes. Each test gets a fresh FontManager after the rig is set up, and loses
 * it before the rig tears down.
 */
#include "preamp/display/rendercache.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/preamp/display/displayrig.h"
#include "tests/support/logcapture.h"

namespace {

using amp::sdl::FontID;
using amp::sdl::RenderCache;
using amp::sdl::RenderedText;

FontID Font(int n) { return static_cast<FontID>(n); }

class RenderCacheTest : public qtest::DisplayRig {
protected:
    void SetUp() override {
        DisplayRig::SetUp();
        fonts_ = std::make_unique<amp::sdl::FontManager>(kSkinFolder, skinConfig_);
    }
    void TearDown() override {
        fonts_.reset();
        DisplayRig::TearDown();
    }

    std::unique_ptr<amp::sdl::FontManager> fonts_;
};

TEST_F(RenderCacheTest, SecondRequestIsServedFromTheCache) {
    qtest::LogCapture log;
    RenderCache cache(*fonts_);
    // The text must match exactly, including its spelling and the double space.
    EXPECT_EQ(log.Count("Tracklist Diplay Render Cache created with a  maximum capacity of 100."), 1u);

    SDL_Surface* first = cache.RenderText(Font(3), "abc");
    ASSERT_NE(first, nullptr);
    qtest::Ink ink = qtest::ReadInk(first);
    EXPECT_EQ(ink.r, 59);  // font 3's own colour
    EXPECT_EQ(ink.g, 182);
    EXPECT_EQ(ink.b, 118);
    // With its fonts gone the manager renders nothing: only the cache can
    // answer now.
    fonts_->FreeAll();
    EXPECT_EQ(cache.RenderText(Font(3), "abc"), first);
    EXPECT_EQ(cache.RenderText(Font(3), "abc"), first);
    // One entry sits in slot 0; the two hits added nothing.
    EXPECT_EQ(cache.FindNextFreeSlot(), 1u);
}

TEST_F(RenderCacheTest, EntriesAreKeyedByFontAndExactText) {
    RenderCache cache(*fonts_);
    // The keys differ only by font, trailing space, case, length, or precomposed against
    // decomposed ü; no normalisation is done, so seven entries fill slots 0 to 6.
    const std::vector<std::pair<int, std::string>> keys = {
        {3, "abc"}, {4, "abc"}, {3, "abc "}, {3, "ABC"}, {3, "ab"}, {3, "Grüße"}, {3, "Gru\xCC\x88\xC3\x9F" "e"},
    };
    std::set<SDL_Surface*> surfaces;
    for (const auto& key : keys) surfaces.insert(cache.RenderText(Font(key.first), key.second));
    EXPECT_EQ(surfaces.size(), keys.size());
    EXPECT_EQ(surfaces.count(nullptr), 0u);
    EXPECT_EQ(cache.FindNextFreeSlot(), keys.size());
    for (const auto& key : keys) {
        SCOPED_TRACE(key.second);
        RenderedText* entry = cache.Find(Font(key.first), key.second);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->GetFontID(), key.first);
        EXPECT_EQ(entry->GetText(), key.second);
        EXPECT_EQ(cache.RenderText(Font(key.first), key.second), entry->GetSurface());
        // A probe entry with the same font and text finds the stored entry, whatever surface the
        // probe holds.
        RenderedText probe(Font(key.first), key.second, nullptr);
        EXPECT_EQ(cache.Find(probe), entry);
    }
    // A lookup never adds an entry: the next free slot stays at 7.
    EXPECT_EQ(cache.Find(Font(5), "abc"), nullptr);
    EXPECT_EQ(cache.FindNextFreeSlot(), keys.size());
}

TEST_F(RenderCacheTest, NullResultIsCachedLikeAnyOther) {
    RenderCache cache(*fonts_);
    // Font 61 renders nothing, yet the null is stored in slot 0 and the repeat adds no slot.
    EXPECT_EQ(cache.RenderText(Font(61), "abc"), nullptr);
    RenderedText* entry = cache.Find(Font(61), "abc");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetSurface(), nullptr);
    EXPECT_EQ(cache.FindNextFreeSlot(), 1u);
    EXPECT_EQ(cache.RenderText(Font(61), "abc"), nullptr);
    EXPECT_EQ(cache.Find(Font(61), "abc"), entry);
    EXPECT_EQ(cache.FindNextFreeSlot(), 1u);
}

TEST_F(RenderCacheTest, GrowsPastItsFirstHundredSlotsAndEvictsNothing) {
    RenderCache cache(*fonts_);
    std::vector<SDL_Surface*> surfaces;
    for (int i = 0; i < 102; ++i) {
        // For the first 100 entries, the next free slot equals the entry count. Once they are full
        // it reports 0, and entries 100 and 101 go past them.
        EXPECT_EQ(cache.FindNextFreeSlot(), i < 100 ? static_cast<unsigned>(i) : 0u) << i;
        surfaces.push_back(cache.RenderText(Font(17), "Track " + std::to_string(i)));
        ASSERT_NE(surfaces.back(), nullptr);
    }
    EXPECT_EQ(cache.FindNextFreeSlot(), 0u);
    for (int i = 0; i < 102; ++i) {
        RenderedText* entry = cache.Find(Font(17), "Track " + std::to_string(i));
        ASSERT_NE(entry, nullptr) << i;
        EXPECT_EQ(entry->GetSurface(), surfaces[i]);
        EXPECT_GT(qtest::ReadInk(surfaces[i]).inkedPixels, 0) << i;
    }
    EXPECT_EQ(std::set<SDL_Surface*>(surfaces.begin(), surfaces.end()).size(), surfaces.size());
}

TEST_F(RenderCacheTest, AddFillsTheSlotThatRandomRemoveEmptied) {
    RenderCache cache(*fonts_);
    // Entry i takes slot i, so after a removal the emptied slot's index names the missing text.
    for (int i = 0; i < 100; ++i) cache.Add(new RenderedText(Font(61), std::to_string(i), nullptr));
    ASSERT_EQ(cache.FindNextFreeSlot(), 0u);
    ASSERT_NE(cache.Find(Font(61), "0"), nullptr);

    cache.RandomRemove();
    unsigned emptied = cache.FindNextFreeSlot();
    int missing = 0;
    for (int i = 0; i < 100; ++i) missing += cache.Find(Font(61), std::to_string(i)) == nullptr;
    EXPECT_EQ(missing, 1);
    EXPECT_EQ(cache.Find(Font(61), std::to_string(emptied)), nullptr);

    // "refill" takes the emptied slot, leaving the first 100 full again, so "appended" goes past
    // them.
    cache.Add(new RenderedText(Font(61), "refill", nullptr));
    EXPECT_EQ(cache.FindNextFreeSlot(), 0u);
    cache.Add(new RenderedText(Font(61), "appended", nullptr));
    EXPECT_NE(cache.Find(Font(61), "refill"), nullptr);
    EXPECT_NE(cache.Find(Font(61), "appended"), nullptr);
}

TEST_F(RenderCacheTest, FreeAllAndDestructionFreeEverySurface) {
    // Each surface gets a hold of the test's own: the cache's release shows
    // as the count dropping back to that one hold.
    auto holdAll = [](RenderCache& cache, int count, std::vector<SDL_Surface*>& held) {
        for (int i = 0; i < count; ++i) {
            SDL_Surface* s = cache.RenderText(Font(17), "Text " + std::to_string(i));
            ASSERT_NE(s, nullptr);
            // With the test's hold the cache's free only lowers the count, and the surface stays
            // readable.
            ++s->refcount;
            held.push_back(s);
        }
    };
    auto releaseAll = [](std::vector<SDL_Surface*>& held) {
        for (SDL_Surface* s : held) {
            EXPECT_EQ(s->refcount, 1);
            SDL_FreeSurface(s);
        }
        held.clear();
    };
    std::vector<SDL_Surface*> held;
    qtest::LogCapture log;
    {
        RenderCache cache(*fonts_);
        holdAll(cache, 120, held);
        cache.FreeAll();
        releaseAll(held);
        // After FreeAll no slot is in use and nothing can be found.
        EXPECT_EQ(cache.FindNextFreeSlot(), 0u);
        EXPECT_EQ(cache.Find(Font(17), "Text 0"), nullptr);

        // These five are left for the destructor to release.
        holdAll(cache, 5, held);
    }
    EXPECT_EQ(log.Count("Destroying the Tracklist Display Render Cache"), 1u);
    releaseAll(held);
}

// Past its bound on entries the cache lets the least recently used go and
// fills the emptied slot first; a text asked for again stays. A surface that
// someone else holds survives its entry.
TEST_F(RenderCacheTest, PastItsEntryBoundTheLeastRecentlyUsedGo) {
    const size_t bound = RenderCache::kMaxEntries;
    RenderCache cache(*fonts_);
    auto line = [](size_t i) { return "Line " + std::to_string(i); };
    SDL_Surface* kept = cache.RenderText(Font(17), line(0));
    ASSERT_NE(kept, nullptr);
    ++kept->refcount;  // the test's own hold
    SDL_Surface* touched = cache.RenderText(Font(17), line(1));
    for (size_t i = 2; i < bound; ++i) cache.RenderText(Font(17), line(i));
    EXPECT_EQ(cache.Entries(), bound);
    EXPECT_EQ(cache.RenderText(Font(17), line(1)), touched);  // a hit: now the most recently used

    qtest::LogCapture log;
    cache.RenderText(Font(17), line(bound));  // appended, then line 0 goes: slot 0 is empty
    EXPECT_EQ(cache.Entries(), bound);
    EXPECT_EQ(cache.Find(Font(17), line(0)), nullptr);
    EXPECT_EQ(cache.FindNextFreeSlot(), 0u);
    // The surface still has ink after its entry is gone.
    EXPECT_EQ(kept->refcount, 1) << "the cache kept its reference";
    EXPECT_GT(qtest::ReadInk(kept).inkedPixels, 0);
    SDL_FreeSurface(kept);

    cache.RenderText(Font(17), line(bound + 1));  // into slot 0; line 2 goes from slot 2
    EXPECT_EQ(cache.FindNextFreeSlot(), 2u);
    EXPECT_EQ(cache.Find(Font(17), line(2)), nullptr);
    EXPECT_EQ(cache.RenderText(Font(17), line(1)), touched);
    for (size_t i = 0; i < 5; ++i) cache.RenderText(Font(17), "More " + std::to_string(i));
    EXPECT_EQ(cache.Entries(), bound);
    // Seven evictions follow the capture (two lines and five "More" texts), yet the bound message
    // is expected only once.
    EXPECT_EQ(log.Occurrences("Render cache reached its bound (1001 texts, "), 1u) << log.Text();
}

// Large texts reach the bound on bytes first.
TEST_F(RenderCacheTest, PastItsByteBoundTheLeastRecentlyUsedGo) {
    RenderCache cache(*fonts_);
    const std::string wide(100, 'W');
    size_t added = 0;
    while (added < 200 && cache.Entries() == added) cache.RenderText(Font(9), wide + std::to_string(added++));
    ASSERT_LT(added, 200u) << "the texts never reached the byte bound";
    EXPECT_LE(cache.Bytes(), RenderCache::kMaxBytes);
    EXPECT_GT(cache.Bytes(), RenderCache::kMaxBytes / 2);
    // The first text added is the first to go; the newest one stays.
    EXPECT_EQ(cache.Find(Font(9), wide + "0"), nullptr);
    EXPECT_NE(cache.Find(Font(9), wide + std::to_string(added - 1)), nullptr);
    cache.FreeAll();
    // FreeAll brings both the byte and entry counts back to zero.
    EXPECT_EQ(cache.Bytes(), 0u);
    EXPECT_EQ(cache.Entries(), 0u);
}

}  // namespace
