// The animations, step by step, read back from the display surface: the
// scrolling text's offsets, gap and passes, and the sprite's frames, delays
// and loops. Text and sheet pixels hold their own column number (plus one),
// so a pixel read tells which column was drawn where.
#include <gtest/gtest.h>

#include <climits>

#include "tests/preamp/display/managerrig.h"
#include "preamp/display/animscroll.h"
#include "preamp/display/animsprite.h"

namespace {

using qtest::Fill;
using qtest::MakeSurface16;
using qtest::Pixel;
using qtest::Row;
using qtest::SurfacePtr;

// The values first, first + 1, ..., count of them.
std::vector<Uint16> Columns(int first, int count) {
    std::vector<Uint16> run;
    for (int i = 0; i < count; ++i) run.push_back(static_cast<Uint16>(first + i));
    return run;
}

class AnimationTest : public qtest::ManagerRig {
protected:
    void SetUp() override {
        qtest::ManagerRig::SetUp();
        wide_.reset(MakeSurface16(800, 4));
        display().SetDisplayPointers(wide_.get(), nullptr);
    }

    // A text surface whose column c holds c + 1.
    SDL_Surface* Text(int width) {
        texts_.emplace_back(MakeSurface16(width, 4));
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < width; ++x) qtest::SetPixel(texts_.back().get(), x, y, static_cast<Uint16>(x + 1));
        return texts_.back().get();
    }

    // Draws `steps` times; returns what the last step drew on row 1 from
    // x = 0, the surface cleared before that step.
    std::vector<Uint16> Step(amp::IAnimation& anim, int steps = 1) {
        for (int i = 1; i < steps; ++i) anim.Draw();
        Fill(wide_.get(), 0);
        anim.Draw();
        return Row(wide_.get(), 1, 0, wide_->w);
    }

    SDL_Surface* wide() { return wide_.get(); }

private:
    SurfacePtr wide_;
    std::vector<SurfacePtr> texts_;
};

// Row of a box at x = 100 of width 200: `inside` are its pixels, the rest 0.
std::vector<Uint16> BoxRow(const std::vector<Uint16>& inside, int boxX = 100) {
    std::vector<Uint16> row(800, 0);
    std::copy(inside.begin(), inside.end(), row.begin() + boxX);
    return row;
}

