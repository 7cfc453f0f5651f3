/*
 * Implements two main queues. The run-loop one hands work and timers to an Asio context, which
 * executes them on the thread inside run(). The manual one keeps items in a map sorted by due time
 * and takes them out through runNext, moving its own clock as it goes. Its mutex_ is released
 * while an item runs, so that work may post more.
 */
#include "base/main_queue.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "base/asio_task_timers.hpp"

namespace pravex {

// ---------------------------------------------------------------- run loop

RunLoopMainQueue::RunLoopMainQueue() : runThread_(std::this_thread::get_id()) {}

void RunLoopMainQueue::async(std::function<void()> work) { asio::post(context_, std::move(work)); }

void RunLoopMainQueue::asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) {
    detail::asioAsyncAfter(context_, delay, std::move(work));
}

std::shared_ptr<TaskTimer> RunLoopMainQueue::scheduleRepeating(std::chrono::nanoseconds interval,
                                                               std::function<void()> handler) {
    return detail::asioScheduleRepeating(context_, interval, std::move(handler));
}

bool RunLoopMainQueue::isCurrent() const { return std::this_thread::get_id() == runThread_; }

void RunLoopMainQueue::run() {
    runThread_ = std::this_thread::get_id();
    // Without the guard, run() would return as soon as the context had no work left, instead of
    // waiting for stop().
    auto guard = asio::make_work_guard(context_);
    context_.run();
}

void RunLoopMainQueue::stop() { context_.stop(); }

// ------------------------------------------------------------- manual time

ManualMainQueue::ManualMainQueue() : owner_(std::this_thread::get_id()) {}

void ManualMainQueue::async(std::function<void()> work) { asyncAfter(std::chrono::nanoseconds(0), std::move(work)); }

void ManualMainQueue::asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) {
    std::lock_guard lock(mutex_);
    // A negative delay counts as zero, so nothing is posted into the past.
    std::uint64_t due = now_ + static_cast<std::uint64_t>(std::max<std::int64_t>(delay.count(), 0));
    // The sequence keeps keys unique and makes items with equal due times run in the order they
    // were posted.
    items_.emplace(Key{due, sequence_++}, Item{std::move(work)});
}

std::shared_ptr<TaskTimer> ManualMainQueue::scheduleRepeating(std::chrono::nanoseconds interval,
                                                              std::function<void()> handler) {
    auto timer = std::make_shared<detail::FlagTaskTimer>();
    scheduleTick(std::make_shared<RepeatingState>(RepeatingState{timer, repeatInterval(interval), std::move(handler)}));
    return timer;
}

// Each tick schedules the next with the same state; nothing refers to
// itself, so pending ticks go with the queue.
void ManualMainQueue::scheduleTick(std::shared_ptr<RepeatingState> state) {
    // The state refers to the handle only weakly, so a pending tick does not keep a dropped timer
    // going.
    asyncAfter(state->interval, [this, state] {
        auto timer = state->timer.lock();
        if (!timer || !timer->isValid()) return;
        state->handler();
        // The handler may have invalidated its own timer. If it dropped the last handle instead,
        // the local reference still holds it here, and the next tick ends the series.
        if (timer->isValid()) scheduleTick(state);
    });
}

bool ManualMainQueue::isCurrent() const { return std::this_thread::get_id() == owner_; }

// Runs the earliest item due at or before limit, and returns false when there is none.
bool ManualMainQueue::runNext(std::uint64_t limit) {
    std::function<void()> work;
    {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return false;
        auto it = items_.begin();
        std::uint64_t due = std::get<0>(it->first);
        if (due > limit) return false;
        // An item whose due time has already passed leaves the clock where it is.
        if (due > now_) now_ = due;
        work = std::move(it->second.work);
        items_.erase(it);
    }
    work();
    return true;
}

void ManualMainQueue::drain() {
    // The limit is read once: work these items post without delay still falls within it, delayed
    // work does not.
    std::uint64_t limit = nowNanoseconds();
    while (runNext(limit)) {
    }
}

void ManualMainQueue::advance(std::chrono::nanoseconds d) {
    std::uint64_t limit;
    {
        std::lock_guard lock(mutex_);
        limit = now_ + static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
    }
    while (runNext(limit)) {
    }
    std::lock_guard lock(mutex_);
    // The last item may be due before limit: advancing 25 ms over a new 10 ms timer ticks at 10
    // and 20, and this covers the remaining 5.
    now_ = limit;
}

std::uint64_t ManualMainQueue::nowNanoseconds() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::size_t ManualMainQueue::pendingCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

double ManualMainQueue::wallSeconds() const {
    // A fixed epoch plus virtual uptime: wall and uptime move together
    // until the wall clock is stepped.
    double offset = 0;
    {
        // Held for this read only, because nowNanoseconds() below locks mutex_ again.
        std::lock_guard lock(mutex_);
        offset = wallOffsetSeconds_;
    }
    return 1'700'000'000.0 + offset + static_cast<double>(nowNanoseconds()) / 1e9;
}

void ManualMainQueue::stepWallClock(double seconds) {
    std::lock_guard lock(mutex_);
    wallOffsetSeconds_ += seconds;
}

} // namespace pravex
