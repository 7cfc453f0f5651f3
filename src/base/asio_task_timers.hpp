#pragma once
// The delayed work and repeating timers of the queues that run an Asio
// io_context (the run-loop main queue and the serial queues). Internal to
// base/.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <asio/io_context.hpp>

#include "base/task_queue.hpp"

namespace pravex::detail {

// The handle every queue gives out: a flag that ticks look at through a weak
// reference, so that invalidating it or dropping the last handle stops the
// timer, from any thread.
class FlagTaskTimer final : public TaskTimer {
public:
    void invalidate() override { valid_ = false; }
    bool isValid() const override { return valid_; }

private:
    std::atomic<bool> valid_{true};
};

// Runs work on context's thread once delay has passed, counted from now.
void asioAsyncAfter(asio::io_context& context, std::chrono::nanoseconds delay, std::function<void()> work);

// A repeating timer on context, with the catch-up rule of TaskQueue. The
// pending wait holds the timer's state, so the state goes with the context;
// after an invalidation it ends at its next deadline.
std::shared_ptr<TaskTimer> asioScheduleRepeating(asio::io_context& context, std::chrono::nanoseconds interval,
                                                 std::function<void()> handler);

} // namespace pravex::detail
