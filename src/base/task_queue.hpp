#pragma once
// The one task-queue interface: work posted now or after a delay, repeating
// timers and the clock they run by. The main queue (main_queue.hpp) and every
// serial queue (serial_queue.hpp) implement it; services that need a timer
// take a TaskQueue, so that tests hand them the manual main queue and its
// virtual time instead of waiting.
//
// Work posted to one queue runs in order, one item at a time.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "base/clock.hpp"

namespace pravex {

// A repeating timer scheduled on a task queue. It fires until invalidate()
// is called or its last handle is let go of, whichever comes first. The
// handle may be used and dropped on any thread and may outlive its queue.
class TaskTimer {
public:
    virtual ~TaskTimer() = default;
    // Stops the timer for good: no tick starts after it returns. A tick
    // already running on another thread finishes.
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
};

// The shortest interval a repeating timer runs at. A zero (or negative)
// interval would make a timer due again the moment it ran: the queue would
// run nothing else, and a manual queue's drain() would never return.
inline constexpr std::chrono::nanoseconds kMinimumRepeatInterval = std::chrono::milliseconds(1);
inline std::chrono::nanoseconds repeatInterval(std::chrono::nanoseconds requested) {
    return requested < kMinimumRepeatInterval ? kMinimumRepeatInterval : requested;
}

class TaskQueue {
public:
    virtual ~TaskQueue() = default;
    // Each safe from any thread.
    virtual void async(std::function<void()> work) = 0;
    // One-shot, not cancellable: the work re-checks its preconditions.
    virtual void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) = 0;
    // Fires first one interval from now, then every interval after that
    // first deadline (fixed rate: a late tick does not push the later ones
    // back, so ticks missed while the queue was busy run back to back).
    // Intervals below kMinimumRepeatInterval are raised to it.
    virtual std::shared_ptr<TaskTimer> scheduleRepeating(std::chrono::nanoseconds interval,
                                                         std::function<void()> handler) = 0;
    // True on the thread that runs this queue's work.
    virtual bool isCurrent() const = 0;
    // Uptime and wall time as this queue's timers see them (virtual in tests).
    virtual const Clock& clock() const = 0;
};

// Runs work on queue and waits for its result; inline when the caller is
// already on that queue (as a test is on the manual main queue).
template <class F> auto runSync(TaskQueue& queue, F&& work) -> std::invoke_result_t<F> {
    if (queue.isCurrent()) return work();
    std::packaged_task<std::invoke_result_t<F>()> task(std::forward<F>(work));
    auto result = task.get_future();
    queue.async([&task] { task(); });
    return result.get();
}

} // namespace pravex
