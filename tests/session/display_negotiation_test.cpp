/*
 * Checks how the coordinator turns receiver metrics or a fixed preset into a virtual display's
 * size, scale and mode, and how the streaming pipeline is chosen. Some tests only query the choice
 * from a list of modes. Others run a whole session against the fixture's fake display and capture,
 * where the mode list and preference must be set before the session starts. Changes made while
 * running apply the mode first and restart capture after a delay on the simulated queue.
 */
#include "coordinator_fixture.hpp"

using namespace std::chrono_literals;

namespace pravex::testing {
namespace {

using Preference = SenderSessionCoordinator::DisplayResolutionPreference;
using Scale = VirtualDisplayPreset::ScaleMode;
using NetworkProtocol::StreamingPipelineMode;
using NetworkProtocol::StreamingPipelinePreference;

// Starts from the logical size and multiplies up: 1512×982 at scale 2.0 gives 3024×1964 pixels.
// Fractions are cut off by the cast.
VirtualDisplayMode mode(std::int64_t lw, std::int64_t lh, double scale, double hz = 60) {
    return {lw, lh, static_cast<std::int64_t>(lw * scale), static_cast<std::int64_t>(lh * scale), scale, hz};
}
// The inverse of the helper above: it fixes the pixels and divides down, so 3840×2160 at 2.0 is
// 1920×1080 logical. The preset and area tests use it because they compare pixel sizes.
VirtualDisplayMode pixels(std::int64_t pw, std::int64_t ph, double scale, double hz = 60) {
    return {static_cast<std::int64_t>(pw / scale), static_cast<std::int64_t>(ph / scale), pw, ph, scale, hz};
}

TEST_F(CoordinatorTest, ReceiverMetricsDecideSizeAndHiDPI) {
    struct Case {
        ReceiverDisplayMetrics metrics;
        std::int64_t width, height;
        bool hiDPI;
    };
    // Each row gives logical size, pixel size and scale. Zero sizes are raised to 1×1, and a scale
    // just over 1.0, such as 1.01, already counts as HiDPI. One coordinator takes all rows, so
    // each set of metrics must replace the last.
    const std::vector<Case> cases = {
        {{0, 0, 0, 0, 2.0, {}}, 1, 1, true},
        {{1920, 1080, 1920, 1080, 1.0, {}}, 1920, 1080, false},
        {{1920, 1080, 1920, 1080, 1.01, {}}, 1920, 1080, true},
    };
    for (const auto& c : cases) {
        coordinator->applyReceiverDisplayMetrics(c.metrics);
        EXPECT_EQ(coordinator->targetWidth(), c.width);
        EXPECT_EQ(coordinator->targetHeight(), c.height);
        EXPECT_EQ(coordinator->targetUsesHiDPI(), c.hiDPI);
    }
}

TEST_F(CoordinatorTest, MatchReceiverPrefersRefreshThenScaleThenNearestArea) {
    coordinator->applyReceiverDisplayMetrics(ReceiverDisplayMetrics{1512, 982, 3024, 1964, 2.0, {}});
    // All three share the receiver's logical size, so only scale and refresh separate them. At
    // equal refresh the matching 2.0 scale wins; 120 Hz then beats it despite its scale of 1.0.
    const auto retina = mode(1512, 982, 2.0), flat = mode(1512, 982, 1.0), fast = mode(1512, 982, 1.0, 120);
    EXPECT_EQ(coordinator->preferredStartupMode({flat, retina}), retina);
    EXPECT_EQ(coordinator->preferredStartupMode({flat, retina, fast}), fast);
    EXPECT_EQ(coordinator->preferredStartupMode({}), std::nullopt);

    // No 1000×700 mode: the pixel area nearest 1000×700×4 = 2,800,000 wins,
    // the earlier one on a tie.
    coordinator->applyReceiverDisplayMetrics(ReceiverDisplayMetrics{1000, 700, 2000, 1400, 2.0, {}});
    const auto below = pixels(2000, 1300, 1.0); // 2,600,000
    const auto above = pixels(2000, 1500, 1.0); // 3,000,000
    // At 8,294,400 pixels this is far off the target, yet it is listed first below: list order
    // settles only ties, here the two modes that each miss by 200,000.
    const auto far = pixels(3840, 2160, 1.0);
    EXPECT_EQ(coordinator->preferredStartupMode({far, below, above}), below);
    EXPECT_EQ(coordinator->preferredStartupMode({far, above, below}), above);
}

TEST_F(CoordinatorTest, FixedPresetPrefersItsScaleClassThenItsSizeThenNearestArea) {
    coordinator->setDisplayResolutionPreference(Preference::fixedPreset);
    coordinator->setPreferredDisplayPreset({3840, 2160, Scale::retina2x});
    const auto hidpi = pixels(3840, 2160, 2.0), flat = pixels(3840, 2160, 1.0);
    // Neither has the preset's size of 8,294,400 pixels. The small one misses by 6,220,800 and the
    // large one by 1,142,784, so the large one wins when only these two are offered.
    const auto small = pixels(1920, 1080, 1.0), large = pixels(4096, 2304, 1.0);
    EXPECT_EQ(coordinator->preferredStartupMode({flat, hidpi, small}), hidpi);
    EXPECT_EQ(coordinator->preferredStartupMode({small, flat}), flat);
    EXPECT_EQ(coordinator->preferredStartupMode({small, large}), large);
    // This follows the preset's retina2x scale, even though the last query had to settle for a
    // non-HiDPI mode.
    EXPECT_TRUE(coordinator->effectiveDisplayUsesHiDPI());
}

TEST_F(CoordinatorTest, FixedPresetSizesTheDisplay) {
    coordinator->setDisplayResolutionPreference(Preference::fixedPreset);
    coordinator->setPreferredDisplayPreset({1920, 1080, Scale::nonHiDPI});
    display->modes = {pixels(1920, 1080, 1.0), pixels(2560, 1440, 1.0)};
    // The receiver's 1512×982 at 2.0 would ask for a HiDPI display of another size, so the values
    // checked below can come only from the preset.
    runSession(metrics(1512, 982, 2.0));
    ASSERT_EQ(display->creates.size(), 1u);
    EXPECT_EQ(display->creates[0].width, 1920);
    EXPECT_EQ(display->creates[0].height, 1080);
    EXPECT_FALSE(display->creates[0].hiDPI);
    EXPECT_TRUE(logs.contains("[Sender] Auto-applying fixed startup mode: 1920\u00d71080 pixels \u00b7 non-HiDPI"));
}

TEST_F(CoordinatorTest, SettingTheSameValueTwiceDoesNothing) {
    coordinator->setPreferredDisplayPreset({2560, 1440, Scale::nonHiDPI});
    coordinator->setStreamingPipelinePreference(StreamingPipelinePreference::nativeDirect);
    coordinator->setDisplayResolutionPreference(Preference::fixedPreset);
    // The first round of calls may notify; clearing the count here leaves only the repeated calls
    // to be measured.
    changes = 0;
    coordinator->setPreferredDisplayPreset({2560, 1440, Scale::nonHiDPI});
    coordinator->setStreamingPipelinePreference(StreamingPipelinePreference::nativeDirect);
    coordinator->setDisplayResolutionPreference(Preference::fixedPreset);
    EXPECT_EQ(changes, 0);
}

TEST_F(CoordinatorTest, ChangingThePresetWhileRunningSwitchesModeAndRestartsCapture) {
    const auto big = pixels(3840, 2160, 1.0), small = pixels(1920, 1080, 1.0);
    display->modes = {big, small};
    coordinator->setDisplayResolutionPreference(Preference::fixedPreset);
    runSession();
    ASSERT_EQ(coordinator->activeDisplayMode(), big);
    const auto startsBefore = capture->starts.size();
    coordinator->setPreferredDisplayPreset({1920, 1080, Scale::nonHiDPI});
    // The mode is applied inside the setter, before any time passes. Only the capture restart
    // waits, for 400 ms, which the 399 ms and 1 ms steps pin down exactly.
    EXPECT_EQ(display->applied.back(), small);
    queue.advance(399ms);
    EXPECT_EQ(capture->starts.size(), startsBefore);
    queue.advance(1ms);
    ASSERT_EQ(capture->starts.size(), startsBefore + 1);
    EXPECT_EQ(capture->starts.back().width, 1920);
    EXPECT_TRUE(logs.contains("[Sender] Mode change settled: 1920\u00d71080 non-HiDPI"));
}

TEST_F(CoordinatorTest, RefusedModeRestartsCaptureAtTheRequestedSizeWhenNoneIsActive) {
    const auto big = pixels(3840, 2160, 1.0), small = pixels(1920, 1080, 1.0);
    display->modes = {big, small};
    // Set before the session starts, so the startup mode is refused too and no active mode exists
    // whose size capture could use. The restart then takes its width from the preset.
    display->applySucceeds = false;
    coordinator->setDisplayResolutionPreference(Preference::fixedPreset);
    runSession();
    coordinator->setPreferredDisplayPreset({1920, 1080, Scale::nonHiDPI});
    queue.advance(400ms);
    EXPECT_EQ(capture->starts.back().width, 1920);
}

TEST_F(CoordinatorTest, AutomaticPipelineFollowsTheProcessorTier) {
    struct Case {
        std::string brand;
        StreamingPipelineMode expected;
    };
    for (const auto& c : std::vector<Case>{{"Apple M2", StreamingPipelineMode::adaptiveUpscale},
                                           {"Apple M2 Pro", StreamingPipelineMode::nativeDirect},
                                           {"Apple M1 Max", StreamingPipelineMode::nativeDirect},
                                           {"Apple M2 Ultra", StreamingPipelineMode::nativeDirect},
                                           {"", StreamingPipelineMode::adaptiveUpscale}}) {
        // Builds a new coordinator for each brand string. A plain "Apple M2" and an empty brand
        // both resolve to adaptive upscaling, while the Pro, Max and Ultra names resolve to native
        // direct.
        makeCoordinator(c.brand);
        EXPECT_EQ(coordinator->resolvedStreamingPipelineMode(), c.expected) << c.brand;
    }
    // The coordinator left from the loop has the empty brand, which resolved to adaptive
    // upscaling, so native direct here shows that an explicit preference overrides the automatic
    // choice.
    coordinator->setStreamingPipelinePreference(StreamingPipelinePreference::nativeDirect);
    EXPECT_EQ(coordinator->resolvedStreamingPipelineMode(), StreamingPipelineMode::nativeDirect);
}

} // namespace
} // namespace pravex::testing
