/*
 * Steps a manual queue through virtual time, where posted work and timers run during advance or
 * drain, then runs a loop-driven queue until one of its own callbacks stops it. Callbacks record
 * ticks and elapsed times in locals captured by reference. A repeating timer lasts while its
 * handle is held and not invalidated, so each test keeps the handle in a local.
 */
#include "base/main_queue.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace pravex {
namespace {

TEST(ManualMainQueue, RunsDelayedWorkInDueOrderAtItsVirtualTime) {
    ManualMainQueue q;
    std::vector<std::pair<int, std::uint64_t>> fired;
    std::uint64_t start = q.nowNanoseconds();
    q.asyncAfter(2s, [&] { fired.push_back({2, q.nowNanoseconds() - start}); });
    q.asyncAfter(1s, [&] { fired.push_back({1, q.nowNanoseconds() - start}); });
    q.async([&] { fired.push_back({0, q.nowNanoseconds() - start}); });
    // This stops 1 ms short of the 2 s item, so two items have run; the next step lands exactly on
    // its due time, which is enough to fire it.
    q.advance(1999ms);
    ASSERT_EQ(fired.size(), 2u);
    q.advance(1ms);
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[0], (std::pair<int, std::uint64_t>{0, 0}));
    EXPECT_EQ(fired[1], (std::pair<int, std::uint64_t>{1, 1'000'000'000}));
    EXPECT_EQ(fired[2], (std::pair<int, std::uint64_t>{2, 2'000'000'000}));
}

TEST(ManualMainQueue, RepeatingTimerFiresEachPeriodUntilInvalidated) {
    ManualMainQueue q;
    int count = 0;
    auto timer = q.scheduleRepeating(250ms, [&] { ++count; });
    // Ticks fall at 250, 500, 750 and 1000 ms, so one due exactly at the end of the step counts.
    q.advance(1s);
    EXPECT_EQ(count, 4);
    timer->invalidate();
    q.advance(1s);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(q.pendingCount(), 0u);
}

TEST(ManualMainQueue, RepeatingTimerStopsWhenItsLastHandleIsDropped) {
    ManualMainQueue q;
    int count = 0;
    auto timer = q.scheduleRepeating(250ms, [&] { ++count; });
    q.advance(500ms);
    EXPECT_EQ(count, 2);
    timer.reset();
    q.advance(1s);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(q.pendingCount(), 0u);
}

// Ticks keep to start + k * interval whatever else the queue runs, and
// interleave with delayed work in due order.
TEST(ManualMainQueue, RepeatingTicksKeepToTheirIntervalAmongOtherWork) {
    ManualMainQueue q;
    const std::uint64_t start = q.nowNanoseconds();
    std::vector<std::pair<char, std::uint64_t>> fired;
    auto timer = q.scheduleRepeating(300ms, [&] { fired.push_back({'t', (q.nowNanoseconds() - start) / 1'000'000}); });
    q.asyncAfter(450ms, [&] { fired.push_back({'w', (q.nowNanoseconds() - start) / 1'000'000}); });
    // No work is due in this first step. It shows that ticks count from scheduling: counted from
    // here, the first would come at 400 ms, not 300.
    q.advance(100ms);
    q.advance(850ms);
    EXPECT_EQ(fired, (std::vector<std::pair<char, std::uint64_t>>{{'t', 300}, {'w', 450}, {'t', 600}, {'t', 900}}));
}

TEST(ManualMainQueue, TimerInvalidatedFromItsOwnHandlerStops) {
    ManualMainQueue q;
    int count = 0;
    // Declared first because the handler captures the handle by reference; it is assigned before
    // advance lets the handler run.
    std::shared_ptr<TaskTimer> timer;
    timer = q.scheduleRepeating(1s, [&] {
        if (++count == 2) timer->invalidate();
    });
    q.advance(10s);
    EXPECT_EQ(count, 2);
}

TEST(ManualMainQueue, WorkPostedFromAnotherThreadWaitsForDrain) {
    ManualMainQueue q;
    bool ran = false;
    // The join ensures the work is posted before ran is read, and drain then runs it on the test's
    // own thread.
    std::thread([&] { q.async([&] { ran = q.isCurrent(); }); }).join();
    EXPECT_FALSE(ran);
    q.drain();
    EXPECT_TRUE(ran);
}

TEST(ManualMainQueue, ARepeatingTimerOfNoIntervalRunsAtTheShortestOne) {
    // Zero, negative and tiny intervals are all raised to 1 ms, hence 10 ticks in 10 ms.
    for (std::chrono::nanoseconds interval : {0ns, std::chrono::nanoseconds(-5ms), 1ns}) {
        SCOPED_TRACE(interval.count());
        ManualMainQueue q;
        int ticks = 0;
        auto timer = q.scheduleRepeating(interval, [&] { ++ticks; });
        q.drain(); // returns: nothing is due again at the same instant
        EXPECT_EQ(ticks, 0);
        q.advance(10ms);
        EXPECT_EQ(ticks, 10);
    }
}

TEST(ManualMainQueue, AWallClockStepLeavesUptimeAlone) {
    ManualMainQueue q;
    const auto uptime = q.clock().uptimeNanoseconds();
    const double wall = q.clock().wallSeconds();
    q.stepWallClock(-3600);
    EXPECT_EQ(q.clock().uptimeNanoseconds(), uptime);
    EXPECT_DOUBLE_EQ(q.clock().wallSeconds(), wall - 3600);
    q.advance(1s);
    EXPECT_EQ(q.clock().uptimeNanoseconds(), uptime + 1'000'000'000);
}

TEST(ManualMainQueue, ClockFollowsVirtualTime) {
    ManualMainQueue q;
    double wall = q.clock().wallSeconds();
    std::uint64_t up = q.clock().uptimeNanoseconds();
    q.advance(5s);
    EXPECT_DOUBLE_EQ(q.clock().wallSeconds() - wall, 5.0);
    EXPECT_EQ(q.clock().uptimeNanoseconds() - up, 5'000'000'000u);
}

TEST(RunLoopMainQueue, RunsPostedWorkAndTimersUntilStopped) {
    RunLoopMainQueue q;
    int ticks = 0;
    std::shared_ptr<TaskTimer> timer = q.scheduleRepeating(1ms, [&] {
        if (++ticks == 3) {
            timer->invalidate();
            // Without this stop, run() would not return; it is posted from the third tick, after
            // the timer has ended, so ticks stays at 3.
            q.asyncAfter(1ms, [&] { q.stop(); });
        }
    });
    std::thread([&] { q.async([&] { EXPECT_TRUE(q.isCurrent()); }); }).join();
    q.run();
    EXPECT_EQ(ticks, 3);
}

} // namespace
} // namespace pravex
