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

namespace pravex {

// A timer scheduled on a main queue; invalidate() stops it for good.
class MainQueueTimer {
public:
    virtual ~MainQueueTimer() = default;
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
};

class MainQueue {
public:
    virtual ~MainQueue() = default;
    // Safe from any thread.
    virtual void async(std::function<void()> work) = 0;
    // One-shot, not cancellable: the work re-checks its preconditions.
    virtual void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) = 0;
    // Repeating timer; call from the main queue.
    virtual std::shared_ptr<MainQueueTimer> scheduleRepeating(std::chrono::nanoseconds interval,
                                                              std::function<void()> handler) = 0;
    virtual bool isCurrent() const = 0;
    // Uptime and wall time as this queue sees them (virtual in tests).
    virtual const Clock& clock() const = 0;
};

// Runs on the thread that calls run().
class RunLoopMainQueue final : public MainQueue {
public:
    RunLoopMainQueue();
    void async(std::function<void()> work) override;
    void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) override;
    std::shared_ptr<MainQueueTimer> scheduleRepeating(std::chrono::nanoseconds interval,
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
class ManualMainQueue final : public MainQueue, private Clock {
public:
    ManualMainQueue();
    void async(std::function<void()> work) override;
    void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) override;
    std::shared_ptr<MainQueueTimer> scheduleRepeating(std::chrono::nanoseconds interval,
                                                      std::function<void()> handler) override;
    bool isCurrent() const override;
    const Clock& clock() const override { return *this; }

    // Runs everything due now (including work that it posts), in order.
    void drain();
    // Moves virtual time forward by d, running each item when its time
    // comes, in due order; then drains.
    void advance(std::chrono::nanoseconds d);
    std::uint64_t nowNanoseconds() const;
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
        std::weak_ptr<MainQueueTimer> timer;
        std::chrono::nanoseconds interval;
        std::function<void()> handler;
    };
    bool runNext(std::uint64_t limit);
    void scheduleTick(std::shared_ptr<RepeatingState> state);

    mutable std::mutex mutex_;
    std::map<Key, Item> items_;
    std::uint64_t now_ = 1'000'000'000; // uptime starts at 1 s, so 0 is never "now"
    std::uint64_t sequence_ = 0;
    std::thread::id owner_;
};

} // namespace pravex
