// The adaptation rules in virtual time: ticks every half second with the
// same link and encoder figures, and the changes they make, when.

#include "session/stream_adaptation.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pravex {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

constexpr std::int64_t kCeiling = 50'000'000;

struct Change {
    Ms at;
    StreamSettings settings;
    friend bool operator==(const Change&, const Change&) = default;
};

void PrintTo(const Change& c, std::ostream* os) {
    *os << c.at.count() << " ms: " << c.settings.targetBitrateBps << " bit/s at scale " << c.settings.scale;
}

struct Scenario {
    const char* name;
    LinkSample link;
    EncoderLoadSample encoder;
    Ms encoderReadyFrom; // the encoder has not made the previous change before this
    Ms duration;
    std::vector<Change> changes;
    // Where the session starts; the ceiling unless a scenario is about the start.
    std::int64_t startBps = kCeiling;
};

std::vector<Change> run(const Scenario& s, StreamAdaptation& adaptation) {
    const AdaptationClock::time_point start{};
    adaptation.reset(kCeiling, start, s.startBps);
    std::vector<Change> changes;
    for (Ms at = StreamAdaptation::kTick; at <= s.duration; at += StreamAdaptation::kTick) {
        if (auto change = adaptation.evaluate(s.link, s.encoder, at >= s.encoderReadyFrom, start + at))
            changes.push_back({at, *change});
    }
    return changes;
}

