#pragma once
// The main queue: where the session coordinator, its timers and the user
// interface live. Three implementations: an Asio run loop (headless mode and
// tools), the Qt event loop (the application) and a manual loop with virtual
// time for tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include <asio/io_context.hpp>

#include "base/clock.hpp"
#include "base/task_queue.hpp"

namespace pravex {

// The main queue's role: everything that lives on "the main thread". Same
// interface as any task queue; the type says which queue it is.
class MainQueue : public TaskQueue {};

// Runs on the thread that calls run().
class RunLoopMainQueue final : public MainQueue {
public:
    RunLoopMainQueue();
    void async(std::function<void()> work) override;
    void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) override;
    std::shared_ptr<TaskTimer> scheduleRepeating(std::chrono::nanoseconds interval,
                                                 std::function<void()> handler) override;
    bool isCurrent() const override;
    const Clock& clock() const override { return SystemClock::shared(); }

    // Runs until stop(); returns at once if stop() was already called.
    void run();
    // Safe from any thread, including a signal-handling thread.
    void stop();
    asio::io_context& context() { return context_; }

private:
    asio::io_context context_{1};
    std::thread::id runThread_;
};

// Virtual time, for tests. Nothing runs until the test calls drain() or
// advance(); work posted from other threads waits in the queue likewise.
// Services that take a TaskQueue for their timers are given this one in
// tests, so their timed behaviour runs in virtual time.
class ManualMainQueue final : public MainQueue, private Clock {
public:
    ManualMainQueue();
    void async(std::function<void()> work) override;
    void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) override;
    std::shared_ptr<TaskTimer> scheduleRepeating(std::chrono::nanoseconds interval,
                                                 std::function<void()> handler) override;
    bool isCurrent() const override;
    const Clock& clock() const override { return *this; }

    // Runs everything due now (including work that it posts), in order.
    void drain();
    // Moves virtual time forward by d, running each item when its time
    // comes, in due order; then drains.
    void advance(std::chrono::nanoseconds d);
    std::uint64_t nowNanoseconds() const;
    // Steps the wall clock by `seconds` (either way), as a time
    // synchronisation or a user would; uptime does not move.
    void stepWallClock(double seconds);
    // Items waiting (due now or later), timers included.
    std::size_t pendingCount() const;

    std::uint64_t uptimeNanoseconds() const override { return nowNanoseconds(); }
    double wallSeconds() const override;

private:
    struct Item {
        std::function<void()> work;
    };
    using Key = std::tuple<std::uint64_t, std::uint64_t>; // due time, sequence
    struct RepeatingState {
        std::weak_ptr<TaskTimer> timer;
        std::chrono::nanoseconds interval;
        std::function<void()> handler;
    };
    bool runNext(std::uint64_t limit);
    void scheduleTick(std::shared_ptr<RepeatingState> state);

    mutable std::mutex mutex_;
    std::map<Key, Item> items_;
    std::uint64_t now_ = 1'000'000'000; // uptime starts at 1 s, so 0 is never "now"
    double wallOffsetSeconds_ = 0;
    std::uint64_t sequence_ = 0;
    std::thread::id owner_;
};

} // namespace pravex
