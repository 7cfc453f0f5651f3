/*
 * Adapts a serial queue's repeating timer to the main-queue timer interface; dropping the last
 * handle cancels the repeats, so the caller must keep the one returned.
 */
#include "cursor/serial_task_queue.hpp"

#include <atomic>

namespace pravex {

namespace {

class SerialQueueTimer final : public MainQueueTimer {
public:
    explicit SerialQueueTimer(std::shared_ptr<RepeatingTimer> timer) : timer_(std::move(timer)) {}
    ~SerialQueueTimer() override { timer_->cancel(); }
    void invalidate() override {
        valid_ = false;
        timer_->cancel();
    }
    bool isValid() const override { return valid_; }

private:
    std::shared_ptr<RepeatingTimer> timer_;
    // Atomic, so that isValid() can be asked on one thread while another invalidates; once false
    // it stays false.
    std::atomic<bool> valid_{true};
};

} // namespace

std::shared_ptr<MainQueueTimer> SerialTaskQueue::scheduleRepeating(std::chrono::nanoseconds interval,
                                                                   std::function<void()> handler) {
    auto timer = queue_.makeRepeatingTimer(interval, std::move(handler));
    return std::make_shared<SerialQueueTimer>(std::move(timer));
}

} // namespace pravex
