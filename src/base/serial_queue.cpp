/*
 * Runs one thread that works through an Asio context holding the posted work and timers. The
 * thread marks itself in the thread-local currentQueue, which isCurrent() compares with the queue
 * asked. Object and thread share ownership of the context, so it lasts until both have let go.
 */
#include "base/serial_queue.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <pthread.h>

#include <optional>

#include "base/asio_task_timers.hpp"

namespace pravex {

namespace {
thread_local const SerialQueue* currentQueue = nullptr;

std::string threadName(const std::string& label) {
    // Linux thread names hold 15 characters: keep the label's tail.
    auto dot = label.rfind('.');
    // "net.coordinator-queue" becomes "coordinator-queue", then "coordinator-que"; a label without
    // a dot is only cut.
    std::string tail = dot == std::string::npos ? label : label.substr(dot + 1);
    return tail.substr(0, 15);
}
} // namespace

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), context_(std::make_shared<asio::io_context>(1)) {
    auto context = context_;
    std::string name = threadName(label_);
    thread_ = std::thread([this, context, name] {
        pthread_setname_np(pthread_self(), name.c_str());
        currentQueue = this;
        // Keeps run() from returning while the queue is idle.
        auto guard = asio::make_work_guard(*context);
        context->run();
        currentQueue = nullptr;
    });
}

SerialQueue::~SerialQueue() {
    // Must come before the join: the thread's work guard would otherwise keep run() going and the
    // join waiting.
    context_->stop();
    if (std::this_thread::get_id() == thread_.get_id()) {
        // Destroyed from its own work item: the thread keeps the context
        // alive through its own reference and ends after this item.
        currentQueue = nullptr;
        // A thread cannot join itself, and destroying a std::thread that is still joinable would
        // terminate the program.
        thread_.detach();
    } else if (thread_.joinable()) {
        thread_.join();
    }
}

void SerialQueue::async(std::function<void()> work) { asio::post(*context_, std::move(work)); }

void SerialQueue::sync(const std::function<void()>& work) {
    // Waiting here on the queue's own thread would deadlock, as that thread would have to run the
    // posted item.
    if (isCurrent()) {
        work();
        return;
    }
    std::promise<void> done;
    auto future = done.get_future();
    asio::post(*context_, [&] {
        work();
        done.set_value();
    });
    future.wait();
}

void SerialQueue::asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) {
    detail::asioAsyncAfter(*context_, delay, std::move(work));
}

bool SerialQueue::isCurrent() const { return currentQueue == this; }

std::shared_ptr<TaskTimer> SerialQueue::scheduleRepeating(std::chrono::nanoseconds interval,
                                                          std::function<void()> handler) {
    return detail::asioScheduleRepeating(*context_, interval, std::move(handler));
}

} // namespace pravex
