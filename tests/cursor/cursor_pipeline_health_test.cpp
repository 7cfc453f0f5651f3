#include "cursor/cursor_pipeline_health.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/main_queue.hpp"

using namespace std::chrono_literals;

namespace pravex {
namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;

TEST(CursorRateWindowTest, RatesComeFromCompleteWindowsOnly) {
    // Steps: time, total count, rate expected (negative: none).
    struct Step {
        std::uint64_t ms;
        std::uint64_t total;
        double rate;
    } steps[] = {
        {1000, 50, -1},  // opens the window, whatever the count
        {1999, 80, -1},  // not a full second yet
        {2000, 110, 60}, // 60 in one second
        {4000, 210, 50}, // 100 over two seconds
        {5000, 200, 0},  // counter went backwards: 0
        {6000, 230, 30}, // the snapshot followed it down
        {5500, 300, -1}, // clock behind the window start
    };
    CursorRateWindow window;
    for (const auto& step : steps) {
        auto rate = window.update(step.total, step.ms * 1'000'000);
        if (step.rate < 0) {
            EXPECT_FALSE(rate) << "at " << step.ms;
        } else {
            ASSERT_TRUE(rate) << "at " << step.ms;
            EXPECT_DOUBLE_EQ(*rate, step.rate) << "at " << step.ms;
        }
    }
    window.reset();
    EXPECT_FALSE(window.update(1000, 10 * kSecond));
}

class CursorPipelineHealthTest : public ::testing::Test {
protected:
    CursorPipelineHealthTest() { queue.advance(100s); }

    ManualMainQueue queue;
    bool active = true;
    std::uint32_t display = 7;
    std::vector<std::uint32_t> restarts;
    CursorPipelineHealth health{
        queue,
        {[this] { return active; }, [this] { return display; }, [this](std::uint32_t id) { restarts.push_back(id); }}};
};

TEST_F(CursorPipelineHealthTest, PollStallRestartsTrackingOnceAndCoolsDown) {
    const std::uint64_t lastPoll = queue.nowNanoseconds();
    queue.advance(999ms);
    health.evaluate(lastPoll);
    EXPECT_FALSE(health.refreshPending()); // polled within the last second
    queue.advance(1ms);
    health.evaluate(lastPoll);
    EXPECT_TRUE(health.refreshPending());
    health.evaluate(lastPoll); // a second request while one is pending
    queue.advance(149ms);
    EXPECT_TRUE(restarts.empty());
    queue.advance(1ms);
    EXPECT_EQ(restarts, std::vector<std::uint32_t>{7});
    EXPECT_EQ(health.refreshCount(), 1u);

    // Still stalled: nothing more for 30 s after the refresh was scheduled.
    queue.advance(29s);
    health.evaluate(lastPoll);
    EXPECT_FALSE(health.refreshPending());
    queue.advance(850ms); // 30 s since scheduling
    health.evaluate(lastPoll);
    EXPECT_TRUE(health.refreshPending());
    queue.advance(150ms);
    EXPECT_EQ(restarts.size(), 2u);
}

TEST_F(CursorPipelineHealthTest, NothingHappensWithoutTheOverlayOrBeforeTheFirstPoll) {
    health.evaluate(0); // no poll yet
    EXPECT_FALSE(health.refreshPending());
    active = false;
    health.evaluate(1);
    EXPECT_FALSE(health.scheduleRefresh("periodic", 0, 0, 0, queue.nowNanoseconds()));
    health.updatePeriodicTimer();
    EXPECT_FALSE(health.hasPeriodicTimer());
    health.refresh("periodic");
    EXPECT_TRUE(restarts.empty());
}

TEST_F(CursorPipelineHealthTest, PendingRefreshRechecksWhenItRuns) {
    ASSERT_TRUE(health.scheduleRefresh("poll-stall", 0, 0, 150'000'000, queue.nowNanoseconds()));
    active = false; // the overlay went off meanwhile
    queue.advance(150ms);
    EXPECT_TRUE(restarts.empty());
    EXPECT_FALSE(health.refreshPending());
    active = true;
    display = 0; // no display
    health.refresh("periodic");
    EXPECT_TRUE(restarts.empty());
}

TEST_F(CursorPipelineHealthTest, ClearingThePendingFlagAcceptsANewRequest) {
    ASSERT_TRUE(health.scheduleRefresh("poll-stall", 0, 0, 150'000'000, queue.nowNanoseconds()));
    EXPECT_FALSE(health.scheduleRefresh("periodic", 0, 0, 0, queue.nowNanoseconds()));
    health.clearPending(); // tracking restarted
    EXPECT_TRUE(health.scheduleRefresh("periodic", 0, 0, 0, queue.nowNanoseconds()));
    queue.advance(150ms);
    EXPECT_EQ(restarts.size(), 2u);
}

TEST_F(CursorPipelineHealthTest, PeriodicRefreshEveryTwoMinutesIgnoresTheStallCooldown) {
    health.updatePeriodicTimer();
    ASSERT_TRUE(health.hasPeriodicTimer());
    health.updatePeriodicTimer(); // an existing timer stays: no second one
    const std::uint64_t lastPoll = queue.nowNanoseconds();
    queue.advance(119s);
    health.evaluate(lastPoll); // a stall refresh: the cooldown starts
    queue.advance(150ms);
    ASSERT_EQ(restarts.size(), 1u);
    queue.advance(850ms); // 120 s: periodic
    EXPECT_EQ(restarts.size(), 2u);
    queue.advance(120s);
    EXPECT_EQ(restarts.size(), 3u);
    EXPECT_EQ(health.refreshCount(), 3u);

    active = false;
    health.updatePeriodicTimer();
    EXPECT_FALSE(health.hasPeriodicTimer());
    queue.advance(240s);
    EXPECT_EQ(restarts.size(), 3u);
}

TEST_F(CursorPipelineHealthTest, SessionStopRestartsTheCountAndTheCooldown) {
    const std::uint64_t lastPoll = queue.nowNanoseconds();
    queue.advance(2s);
    health.evaluate(lastPoll);
    queue.advance(150ms);
    ASSERT_EQ(health.refreshCount(), 1u);
    health.resetForSessionStop();
    EXPECT_EQ(health.refreshCount(), 0u);
    health.evaluate(lastPoll); // within 30 s of the last, but the cooldown was reset
    queue.advance(150ms);
    EXPECT_EQ(health.refreshCount(), 1u);
}

TEST(CursorPipelineHealthLifetimeTest, DelayedRefreshAfterDestructionDoesNothing) {
    ManualMainQueue queue;
    int restarts = 0;
    {
        CursorPipelineHealth health{queue,
                                    {[] { return true; }, [] { return 7u; }, [&](std::uint32_t) { ++restarts; }}};
        health.updatePeriodicTimer();
        ASSERT_TRUE(health.scheduleRefresh("poll-stall", 0, 0, 150'000'000, queue.nowNanoseconds()));
    }
    queue.advance(300s);
    EXPECT_EQ(restarts, 0);
}

} // namespace
} // namespace pravex
