// The animation manager's list rules: what each removal deletes, counts and
// searches over null slots, the frame step, and one delete per animation
// however often it is listed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "preamp/display/animation.h"
#include "preamp/display/animmanager.h"

namespace {

using Journal = std::vector<std::string>;

// An animation that notes its draws and its deletion.
class Probe : public amp::sdl::AnimPersist {
public:
    // Every probe added without a type gets kDisplayAnim, so the type counts and searches below
    // see it unless a test passes another type.
    Probe(uint32_t id, const std::string& name, Journal& journal, amp::AnimType type = amp::kDisplayAnim)
        : amp::sdl::AnimPersist(id, type, 0), name(name), journal(journal) {}
    // The journal's "delete" lines are how each test counts deletions: one animation deleted twice
    // would show its line twice.
    ~Probe() override { journal.push_back("delete " + name); }
    void Draw() override { journal.push_back("draw " + name); }

private:
    std::string name;
    Journal& journal;
};

class AnimManagerTest : public ::testing::Test {
protected:
    // The manager takes the probe; the returned pointer serves only for comparisons, Kill and
    // Remove, and must not be used after a removal deletes it.
    Probe* Add(uint32_t id, const std::string& name, amp::AnimType type = amp::kDisplayAnim) {
        auto* probe = new Probe(id, name, journal, type);
        manager->Add(probe);
        return probe;
    }

