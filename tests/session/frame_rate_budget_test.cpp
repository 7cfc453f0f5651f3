// The frame budget over simulated capture ticks: how many frames of a given
// size it takes in a second at a target, and that it takes every frame
// without one.

#include "session/frame_rate_budget.hpp"

#include <gtest/gtest.h>

namespace pravex {
namespace {

// Offers a frame every 1/60 s for `seconds`; a taken frame is `bytes` long.
int framesTaken(FrameRateBudget& budget, std::uint64_t bytes, int seconds = 4) {
    int taken = 0;
    for (int tick = 1; tick <= 60 * seconds; ++tick) {
        const std::uint64_t now = static_cast<std::uint64_t>(tick) * 1'000'000'000 / 60;
        if (!budget.mayTakeFrame(now)) continue;
        ++taken;
        budget.frameSent(bytes, now);
    }
    return taken;
}

TEST(FrameRateBudgetTest, TheFrameRateGivesWayToTheTarget) {
    struct Case {
        const char* name;
        std::int64_t target;
        std::uint64_t bytes;
        int least, most; // frames taken in four seconds
    };
    const Case cases[] = {
        {"no target takes every frame", 0, 100'000, 240, 240},
        {"frames well within the target are all taken", 10'000'000, 1'000, 240, 240},
        {"1 kB frames at 200 kbit/s: 25 a second", 200'000, 1'000, 96, 106},
        {"a frame larger than a tenth of a second's budget waits for the bucket to drain", 100'000, 5'000, 10, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameRateBudget budget;
        budget.setTarget(c.target);
        const int taken = framesTaken(budget, c.bytes);
        EXPECT_GE(taken, c.least);
        EXPECT_LE(taken, c.most);
    }
}

TEST(FrameRateBudgetTest, LiftingTheTargetEmptiesTheBucket) {
    FrameRateBudget budget;
    budget.setTarget(10'000);
    budget.frameSent(100'000, 1);
    EXPECT_FALSE(budget.mayTakeFrame(2));
    budget.setTarget(0);
    EXPECT_TRUE(budget.mayTakeFrame(3));
    budget.setTarget(10'000);
    EXPECT_TRUE(budget.mayTakeFrame(4));
}

} // namespace
} // namespace pravex
