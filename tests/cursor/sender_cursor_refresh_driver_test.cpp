// The refresh driver on the manual main queue, in virtual time: display-link
// ticks folded while a delivery is queued, the fallback timer and its
// once-a-second rebinding, and stop.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/main_queue.hpp"
#include "cursor/sender_cursor_refresh_driver.hpp"
#include "support/fake_cursor_platforms.hpp"

using namespace std::chrono_literals;

namespace pravex::testing {
namespace {

using Mode = SenderCursorRefreshDriver::DriverMode;

class RefreshDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        driver = SenderCursorRefreshDriver::create(queue, platform);
        driver->onRefresh = [this] { ++refreshes; };
        driver->onDriverModeChange = [this](Mode mode) { modes.push_back(mode); };
    }

    // The coordinator's start sequence.
    void startFor(std::uint32_t displayID) {
        driver->stop();
        driver->requestedDisplayID = displayID;
        if (!driver->startDisplayLink(displayID)) driver->startFallbackTimer(60);
        modes.clear();
        queue.drain();
    }

    ManualMainQueue queue;
    std::shared_ptr<FakeCursorRefreshPlatform> platform = std::make_shared<FakeCursorRefreshPlatform>();
    std::shared_ptr<SenderCursorRefreshDriver> driver;
    int refreshes = 0;
    std::vector<Mode> modes;
};

TEST_F(RefreshDriverTest, DisplayLinkTicksArrivingBeforeTheirDeliveryAreFolded) {
    platform->state->shownDisplays = {7};
    ASSERT_TRUE(driver->startDisplayLink(7));
    EXPECT_EQ(modes, std::vector<Mode>{Mode::displayLink});
    EXPECT_EQ(toString(driver->driverMode()), "display-link");

    platform->tick();
    platform->tick();
    EXPECT_EQ(refreshes, 0); // delivered on the main queue, not on the tick's thread
    queue.drain();
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(driver->rawCallbackCount(), 2u);
    EXPECT_EQ(driver->rawSourceCallbackCount(), 2u);

    platform->tick();
    queue.drain();
    EXPECT_EQ(refreshes, 2);
}

TEST_F(RefreshDriverTest, WithoutAScreenItRunsOnTheTimerAndRebindsAtMostOnceASecond) {
    startFor(7);
    EXPECT_EQ(driver->driverMode(), Mode::fallbackTimer);
    EXPECT_EQ(toString(driver->driverMode()), "timer");
    const int attemptsAtStart = platform->state->makeCount;
    EXPECT_EQ(attemptsAtStart, 2); // the start and the first, immediate timer tick
    EXPECT_EQ(refreshes, 1);

    // 60 ticks a second; the rebinding is tried once a second.
    queue.advance(2500ms);
    EXPECT_NEAR(refreshes, 1 + 150, 1);
    EXPECT_EQ(platform->state->makeCount, attemptsAtStart + 2);
    // Timer ticks are source callbacks, not display-link callbacks.
    EXPECT_EQ(driver->rawCallbackCount(), 0u);
    EXPECT_EQ(driver->rawSourceCallbackCount(), static_cast<std::uint64_t>(refreshes));

    // The screen appears: within a second the link takes over and the timer stops.
    platform->state->shownDisplays = {7};
    queue.advance(1s);
    EXPECT_EQ(driver->driverMode(), Mode::displayLink);
    EXPECT_EQ(modes, std::vector<Mode>{Mode::displayLink});
    const int atRebind = refreshes;
    queue.advance(1s);
    EXPECT_EQ(refreshes, atRebind); // no timer ticks any more
    platform->tick();
    queue.drain();
    EXPECT_EQ(refreshes, atRebind + 1);
}

TEST_F(RefreshDriverTest, ABoundDisplayLinkStaysUntilStop) {
    platform->state->shownDisplays = {7};
    startFor(7);
    ASSERT_EQ(driver->driverMode(), Mode::displayLink);
    // The screen goes: nothing watches for it, nothing rebinds.
    platform->state->shownDisplays.clear();
    queue.advance(5s);
    EXPECT_EQ(driver->driverMode(), Mode::displayLink);
    EXPECT_EQ(platform->state->makeCount, 1);
    EXPECT_TRUE(modes.empty());
}

TEST_F(RefreshDriverTest, StopOnAnIdleDriverReportsInactiveOnce) {
    driver->stop();
    EXPECT_EQ(modes, std::vector<Mode>{Mode::inactive});
    EXPECT_EQ(driver->rawCallbackCount(), 0u);
    EXPECT_EQ(driver->rawSourceCallbackCount(), 0u);
}

TEST_F(RefreshDriverTest, StopEndsBothSourcesAndForgetsTheirTicks) {
    platform->state->shownDisplays = {7};
    startFor(7);
    platform->tick();
    driver->stop(); // a delivery is still queued
    EXPECT_EQ(driver->rawCallbackCount(), 0u);
    EXPECT_TRUE(platform->state->liveLinks.empty());
    queue.advance(1s);
    EXPECT_EQ(refreshes, 0);
    EXPECT_EQ(modes, std::vector<Mode>{Mode::inactive});

    platform->state->shownDisplays.clear();
    startFor(7);
    const int timerTicks = refreshes;
    driver->stop();
    queue.advance(1s);
    EXPECT_EQ(refreshes, timerTicks);
    EXPECT_FALSE(driver->requestedDisplayID.has_value());
}

TEST_F(RefreshDriverTest, ATickFromAReplacedLinkIsIgnored) {
    platform->state->shownDisplays = {7};
    startFor(7);
    auto staleTick = platform->state->liveLinks.begin()->second;
    startFor(7);
    staleTick(); // arrives late, from the platform's thread
    queue.drain();
    EXPECT_EQ(refreshes, 0);
    EXPECT_EQ(driver->rawCallbackCount(), 0u);
}

TEST_F(RefreshDriverTest, TimerRateOfZeroOrLessTicksOnceASecond) {
    for (std::int64_t fps : {0, -1}) {
        SCOPED_TRACE(fps);
        driver->stop();
        refreshes = 0;
        driver->startFallbackTimer(fps);
        queue.drain();
        EXPECT_EQ(refreshes, 1);
        queue.advance(999ms);
        EXPECT_EQ(refreshes, 1);
        queue.advance(1ms);
        EXPECT_EQ(refreshes, 2);
    }
}

} // namespace
} // namespace pravex::testing
