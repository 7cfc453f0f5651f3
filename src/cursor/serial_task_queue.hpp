#pragma once
// A serial queue of its own behind the MainQueue interface, so that logic
// written against that interface (the motion sampler) runs on its own thread
// in the program and on the manual queue, in virtual time, in tests.
//
// runSync() runs work on a queue and waits for it; inline when the caller
// is already on that queue (the manual queue in tests is always current on
// the test's thread).

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "base/main_queue.hpp"
#include "base/serial_queue.hpp"

namespace pravex {

class SerialTaskQueue final : public MainQueue {
public:
    explicit SerialTaskQueue(std::string label) : queue_(std::move(label)) {}

    void async(std::function<void()> work) override { queue_.async(std::move(work)); }
    void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) override {
        queue_.asyncAfter(delay, std::move(work));
    }
    std::shared_ptr<MainQueueTimer> scheduleRepeating(std::chrono::nanoseconds interval,
                                                      std::function<void()> handler) override;
    bool isCurrent() const override { return queue_.isCurrent(); }
    const Clock& clock() const override { return SystemClock::shared(); }

    SerialQueue& serialQueue() { return queue_; }

private:
    SerialQueue queue_;
};

template <class F> auto runSync(MainQueue& queue, F&& work) -> std::invoke_result_t<F> {
    if (queue.isCurrent()) return work();
    std::packaged_task<std::invoke_result_t<F>()> task(std::forward<F>(work));
    auto result = task.get_future();
    queue.async([&task] { task(); });
    return result.get();
}

} // namespace pravex