std::vector<Uint16> Concat(std::initializer_list<std::vector<Uint16>> parts) {
    std::vector<Uint16> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

const SDL_Rect kBox = {100, 0, 200, 4};

TEST_F(AnimationTest, ANewTextRestsTwentyStepsThenMovesBySpeed) {
    amp::sdl::AnimScroll scroll(12, display(), Text(300), kBox, true, 2.0, 0);
    for (int i = 1; i <= 20; ++i) ASSERT_EQ(Step(scroll), BoxRow(Columns(1, 200))) << "step " << i;
    EXPECT_EQ(Step(scroll), BoxRow(Columns(3, 200)));  // offset 2
    EXPECT_EQ(Step(scroll), BoxRow(Columns(5, 200)));
}

TEST_F(AnimationTest, PastItsEndTheTextIsFollowedByItsStartAfterTheGap) {
    // Offset 350 of a 300-wide text: 50 columns past its end, so the box
    // shows 30 blank columns and then the text's first 170.
    amp::sdl::AnimScroll scroll(12, display(), Text(300), kBox, true, 350.0, 0);
    EXPECT_EQ(Step(scroll, 21), BoxRow(Concat({std::vector<Uint16>(30, 0), Columns(1, 170)})));
}

TEST_F(AnimationTest, ANewPassStartsAtTheBoxsLeftEdgeAndNeverDrawsPastTheBox) {
    // Offset 390 is more than 300 + 80: a new pass, drawn from the text's
    // start at the box's left edge, and no wider than the box (the step's
    // own arithmetic gives 209 columns, 9 past the box's right edge).
    for (bool loopForever : {true, false}) {
        SCOPED_TRACE(loopForever ? "loop forever" : "one pass");
        amp::sdl::AnimScroll scroll(12, display(), Text(300), kBox, loopForever, 390.0, 0);
        EXPECT_EQ(Step(scroll, 21), BoxRow(Columns(1, 200)));
        for (int i = 1; i <= 20; ++i) ASSERT_EQ(Step(scroll), BoxRow(Columns(1, 200))) << "rest " << i;
        if (loopForever)
            EXPECT_EQ(Step(scroll), BoxRow(Columns(1, 200)));  // offset 390 again: another new pass
        else
            EXPECT_EQ(Step(scroll, 100), BoxRow(Columns(1, 200)));  // at rest for good
    }
    amp::sdl::AnimScroll once(12, display(), Text(300), kBox, false, 100.0, 0);
    EXPECT_EQ(Step(once, 21), BoxRow(Columns(101, 200)));
    Step(once, 3);  // offset 400: the pass ends
    EXPECT_EQ(Step(once, 50), BoxRow(Columns(1, 200)));
}

TEST_F(AnimationTest, ANarrowTextShowsItsStartAgainAfterTheGapEvenAtRest) {
    amp::sdl::AnimScroll scroll(12, display(), Text(100), kBox, true, 1.0, 0);
    EXPECT_EQ(Step(scroll), BoxRow(Concat({Columns(1, 100), std::vector<Uint16>(80, 0), Columns(1, 20)})));
}

TEST_F(AnimationTest, AScrollWithNoVisibleWidthDrawsNothing) {
    const struct {
        const char* name;
        int textWidth;
        SDL_Rect box;
        double speed;
    } cases[] = {
        {"zero-width box", 300, SDL_Rect{100, 0, 0, 4}, 5.0},
        {"zero-height box", 300, SDL_Rect{100, 0, 200, 0}, 5.0},
        // Past the end of a text in a box narrower than the gap: the start's
        // width would be negative.
        {"box narrower than the gap", 30, SDL_Rect{100, 0, 10, 4}, 7.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        amp::sdl::AnimScroll scroll(12, display(), Text(c.textWidth), c.box, true, c.speed, 0);
        Fill(wide(), 0);
        for (int i = 0; i < 200; ++i) {
            scroll.Draw();
            for (int x = 0; x < 800; ++x)
                if (Pixel(wide(), x, 1) != 0 && (x < c.box.x || x >= c.box.x + c.box.w))
                    FAIL() << "drew at " << x << " on step " << i;
        }
    }
    amp::sdl::AnimScroll noText(12, display(), nullptr, kBox, true, 1.0, 0);
    EXPECT_EQ(Step(noText, 30), std::vector<Uint16>(800, 0));
}

TEST_F(AnimationTest, TheStartFollowsWhatSdlReallyDrew) {
    // The display's clip rectangle cuts the first piece to 100 columns
    // (x 50 to 149): the text's start follows 80 columns after those.
    SDL_Rect clip = {50, 0, 750, 4};
    SDL_SetClipRect(wide(), &clip);
    amp::sdl::AnimScroll scroll(12, display(), Text(150), SDL_Rect{0, 0, 200, 4}, true, 1.0, 0);
    std::vector<Uint16> row = Step(scroll);
    EXPECT_EQ(std::vector<Uint16>(row.begin() + 50, row.begin() + 150), Columns(51, 100));
    EXPECT_EQ(std::vector<Uint16>(row.begin() + 150, row.begin() + 180), std::vector<Uint16>(30, 0));
    EXPECT_EQ(std::vector<Uint16>(row.begin() + 180, row.begin() + 200), Columns(1, 20));
    EXPECT_EQ(row[200], 0);
}

TEST_F(AnimationTest, NegativeSpeedNeverStartsANewPass) {
    amp::sdl::AnimScroll scroll(12, display(), Text(300), kBox, false, -10.0, 0);
    EXPECT_EQ(Step(scroll, 21), BoxRow(Concat({std::vector<Uint16>(10, 0), Columns(1, 190)})));
}

TEST_F(AnimationTest, AKilledAnimationDrawsNothing) {
    SDL_Surface* sheet = Text(20);
    amp::sdl::AnimScroll scroll(12, display(), Text(300), kBox, true, 1.0, 0);
    amp::sdl::AnimSprite sprite(3, display(), sheet, 10, 1, 5, -1, 1.0);
    for (amp::IAnimation* anim : {static_cast<amp::IAnimation*>(&scroll), static_cast<amp::IAnimation*>(&sprite)}) {
        EXPECT_FALSE(anim->IsDead());
        EXPECT_EQ(anim->GetDurationRemaining(), 1u);
        anim->Kill(true);
        EXPECT_TRUE(anim->IsDead());
        EXPECT_EQ(anim->GetDurationRemaining(), 0u);
        EXPECT_EQ(Step(*anim, 3), std::vector<Uint16>(800, 0));
    }
}

// A sheet of four frames, five columns each: frame f's pixels hold
// 5 * f + column + 1. The sprite is drawn at x = 10; the frame drawn is read
// at x = 10 (0 when nothing was drawn).
class SpriteTest : public AnimationTest {
protected:
    void SetUp() override {
        AnimationTest::SetUp();
        sheet = Text(20);
    }
    // The frame each of `calls` Draw calls showed, -1 for none.
    std::vector<int> Frames(amp::IAnimation& sprite, int calls) {
        std::vector<int> frames;
        for (int i = 0; i < calls; ++i) {
            std::vector<Uint16> row = Step(sprite);
            frames.push_back(row[10] == 0 ? -1 : (row[10] - 1) / 5);
            if (row[10] != 0) {
                EXPECT_EQ(std::vector<Uint16>(row.begin() + 10, row.begin() + 15), Columns(row[10], 5));
                EXPECT_EQ(row[15], 0);
            }
        }
        return frames;
    }
    SDL_Surface* sheet = nullptr;
};

TEST_F(SpriteTest, DrawsOnlyOnEveryWholeDelayth) {
    amp::sdl::AnimSprite every3(3, display(), sheet, 10, 1, 5, -1, 3.0);
    EXPECT_EQ(Frames(every3, 9), (std::vector<int>{-1, -1, 0, -1, -1, 1, -1, -1, 2}));
    amp::sdl::AnimSprite fraction(3, display(), sheet, 10, 1, 5, -1, 2.5);
    EXPECT_EQ(Frames(fraction, 12), std::vector<int>(12, -1));
    amp::sdl::AnimSprite zero(3, display(), sheet, 10, 1, 5, -1, 0.0);
    EXPECT_EQ(Frames(zero, 12), std::vector<int>(12, -1));
}

TEST_F(SpriteTest, FramesRunInTheDelaysDirectionForTheirLoops) {
    const struct {
        const char* name;
        int32_t loops;
        double delay;
        std::vector<int> frames;
        bool deadAfter;
    } cases[] = {
        {"left to right, one pass", 1, 1.0, {0, 1, 2, 3, -1}, true},
        {"left to right, forever", -1, 1.0, {0, 1, 2, 3, 0, 1}, false},
        {"left to right, two passes", 2, 1.0, {0, 1, 2, 3, 0, 1, 2, 3, -1}, true},
        {"loops 0 is one pass", 0, 1.0, {0, 1, 2, 3, -1}, true},
        {"the smallest loops is one pass", INT32_MIN, 1.0, {0, 1, 2, 3, -1}, true},
        {"right to left, one pass", 1, -1.0, {3, 2, 1, 0}, true},
        {"right to left, forever", -1, -1.0, {3, 2, 1, 0, 3, 2}, false},
        {"right to left, every second call", 2, -2.0, {-1, 3, -1, 2, -1, 1, -1, 0, -1, 3}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        amp::sdl::AnimSprite sprite(3, display(), sheet, 10, 1, 5, c.loops, c.delay);
        EXPECT_EQ(Frames(sprite, static_cast<int>(c.frames.size())), c.frames);
        EXPECT_EQ(sprite.IsDead(), c.deadAfter);
        if (c.deadAfter) {
            EXPECT_EQ(Frames(sprite, 3), std::vector<int>(3, -1));
        }
    }
}

// The life counted in calls of Age, for animations that are not persistent.
TEST(AnimationBase, LivesForItsDurationAndPreDrawDuration) {
    struct Fixed : amp::AnimationBase {
        Fixed() : amp::AnimationBase(9, 3, amp::kDisplayAnim, 2) {}
        void Draw() override {}
    } anim;
    EXPECT_EQ(anim.GetID(), 9u);
    EXPECT_EQ(anim.GetDurationRemaining(), 5u);
    for (int i = 0; i < 4; ++i) anim.Age();
    EXPECT_EQ(anim.GetDurationRemaining(), 1u);
    EXPECT_FALSE(anim.IsDead());
    anim.Age();
    EXPECT_TRUE(anim.IsDead());
    EXPECT_EQ(anim.ResetAge(), 2u);
    EXPECT_EQ(anim.GetDurationRemaining(), 3u);
    anim.Kill(false);
    EXPECT_EQ(anim.GetAge(), 6u);
    EXPECT_TRUE(anim.IsDead());
}

TEST_F(AnimationTest, PersistentAnimationsNeverAge) {
    amp::sdl::AnimScroll scroll(12, display(), Text(10), kBox, true, 1.0, 0);
    for (int i = 0; i < 10; ++i) scroll.Age();
    EXPECT_EQ(scroll.GetAge(), 1u);
    EXPECT_EQ(scroll.GetDuration(), 1u);
    EXPECT_FALSE(scroll.IsDead());
    EXPECT_EQ(scroll.GetType(), amp::kDisplayAnim);
    EXPECT_EQ(scroll.GetPreDrawDuration(), 0u);
}

}  // namespace
