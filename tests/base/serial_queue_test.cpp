#include "base/serial_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

using namespace std::chrono_literals;

namespace pravex {
namespace {

TEST(SerialQueue, RunsWorkInOrderOnItsOwnThread) {
    SerialQueue q("test.serial");
    std::vector<int> order;
    for (int i = 0; i < 100; ++i)
        q.async([&, i] { order.push_back(i); });
    bool onQueue = q.syncResult([&] { return q.isCurrent(); });
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(q.isCurrent());
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[i], i);
}

TEST(SerialQueue, SyncFromTheQueueItselfRunsInline) {
    SerialQueue q("test.serial");
    int value = q.syncResult([&] { return q.syncResult([] { return 7; }); });
    EXPECT_EQ(value, 7);
}

TEST(SerialQueue, AsyncAfterAndRepeatingTimerFireOnTheQueue) {
    SerialQueue q("test.serial");
    std::promise<bool> delayed;
    q.asyncAfter(1ms, [&] { delayed.set_value(q.isCurrent()); });
    EXPECT_TRUE(delayed.get_future().get());

    std::atomic<int> ticks{0};
    std::atomic<int> offQueue{0};
    std::promise<void> third;
    auto timer = q.scheduleRepeating(1ms, [&] {
        if (!q.isCurrent()) ++offQueue;
        if (++ticks == 3) third.set_value();
    });
    third.get_future().wait();
    EXPECT_EQ(offQueue, 0);
    // A tick already running when invalidate() returns may finish; none
    // starts after it.
    timer->invalidate();
    EXPECT_FALSE(timer->isValid());
    int after = ticks;
    q.sync([] {});
    q.sync([] {});
    EXPECT_LE(ticks - after, 1);
}

// A timer of no interval leaves the queue time for other work.
TEST(SerialQueue, ARepeatingTimerOfNoIntervalDoesNotTakeTheQueueOver) {
    SerialQueue q("test.serial");
    std::atomic<int> ticks{0};
    auto timer = q.scheduleRepeating(0ns, [&] { ++ticks; });
    std::this_thread::sleep_for(50ms);
    timer->invalidate();
    q.sync([] {});
    // At most one tick a millisecond (a spinning timer makes tens of thousands).
    EXPECT_LE(ticks.load(), 60);
    EXPECT_GE(ticks.load(), 1);
}

// Both ways of stopping a timer from another thread, invalidating it and
// letting go of its last handle, end it for good: its handler is let go of.
TEST(SerialQueue, RepeatingTimerStopsWhenInvalidatedOrDropped) {
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "dropped" : "invalidated");
        SerialQueue q("test.serial");
        std::promise<void> firstTick, released;
        std::atomic<int> ticks{0};
        // Tells when the handler is destroyed.
        std::shared_ptr<void> guard(nullptr, [&](void*) { released.set_value(); });
        auto timer = q.scheduleRepeating(1ms, [&, guard = std::move(guard)] {
            if (++ticks == 1) firstTick.set_value();
        });
        firstTick.get_future().wait();
        if (drop) {
            timer.reset();
        } else {
            timer->invalidate();
        }
        ASSERT_EQ(released.get_future().wait_for(10s), std::future_status::ready) << "the timer kept running";
    }
}

// The handle may outlive the queue and be used and let go of afterwards.
TEST(SerialQueue, TimerHandleOutlivesItsQueue) {
    auto q = std::make_unique<SerialQueue>("test.serial");
    std::atomic<int> ticks{0};
    auto timer = q->scheduleRepeating(1ms, [&] { ++ticks; });
    q.reset();
    const int after = ticks;
    timer->invalidate();
    timer.reset();
    EXPECT_EQ(ticks, after);
}

TEST(SerialQueue, CanBeDestroyedFromItsOwnTimer) {
    auto q = std::make_shared<SerialQueue>("test.serial");
    std::promise<void> done;
    std::shared_ptr<SerialQueue> holder = q;
    auto timer = q->scheduleRepeating(1ms, [&holder, &done] {
        if (!holder) return;
        holder.reset(); // the last reference: the queue goes from its own tick
        done.set_value();
    });
    q.reset();
    done.get_future().wait();
    timer.reset();
}

TEST(SerialQueue, CanBeDestroyedFromItsOwnWork) {
    auto q = std::make_shared<SerialQueue>("test.serial");
    std::promise<void> posted, done;
    auto* raw = q.get();
    // The item waits until async() has returned: posting to a queue that its
    // own work is destroying would use it after it is gone.
    raw->async([q = std::move(q), &done, posted = posted.get_future().share()]() mutable {
        posted.wait();
        q.reset();
        done.set_value();
    });
    posted.set_value();
    done.get_future().wait();
}

} // namespace
} // namespace pravex
