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
    auto timer = q.makeRepeatingTimer(1ms, [&] {
        if (!q.isCurrent()) ++offQueue;
        if (++ticks == 3) third.set_value();
    });
    third.get_future().wait();
    EXPECT_EQ(offQueue, 0);
    timer->cancel();
    q.sync([] {});
    int after = ticks;
    q.sync([] {});
    EXPECT_LE(ticks - after, 1);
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
