#pragma once
// A serial queue: one thread running an Asio io_context. Work posted to it
// runs in order, one item at a time. Sockets created on executor() deliver
// their completions on this queue.
//
// The queue owns its thread. Destroying the queue stops it: work not yet
// started, delayed work and timers are discarded. It is safe to destroy a
// queue from one of its own work items.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include <asio/io_context.hpp>

#include "base/task_queue.hpp"

namespace pravex {

class SerialQueue final : public TaskQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    void async(std::function<void()> work) override;
    // Runs work and waits for it; runs inline when already on this queue.
    void sync(const std::function<void()>& work);
    template <class F> auto syncResult(F&& f) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        if constexpr (std::is_void_v<R>) {
            sync(std::forward<F>(f));
        } else {
            std::optional<R> out;
            sync([&] { out.emplace(f()); });
            return std::move(*out);
        }
    }
    void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) override;
    std::shared_ptr<TaskTimer> scheduleRepeating(std::chrono::nanoseconds interval,
                                                 std::function<void()> handler) override;
    // True when the calling thread is this queue's thread.
    bool isCurrent() const override;
    const Clock& clock() const override { return SystemClock::shared(); }

    asio::io_context::executor_type executor() { return context_->get_executor(); }
    asio::io_context& context() { return *context_; }

private:
    std::string label_;
    std::shared_ptr<asio::io_context> context_;
    std::thread thread_;
};

} // namespace pravex