    Journal journal;
    // Held in a unique_ptr so a test can replace the manager or reset it to run its destructor.
    std::unique_ptr<amp::AnimManager> manager = std::make_unique<amp::AnimManager>();
};

// With two entries of id 12, only "text 1" is deleted and its slot goes, so Count drops from 3 to
// 2 and one id-12 entry remains.
TEST_F(AnimManagerTest, RemovingByIdDeletesOnlyTheFirstMatch) {
    Add(3, "sprite 3");
    Add(12, "text 1");
    Add(12, "text 2");
    manager->RemoveAllWithID(12u);
    EXPECT_EQ(journal, Journal{"delete text 1"});
    EXPECT_EQ(manager->Count(), 2u);
    EXPECT_EQ(manager->CountAllOfID(12u), 1u);

    manager->RemoveAllWithID(13u);  // no sprite ever has 13
    EXPECT_EQ(manager->Count(), 2u);

    // The range 0..10 holds 3 but not 12, so only "sprite 3" is deleted.
    manager->RemoveAllWithID(0u, 10u);
    EXPECT_EQ(journal, (Journal{"delete text 1", "delete sprite 3"}));
    EXPECT_EQ(manager->Count(), 1u);
}

TEST_F(AnimManagerTest, RemovingByTypeLeavesNullSlotsThatAreSkipped) {
    Add(1, "a");
    Add(12, "b");
    Add(7, "c");
    // All three are deleted, but their slots stay as nulls, so Count is still 3 while the type and
    // id counts see none.
    manager->RemoveAllWithType(amp::kDisplayAnim);
    EXPECT_EQ(journal, (Journal{"delete a", "delete b", "delete c"}));
    EXPECT_EQ(manager->Count(), 3u);
    EXPECT_EQ(manager->CountAllOfType(amp::kDisplayAnim), 0u);
    EXPECT_EQ(manager->CountAllOfID(0u, 100u), 0u);
    EXPECT_EQ(manager->FindFirst(12u), nullptr);
    // Neither call deletes anything again: the journal stays at three lines, and only RemoveAll
    // empties the slots.
    manager->RemoveAllWithID(0u, 100u);
    manager->RemoveAll();
    EXPECT_EQ(manager->Count(), 0u);
    EXPECT_EQ(journal.size(), 3u);
}

TEST_F(AnimManagerTest, CountsAndSearchesMatchIdsAndTypes) {
    // A type other than kDisplayAnim, so a search by type alone must pass over "text" and reach
    // "other text".
    const auto other = static_cast<amp::AnimType>(5);
    Probe* sprite7 = Add(7, "sprite 7");
    Probe* text = Add(12, "text");
    Probe* otherText = Add(12, "other text", other);
    Add(7, "second sprite 7");
    // A null slot counts in Count (5) but is skipped by every search and count below.
    manager->Add(nullptr);
    EXPECT_EQ(manager->Count(), 5u);
    EXPECT_EQ(manager->FindFirst(amp::kDisplayAnim, 12u), text);
    EXPECT_EQ(manager->FindFirst(other, 12u), otherText);
    EXPECT_EQ(manager->FindFirst(other), otherText);
    EXPECT_EQ(manager->FindFirst(7u), sprite7);
    EXPECT_EQ(manager->FindFirst(8u), nullptr);
    EXPECT_EQ(manager->FindFirst(other, 7u), nullptr);
    EXPECT_EQ(manager->CountAllOfType(amp::kDisplayAnim), 3u);
    EXPECT_EQ(manager->CountAllOfID(7u), 2u);
    // The range takes both ends: the two 7s and the two 12s, whatever their type, give 4.
    EXPECT_EQ(manager->CountAllOfID(7u, 12u), 4u);
    EXPECT_EQ(manager->CountAllOfID(13u, 7u), 0u);  // an empty range
}

TEST_F(AnimManagerTest, ProcessDrawsTheLivingAndDropsTheDeadAndTheNull) {
    Add(12, "text");
    Probe* sprite = Add(3, "sprite");
    manager->Add(nullptr);
    // The killed sprite is deleted and not drawn, the null slot is dropped, and only "text" stays
    // listed.
    sprite->Kill(false);
    manager->Process();
    EXPECT_EQ(journal, (Journal{"draw text", "delete sprite"}));
    EXPECT_EQ(manager->Count(), 1u);
}

// One pointer listed twice must be deleted once by each way of removal; slotsLeft is what Count
// shows after it.
TEST_F(AnimManagerTest, AnAnimationListedTwiceIsDeletedOnce) {
    using Manager = std::unique_ptr<amp::AnimManager>;
    const struct {
        const char* name;
        void (*remove)(Manager&, Probe*);
        uint32_t slotsLeft;
    } removals[] = {
        {"RemoveAll", [](Manager& m, Probe*) { m->RemoveAll(); }, 0},
        {"RemoveAllWithID", [](Manager& m, Probe*) { m->RemoveAllWithID(12u); }, 1},
        {"RemoveAllWithType", [](Manager& m, Probe*) { m->RemoveAllWithType(amp::kDisplayAnim); }, 3},
        {"Process", [](Manager& m, Probe* p) { p->Kill(false), m->Process(); }, 1},
        {"Remove", [](Manager& m, Probe* p) { m->Remove(p); }, 1},
        {"destructor", [](Manager& m, Probe*) { m.reset(); }, 0},
    };
    for (const auto& r : removals) {
        SCOPED_TRACE(r.name);
        journal.clear();
        manager = std::make_unique<amp::AnimManager>();
        Probe* twice = Add(12, "twice");
        // The same pointer goes in a second slot.
        manager->Add(twice);
        Add(20, "other", static_cast<amp::AnimType>(1));
        r.remove(manager, twice);
        // The destructor case has already reset the manager, so only the journal is checked.
        if (manager) {
            EXPECT_EQ(manager->Count(), r.slotsLeft);
            EXPECT_EQ(manager->FindFirst(12u), nullptr);
            manager.reset();
        }
        EXPECT_EQ(std::count(journal.begin(), journal.end(), "delete twice"), 1);
        EXPECT_EQ(std::count(journal.begin(), journal.end(), "delete other"), 1);
    }
}

TEST_F(AnimManagerTest, RemoveTakesOnlyAListedAnimation) {
    Probe* listed = Add(7, "listed");
    // Lives on the stack: Remove must return false and leave it undeleted.
    Probe unlisted(7, "unlisted", journal);
    manager->Add(nullptr);
    EXPECT_FALSE(manager->Remove(&unlisted));
    EXPECT_FALSE(manager->Remove(nullptr));
    EXPECT_EQ(manager->Count(), 2u);
    EXPECT_TRUE(manager->Remove(listed));
    EXPECT_EQ(journal, Journal{"delete listed"});
    EXPECT_EQ(manager->Count(), 1u);
}

TEST_F(AnimManagerTest, TheLockIsRecursive) {
    // Add and Count are called while this thread holds the lock; the test ends only if they can
    // take it again.
    manager->Lock();
    Add(1, "a");
    EXPECT_EQ(manager->Count(), 1u);
    manager->Unlock();
}

}  // namespace
