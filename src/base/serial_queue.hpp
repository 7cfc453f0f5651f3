#pragma once
// A serial queue: one thread running an Asio io_context. Work posted to it
// runs in order, one item at a time. Sockets created on executor() deliver
// their completions on this queue.
//
// The queue owns its thread. Destroying the queue stops it: work not yet
// started is discarded. It is safe to destroy a queue from one of its own
// work items.

#include <chrono>
#include <functional>
#include <atomic>
#include <future>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace pravex {

class RepeatingTimer;

class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    void async(std::function<void()> work);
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
    void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work);
    // True when the calling thread is this queue's thread.
    bool isCurrent() const;
    // A repeating timer source on this queue; it fires every interval until
    // cancelled or destroyed.
    std::shared_ptr<RepeatingTimer> makeRepeatingTimer(std::chrono::nanoseconds interval,
                                                       std::function<void()> handler);

    asio::io_context::executor_type executor() { return context_->get_executor(); }
    asio::io_context& context() { return *context_; }

private:
    std::string label_;
    std::shared_ptr<asio::io_context> context_;
    std::thread thread_;
};

class RepeatingTimer : public std::enable_shared_from_this<RepeatingTimer> {
public:
    RepeatingTimer(asio::io_context& context, std::chrono::nanoseconds interval, std::function<void()> handler);
    ~RepeatingTimer();
    void start();
    // Stops the timer; safe from any thread and from within the handler.
    void cancel();

private:
    void arm();
    asio::steady_timer timer_;
    std::chrono::nanoseconds interval_;
    std::function<void()> handler_;
    std::chrono::steady_clock::time_point next_;
    std::atomic<bool> cancelled_{false};
};

} // namespace pravex
