// When libx265 leaves its pool for one thread and comes back, in virtual time.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "media/ffmpeg/x265_threading.hpp"

namespace pravex::ffmpeg {
namespace {

using namespace std::chrono_literals;
using Clock = X265ThreadingPolicy::Clock;

// Measurements a second apart: how many cores the other programs used.
struct Case {
    const char* what;
    unsigned cores;
    std::vector<double> othersEachSecond;
    bool singleAtTheEnd;
};

TEST(X265ThreadingPolicyTest, FollowsTheLoadOfTheOthers) {
    const Case cases[] = {
        {"free cores keep the pool", 2, {0.1, 0.3, 0.2, 0.3, 0.1}, false},
        {"a busy loop per core for a second", 2, {1.9, 1.9}, true},
        {"one busy measurement is not enough", 2, {1.9, 0.2, 1.9}, false},
        {"one busy core of two", 2, {0.1, 1.0, 1.0, 1.0}, true},
        {"three of eight cores busy leave room", 8, {3.0, 3.0, 3.0, 3.0}, false},
        {"six of eight cores busy", 8, {6.0, 6.0, 6.0, 6.0}, true},
        {"back to the pool after ten free seconds",
         2,
         {1.9, 1.9, 1.9, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2},
         false},
        {"not before", 2, {1.9, 1.9, 1.9, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2}, true},
        {"a half-busy machine stays on one thread",
         2,
         {1.9, 1.9, 1.9, 0.6, 0.6, 0.6, 0.6, 0.6, 0.6, 0.6, 0.6, 0.6, 0.6, 0.6, 0.6, 0.6},
         true},
        {"one core has nothing to share", 1, {0.0, 0.0, 0.0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        X265ThreadingPolicy policy(c.cores);
        Clock::time_point now{};
        for (double others : c.othersEachSecond) {
            now += 1s;
            policy.update(others, now);
        }
        EXPECT_EQ(policy.singleThreaded(), c.singleAtTheEnd);
    }
}

// Each change re-opens the encoder with a key frame: a load that comes and
// goes does not flip it back within ten seconds.
TEST(X265ThreadingPolicyTest, ChangesAtMostOnceInTenSeconds) {
    X265ThreadingPolicy policy(2);
    Clock::time_point now{};
    int changes = 0;
    bool single = policy.singleThreaded();
    for (int second = 1; second <= 60; ++second) {
        now += 1s;
        // Busy for three seconds, free for eleven, again and again.
        policy.update(second % 14 < 3 ? 1.9 : 0.1, now);
        if (policy.singleThreaded() != single) {
            single = policy.singleThreaded();
            ++changes;
        }
    }
    EXPECT_GE(changes, 2);
    EXPECT_LE(changes, 60 / 10);
}

// The measurement itself reads this machine's /proc: a number of cores,
// after a first call that has nothing to compare with.
TEST(CpuUseOfOthersTest, SecondSampleIsAShareOfTheMachine) {
    CpuUseOfOthers cpu;
    EXPECT_FALSE(cpu.sample().has_value());
    volatile double sink = 0;
    for (int i = 0; i < 2'000'000; ++i)
        sink = sink + i;
    auto others = cpu.sample();
    ASSERT_TRUE(others.has_value());
    EXPECT_GE(*others, 0.0);
}

} // namespace
} // namespace pravex::ffmpeg
