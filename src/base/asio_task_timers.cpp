#include "base/asio_task_timers.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace pravex::detail {

namespace {

// Lives in the handler of its pending wait (or of the post that first arms
// it) and is used only on the context's thread.
class RepeatingTick final : public std::enable_shared_from_this<RepeatingTick> {
public:
    RepeatingTick(asio::io_context& context, std::chrono::nanoseconds interval, std::function<void()> handler,
                  std::weak_ptr<FlagTaskTimer> handle)
        : timer_(context), interval_(interval), handler_(std::move(handler)), handle_(std::move(handle)),
          next_(std::chrono::steady_clock::now()) {}

    void arm() {
        // Each deadline follows the previous one, not the tick's end.
        next_ += interval_;
        timer_.expires_at(next_);
        timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
            if (ec || !self->isLive()) return;
            self->handler_();
            if (self->isLive()) self->arm();
        });
    }

private:
    bool isLive() const {
        auto handle = handle_.lock();
        return handle && handle->isValid();
    }

    asio::steady_timer timer_;
    std::chrono::nanoseconds interval_;
    std::function<void()> handler_;
    std::weak_ptr<FlagTaskTimer> handle_;
    std::chrono::steady_clock::time_point next_;
};

} // namespace

void asioAsyncAfter(asio::io_context& context, std::chrono::nanoseconds delay, std::function<void()> work) {
    // The deadline is fixed here; the wait itself starts on the context's
    // thread, the only one that touches the timer afterwards.
    auto timer = std::make_shared<asio::steady_timer>(context, delay);
    asio::post(context, [timer, work = std::move(work)]() mutable {
        timer->async_wait([timer, work = std::move(work)](const std::error_code& ec) {
            if (!ec) work();
        });
    });
}

std::shared_ptr<TaskTimer> asioScheduleRepeating(asio::io_context& context, std::chrono::nanoseconds interval,
                                                 std::function<void()> handler) {
    auto handle = std::make_shared<FlagTaskTimer>();
    auto tick = std::make_shared<RepeatingTick>(context, repeatInterval(interval), std::move(handler), handle);
    asio::post(context, [tick] { tick->arm(); });
    return handle;
}

} // namespace pravex::detail