// A link that delivers 2 Mbit/s with 100 kB in the kernel: 400 ms queued,
// 300 ms more than allowed, to be drained within a second.
constexpr LinkSample kQueuedLink{100'000, 2'000'000, 0};
constexpr LinkSample kCalmLink{10'000, 40'000'000, 0};
constexpr EncoderLoadSample kEasyEncoder{30, 8.0, 16.7};        // usage 0.48
constexpr EncoderLoadSample kOverloadedEncoder{30, 20.0, 21.0}; // usage 0.95
constexpr EncoderLoadSample kIdleEncoder{30, 4.0, 16.7};        // usage 0.24

TEST(StreamAdaptationTest, ChangesFollowTheLinkAndTheEncoderWhenTheEncoderIsReady) {
    const Scenario scenarios[] = {
        {"a calm link and an easy encoder keep the pipeline's rate", kCalmLink, kEasyEncoder, 0ms, 20s, {}},
        {"a round trip 300 ms over its shortest is queueing: its excess drains within a second",
         {0, 2'000'000, 0, 300'000us},
         kEasyEncoder,
         0ms,
         1s,
         {{500ms, {1'200'000, 0.25}}}},
        {"where the round trip is known, unacknowledged bytes alone are not queueing",
         {100'000, 2'000'000, 0, 20'000us},
         kEasyEncoder,
         0ms,
         3s,
         {}},
        {"a round trip that lags behind the bytes in flight: the bytes say how much to drain",
         {100'000, 2'000'000, 0, 60'000us},
         kEasyEncoder,
         0ms,
         1s,
         {{500ms, {1'000'000, 0.25}}}},
        {"a queued link lowers the target at the first tick to a share of what it delivers, less the excess",
         kQueuedLink,
         kEasyEncoder,
         0ms,
         3s,
         {{500ms, {1'000'000, 0.25}}}},
        {"a lowered target stays while the link delivers no more",
         kQueuedLink,
         kEasyEncoder,
         0ms,
         20s,
         {{500ms, {1'000'000, 0.25}}}},
        {"a deep queue takes the target down to a quarter of the delivery rate",
         {400'000, 2'000'000, 0},
         kEasyEncoder,
         0ms,
         3s,
         {{500ms, {500'000, 0.25}}}},
        {"dropped frames count as queueing", {0, 1'000'000, 2}, kEasyEncoder, 0ms, 3s, {{500ms, {800'000, 0.25}}}},
        {"queueing with no measured delivery rate changes nothing", {5'000'000, 0, 3}, kEasyEncoder, 0ms, 10s, {}},
        {"a link slower than any floor is followed down",
         {100'000, 20'000, 0},
         kEasyEncoder,
         0ms,
         3s,
         {{500ms, {10'000, 0.25}}}},
        {"a change waits for the encoder to be ready",
         kQueuedLink,
         kEasyEncoder,
         3200ms,
         5s,
         {{3500ms, {1'000'000, 0.25}}}},
        {"an overloaded encoder steps the scale down after two seconds, then again, down to a quarter",
         kCalmLink,
         kOverloadedEncoder,
         0ms,
         15s,
         {{2500ms, {kCeiling, 0.75}}, {5000ms, {kCeiling, 0.5}}, {7500ms, {kCeiling, 0.25}}}},
        {"an encoder three times over its time takes the steps its load asks for at once",
         kCalmLink,
         {30, 50.0, 16.7},
         0ms,
         6s,
         {{2500ms, {kCeiling, 0.5}}, {5000ms, {kCeiling, 0.25}}}},
        {"a session starts low and climbs by half again each calm tick, taking the scale up, to the ceiling",
         kCalmLink,
         kEasyEncoder,
         0ms,
         8s,
         {{500ms, {1'500'000, 0.5}},
          {1000ms, {2'250'000, 0.5}},
          {1500ms, {3'375'000, 0.75}},
          {2000ms, {5'062'500, 1.0}},
          {2500ms, {7'593'750, 1.0}},
          {3000ms, {11'390'625, 1.0}},
          {3500ms, {17'085'937, 1.0}},
          {4000ms, {25'628'905, 1.0}},
          {4500ms, {38'443'357, 1.0}},
          {5000ms, {kCeiling, 1.0}}},
         StreamAdaptation::kStartBps},
        {"a stream that fills its rate climbs by a quarter, or to 1.3 times what the link carried, and grows "
         "its picture a step once it no longer fills it",
         {0, 2'000'000, 0},
         kEasyEncoder,
         0ms,
         5s,
         {{500ms, {1'500'000, 0.5}},
          {1000ms, {2'250'000, 0.5}},
          {1500ms, {2'812'500, 0.75}},
          {2000ms, {3'515'625, 0.75}},
          {2500ms, {3'515'625, 1.0}}},
         StreamAdaptation::kStartBps},
        {"a stream that leaves most of its rate unused holds the rate and grows its picture one step",
         {0, 500'000, 0},
         kEasyEncoder,
         0ms,
         5s,
         {{500ms, {1'000'000, 0.5}}},
         StreamAdaptation::kStartBps},
        {"a still screen holds the climb for two seconds, then it climbs blind to the full size's rate",
         {0, 50'000, 0},
         kEasyEncoder,
         0ms,
         8s,
         {{2500ms, {1'500'000, 0.5}},
          {3000ms, {2'250'000, 0.5}},
          {3500ms, {3'375'000, 0.75}},
          {4000ms, {5'000'000, 1.0}}},
         StreamAdaptation::kStartBps},
        {"a queueing link is taken to carry what it carried over the last tick, not the most of late",
         {100'000, 4'000'000, 0, 300'000us, 2'000'000},
         kEasyEncoder,
         0ms,
         1s,
         {{500ms, {1'000'000, 0.25}}}},
        {"a round trip that begins to queue holds the climb",
         {0, 2'000'000, 0, 60'000us},
         kEasyEncoder,
         0ms,
         10s,
         {},
         StreamAdaptation::kStartBps},
        {"the climb waits for the encoder too",
         kCalmLink,
         kEasyEncoder,
         1200ms,
         2s,
         {{1500ms, {1'500'000, 0.5}}, {2000ms, {2'250'000, 0.5}}},
         StreamAdaptation::kStartBps},
        {"a target of 2 Mbit/s for a size whose own rate is 50 captures at half the size",
         {0, 2'500'000, 1},
         kEasyEncoder,
         0ms,
         1s,
         {{500ms, {2'000'000, 0.5}}}},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        StreamAdaptation adaptation;
        EXPECT_EQ(run(s, adaptation), s.changes);
    }
}

// The climb from the start ends at the first queue: from there the target
// rises only by the calm probes, four seconds apart.
TEST(StreamAdaptationTest, TheFirstQueueEndsTheClimb) {
    StreamAdaptation adaptation;
    const AdaptationClock::time_point start{};
    adaptation.reset(kCeiling, start);
    EXPECT_EQ(adaptation.current(), (StreamSettings{StreamAdaptation::kStartBps, 0.25}));
    EXPECT_TRUE(adaptation.ramping());
    Ms at{0};
    auto tick = [&](const LinkSample& link) {
        at += StreamAdaptation::kTick;
        return adaptation.evaluate(link, kEasyEncoder, true, start + at);
    };
    EXPECT_EQ(tick(kCalmLink), (StreamSettings{1'500'000, 0.5}));
    EXPECT_EQ(tick(kCalmLink), (StreamSettings{2'250'000, 0.5}));
    // 150 ms queued at 2 Mbit/s: 1.6 Mbit/s less the 0.1 Mbit of excess,
    // at once: the rise overshot.
    EXPECT_EQ(tick({37'500, 2'000'000, 0}), (StreamSettings{1'500'000, 0.5}));
    EXPECT_FALSE(adaptation.ramping());
    const LinkSample busyCalm{10'000, 1'400'000, 0};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(tick(busyCalm), std::nullopt) << "tick " << i;
    // Four calm seconds later, by a tenth: half again would pass the
    // 2 Mbit/s at which the link queued.
    EXPECT_EQ(tick(busyCalm), (StreamSettings{1'650'000, 0.5}));
}

// A sequence: the link queues, then calms and the target climbs back by
// half again each four calm seconds, never above the ceiling; the encoder
// overloads, then idles and the scale returns after ten calm seconds.
TEST(StreamAdaptationTest, ACalmLinkProbesBackUpToTheCeilingAndAnIdleEncoderReturnsToFullScale) {
    StreamAdaptation adaptation;
    const AdaptationClock::time_point start{};
    adaptation.reset(kCeiling, start, kCeiling);
    Ms at{0};
    auto tickFor = [&](Ms span, const LinkSample& link, const EncoderLoadSample& encoder) {
        std::vector<Change> changes;
        for (const Ms end = at + span; at < end;) {
            at += StreamAdaptation::kTick;
            if (auto change = adaptation.evaluate(link, encoder, true, start + at)) changes.push_back({at, *change});
        }
        return changes;
    };
    // 150 ms queued at 10 Mbit/s: 8 Mbit/s less the 0.5 Mbit of excess.
    EXPECT_EQ(tickFor(500ms, {187'500, 10'000'000, 0}, kEasyEncoder), (std::vector<Change>{{500ms, {7'500'000, 1.0}}}));
    // The queue deepens: the next decrease waits a second from the first.
    EXPECT_EQ(tickFor(1500ms, {1'000'000, 10'000'000, 0}, kEasyEncoder),
              (std::vector<Change>{{1500ms, {2'500'000, 0.5}}}));
    // A still screen: the link carries next to nothing, and that is no
    // reason to raise the rate.
    EXPECT_TRUE(tickFor(10s, {0, 100'000, 0}, kEasyEncoder).empty());
    const auto probes = tickFor(60s, kCalmLink, kEasyEncoder);
    ASSERT_GE(probes.size(), 4u);
    EXPECT_EQ(probes.front(), (Change{16000ms, {3'750'000, 0.75}}));
    // The scale returns with the rate.
    EXPECT_EQ(probes[1], (Change{20000ms, {5'625'000, 1.0}}));
    EXPECT_EQ(probes[2], (Change{24000ms, {8'437'500, 1.0}}));
    // Half again would pass the 10 Mbit/s at which the link queued: a tenth.
    EXPECT_EQ(probes[3], (Change{28000ms, {9'281'250, 1.0}}));
    for (std::size_t i = 1; i < probes.size(); ++i) {
        EXPECT_EQ(probes[i].at - probes[i - 1].at, 4000ms) << "probe " << i;
        // Past half again that rate, by half again once more.
        const double step = double(probes[i].settings.targetBitrateBps) / probes[i - 1].settings.targetBitrateBps;
        if (probes[i - 1].settings.targetBitrateBps >= 15'000'000 && probes[i].settings.targetBitrateBps < kCeiling) {
            EXPECT_NEAR(step, 1.5, 0.01) << "probe " << i;
        }
    }
    EXPECT_EQ(probes.back().settings.targetBitrateBps, kCeiling);
    EXPECT_EQ(adaptation.current().targetBitrateBps, kCeiling);

    const auto down = tickFor(4s, kCalmLink, kOverloadedEncoder);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].settings.scale, 0.75);
    // Between the two limits: neither timer runs.
    EXPECT_TRUE(tickFor(20s, kCalmLink, kEasyEncoder).empty());
    const auto up = tickFor(11s, kCalmLink, kIdleEncoder);
    ASSERT_EQ(up.size(), 1u);
    // Ten seconds from the first idle tick.
    EXPECT_EQ(up[0].at - (at - 11s), 10500ms);
    EXPECT_EQ(up[0].settings, (StreamSettings{kCeiling, 1.0}));
}

} // namespace
} // namespace pravex
