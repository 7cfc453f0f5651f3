/*
 * Checks how per-frame timestamps become duration figures for each stage. A frame's times are
 * split into spans between neighbouring timestamps, while the send queue wait is recorded directly
 * as a duration. Summaries then give count, percentiles and mean in milliseconds over a bounded
 * window, and stages without samples do not appear.
 */
#include "session/frame_stage_statistics.hpp"

#include <gtest/gtest.h>

namespace pravex {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

TEST(FrameStageStatistics, EachStageIsTheSpanBetweenItsTwoTimes) {
    FrameStageStatistics statistics;
    FrameStageTimes t;
    t.grabStartNanoseconds = 100 * kMs;
    t.grabEndNanoseconds = 103 * kMs;         // grab 3 ms
    t.convertEndNanoseconds = 108 * kMs;      // conversion 5 ms
    t.handedToEncoderNanoseconds = 109 * kMs; // handoff 1 ms
    t.encodeStartNanoseconds = 121 * kMs;     // queue wait 12 ms
    t.encodeEndNanoseconds = 139 * kMs;       // encode 18 ms
    statistics.recordEncodedFrame(t);
    statistics.record(FrameStage::sendQueueWait, 2 * kMs);

    const auto summaries = statistics.summaries();
    // Must stop the test on a mismatch, because the loop below indexes the six expected entries by
    // the summary's position. It also fixes the order of the stages.
    ASSERT_EQ(summaries.size(), 6u);
    const struct {
        FrameStage stage;
        double ms;
    } expected[] = {{FrameStage::grab, 3},           {FrameStage::conversion, 5},
                    {FrameStage::captureHandoff, 1}, {FrameStage::encodeQueueWait, 12},
                    {FrameStage::encode, 18},        {FrameStage::sendQueueWait, 2}};
    for (std::size_t i = 0; i < summaries.size(); ++i) {
        EXPECT_EQ(summaries[i].stage, expected[i].stage) << i;
        EXPECT_EQ(summaries[i].frames, 1u) << i;
        EXPECT_DOUBLE_EQ(summaries[i].p50Milliseconds, expected[i].ms) << i;
        EXPECT_DOUBLE_EQ(summaries[i].meanMilliseconds, expected[i].ms) << i;
    }
}

// A frame without capture times (the synthetic source) and a clock read
// out of order must not produce made-up durations.
TEST(FrameStageStatistics, UntimedOrBackwardStagesAreLeftOut) {
    FrameStageStatistics statistics;
    FrameStageTimes t;
    t.handedToEncoderNanoseconds = 50 * kMs;
    // The wait would be 40 − 50 = −10 ms, or a huge number in unsigned arithmetic, so it is
    // dropped. The encode span has both its times in order and still counts: 60 − 40 = 20 ms.
    t.encodeStartNanoseconds = 40 * kMs; // before the handoff
    t.encodeEndNanoseconds = 60 * kMs;
    statistics.recordEncodedFrame(t);

    const auto summaries = statistics.summaries();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].stage, FrameStage::encode);
    EXPECT_DOUBLE_EQ(summaries[0].p50Milliseconds, 20);
}

TEST(FrameStageStatistics, FiguresCoverOnlyTheRecentWindow) {
    FrameStageStatistics statistics;
    // An old stall, then a full window of 1..512 ms.
    statistics.record(FrameStage::encode, 5000 * kMs);
    // One sample more than the window holds, so the 5000 ms stall is pushed out. Were it kept, the
    // mean would be about 265.7 instead of 256.5.
    for (std::uint64_t i = 1; i <= FrameStageStatistics::kWindowFrames; ++i)
        statistics.record(FrameStage::encode, i * kMs);

    const auto summaries = statistics.summaries();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].frames, FrameStageStatistics::kWindowFrames);
    // The two middle values of 1 to 512 are 256 and 257; the median reports the upper one and does
    // not average them.
    EXPECT_DOUBLE_EQ(summaries[0].p50Milliseconds, 257);
    EXPECT_DOUBLE_EQ(summaries[0].p95Milliseconds, 486);
    EXPECT_DOUBLE_EQ(summaries[0].meanMilliseconds, 256.5);

    statistics.reset();
    EXPECT_TRUE(statistics.summaries().empty());
}

} // namespace
} // namespace pravex
