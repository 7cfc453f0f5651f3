// Delayed steps of a session that ended act on nothing in the next one.

#include "coordinator_fixture.hpp"

using namespace std::chrono_literals;

namespace pravex::testing {
namespace {

using Preference = SenderSessionCoordinator::DisplayResolutionPreference;
using Scale = VirtualDisplayPreset::ScaleMode;

VirtualDisplayMode pixels(std::int64_t w, std::int64_t h) {
    VirtualDisplayMode mode;
    mode.pixelWidth = mode.logicalWidth = w;
    mode.pixelHeight = mode.logicalHeight = h;
    mode.scale = 1.0;
    mode.refreshRateHz = 60;
    return mode;
}

TEST_F(CoordinatorTest, AModeChangeOfAStoppedSessionDoesNotStartCaptureInTheNextOne) {
    display->modes = {pixels(3840, 2160), pixels(1920, 1080)};
    coordinator->setDisplayResolutionPreference(Preference::fixedPreset);
    runSession();
    // The user picks another size and, before it settles, stops and connects again.
    coordinator->setPreferredDisplayPreset({1920, 1080, Scale::nonHiDPI});
    coordinator->stopSession();
    connect();
    transportReady(true);
    ack();
    ASSERT_TRUE(coordinator->state().is(SessionState::Kind::running));
    const auto startsBefore = capture->starts.size();

    // The new session reads its modes at 250 ms and starts capture at 600 ms;
    // the old change would have settled at 400 ms.
    queue.advance(599ms);
    EXPECT_EQ(capture->starts.size(), startsBefore);
    queue.advance(1ms);
    ASSERT_EQ(capture->starts.size(), startsBefore + 1);
    EXPECT_EQ(capture->starts.back().width, 1920);
}

} // namespace
} // namespace pravex::testing
