/*
 * Checks that QtMainQueue runs its work on the Qt event loop: in the order posted, at its
 * deadline, repeatedly until stopped, and not at all once the queue is gone. Each test builds a
 * queue on the test's own thread and posts work, some of it from a second thread. Nothing posted
 * runs until runUntil() spins the loop, so whatever is checked before that call sees the state
 * before the work. The work captures the test's locals by reference, so it has to be done, stopped
 * or dropped before they go.
 */
#include "app/qt/qt_main_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <QEventLoop>
#include <QTimer>

#include "app/qt_test_application.hpp"

using namespace std::chrono_literals;

namespace pravex {
namespace {

// Runs the Qt event loop until done() holds; fails after a generous limit
// (a guard against a hang, not a measurement).
template <class Done> bool runUntil(Done done) {
    // A 1 ms timer asks done() from within the loop and leaves it once the answer is yes. A
    // condition that already holds skips the loop, and the last call to done() tells success from
    // the 10 second limit. The limit is tied to the loop object, so it goes away with it.
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    poll.start();
    if (!done()) loop.exec();
    return done();
}

class QtMainQueueTest : public ::testing::Test {
protected:
    QtMainQueueTest() { testing::testApplication(); }
};

TEST_F(QtMainQueueTest, RunsWorkFromAnyThreadOnTheEventLoopInPostingOrder) {
    QtMainQueue queue;
    EXPECT_TRUE(queue.isCurrent());
    std::vector<int> order;
    std::atomic<bool> allOnMain{true};
    queue.async([&] { order.push_back(1); });
    std::thread other([&] {
        EXPECT_FALSE(queue.isCurrent());
        for (int i = 2; i <= 4; ++i) {
            queue.async([&, i] {
                if (!queue.isCurrent()) allOnMain = false;
                order.push_back(i);
            });
        }
    });
    // Joined before 5 is posted, so 2 to 4 are in the queue by then and the expected order does
    // not depend on thread timing.
    other.join();
    queue.async([&] { order.push_back(5); });
    EXPECT_TRUE(order.empty()) << "async never runs inline";
    ASSERT_TRUE(runUntil([&] { return order.size() == 5; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(allOnMain);
}

TEST_F(QtMainQueueTest, RunSyncFromAnotherThreadWaitsForTheEventLoop) {
    QtMainQueue queue;
    std::atomic<int> result{0};
    // The second thread blocks until the event loop has run its work, so the loop must spin before
    // the join; joining first would deadlock. The result tells three cases apart: 0 is no answer
    // yet, 7 ran on the main thread, -1 ran elsewhere.
    std::thread other([&] { result = runSync(queue, [&] { return queue.isCurrent() ? 7 : -1; }); });
    ASSERT_TRUE(runUntil([&] { return result.load() != 0; }));
    other.join();
    EXPECT_EQ(result.load(), 7);
    // On the event loop's own thread it runs inline.
    EXPECT_EQ(runSync(queue, [] { return 3; }), 3);
}

TEST_F(QtMainQueueTest, DelayedWorkRunsInDeadlineOrderAndNeverEarly) {
    QtMainQueue queue;
    const auto start = queue.clock().uptimeNanoseconds();
    std::vector<std::pair<int, std::uint64_t>> fired;
    // Each id is its own delay in milliseconds, which lets the loop at the end derive both the
    // order and the earliest time from it.
    auto record = [&](int id) { return [&, id] { fired.push_back({id, queue.clock().uptimeNanoseconds() - start}); }; };
    queue.asyncAfter(30ms, record(30));
    queue.asyncAfter(10ms, record(10));
    queue.asyncAfter(0ms, record(0));
    std::thread other([&] { queue.asyncAfter(20ms, record(20)); });
    other.join();
    ASSERT_TRUE(runUntil([&] { return fired.size() == 4; }));
    ASSERT_EQ(fired.size(), 4u);
    for (std::size_t i = 0; i < fired.size(); ++i) {
        EXPECT_EQ(fired[i].first, static_cast<int>(i) * 10);
        // Entry 2 must be id 20 and have fired at 20'000'000 ns or later. Lateness is not limited,
        // since a busy machine may delay it.
        EXPECT_GE(fired[i].second, static_cast<std::uint64_t>(fired[i].first) * 1'000'000);
    }
}

TEST_F(QtMainQueueTest, RepeatingTimerStopsWhenInvalidatedOrWhenItsHandleIsDropped) {
    QtMainQueue queue;
    int kept = 0, dropped = 0;
    auto keptTimer = queue.scheduleRepeating(2ms, [&] { ++kept; });
    auto droppedTimer = queue.scheduleRepeating(2ms, [&] { ++dropped; });
    ASSERT_TRUE(runUntil([&] { return kept >= 3 && dropped >= 3; }));
    droppedTimer.reset();
    keptTimer->invalidate();
    EXPECT_FALSE(keptTimer->isValid());
    // No events run between stopping the timers and this line, so the counts are the final ones.
    const int keptAtStop = kept, droppedAtStop = dropped;
    // Both would have ticked several times by the time this marker runs.
    bool marker = false;
    queue.asyncAfter(30ms, [&] { marker = true; });
    ASSERT_TRUE(runUntil([&] { return marker; }));
    EXPECT_EQ(kept, keptAtStop);
    EXPECT_EQ(dropped, droppedAtStop);
}

TEST_F(QtMainQueueTest, RepeatingTimerInvalidatedFromItsOwnHandlerFiresNoMore) {
    QtMainQueue queue;
    int ticks = 0;
    std::shared_ptr<TaskTimer> timer;
    // The handler reaches the timer through the variable, which is assigned by the time it runs,
    // since it is called from the event loop and not from scheduleRepeating().
    timer = queue.scheduleRepeating(1ms, [&] {
        if (++ticks == 2) timer->invalidate();
    });
    bool marker = false;
    queue.asyncAfter(25ms, [&] { marker = true; });
    ASSERT_TRUE(runUntil([&] { return marker; }));
    EXPECT_EQ(ticks, 2);
}

TEST_F(QtMainQueueTest, WorkStillWaitingWhenTheQueueGoesIsDropped) {
    int ran = 0;
    {
        // The queue goes at the end of this block without the loop having run, so both pieces of
        // work are still waiting. The counter lives outside, and the second queue's marker comes
        // well after the 1 ms deadline.
        QtMainQueue queue;
        queue.async([&] { ++ran; });
        queue.asyncAfter(1ms, [&] { ++ran; });
    }
    QtMainQueue other;
    bool marker = false;
    other.asyncAfter(10ms, [&] { marker = true; });
    ASSERT_TRUE(runUntil([&] { return marker; }));
    EXPECT_EQ(ran, 0);
}

} // namespace
} // namespace pravex
