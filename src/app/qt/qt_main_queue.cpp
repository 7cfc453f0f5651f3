#include "app/qt/qt_main_queue.hpp"

#include <QMetaObject>
#include <QTimer>

namespace pravex {

namespace {

class FlagTimer final : public TaskTimer {
public:
    void invalidate() override { valid_ = false; }
    bool isValid() const override { return valid_; }

private:
    std::atomic<bool> valid_{true};
};

} // namespace

struct QtMainQueue::Repeating {
    std::weak_ptr<FlagTimer> timer;
    std::uint64_t intervalNanoseconds;
    std::uint64_t nextDueNanoseconds;
    std::function<void()> handler;
};

QtMainQueue::QtMainQueue() : context_(std::make_unique<QObject>()), thread_(std::this_thread::get_id()) {}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::async(std::function<void()> work) {
    QMetaObject::invokeMethod(context_.get(), std::move(work), Qt::QueuedConnection);
}

void QtMainQueue::asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) {
    const auto due = clock().uptimeNanoseconds() + static_cast<std::uint64_t>(std::max<std::int64_t>(delay.count(), 0));
    if (isCurrent()) {
        runAt(due, std::move(work));
    } else {
        // Qt timers belong to a thread: the deadline is fixed now, the timer
        // is made on the event loop's thread.
        async([this, due, work = std::move(work)]() mutable { runAt(due, std::move(work)); });
    }
}

void QtMainQueue::runAt(std::uint64_t dueNanoseconds, std::function<void()> work) {
    const auto now = clock().uptimeNanoseconds();
    if (dueNanoseconds <= now) {
        // Due already: behind the work posted so far, like any async.
        async(std::move(work));
        return;
    }
    // Round up: a timer never fires before its deadline.
    const auto remaining = dueNanoseconds - now;
    const auto milliseconds = static_cast<int>(std::min<std::uint64_t>((remaining + 999'999) / 1'000'000, INT32_MAX));
    QTimer::singleShot(milliseconds, Qt::PreciseTimer, context_.get(), std::move(work));
}

std::shared_ptr<TaskTimer> QtMainQueue::scheduleRepeating(std::chrono::nanoseconds interval,
                                                          std::function<void()> handler) {
    auto timer = std::make_shared<FlagTimer>();
    const auto step = static_cast<std::uint64_t>(repeatInterval(interval).count());
    auto state =
        std::make_shared<Repeating>(Repeating{timer, step, clock().uptimeNanoseconds() + step, std::move(handler)});
    if (isCurrent()) {
        scheduleTick(std::move(state));
    } else {
        async([this, state] { scheduleTick(state); });
    }
    return timer;
}

// Fixed rate: each deadline is the previous one plus the interval, so a late
// tick does not push the later ones back. The pending tick holds the state;
// it ends at the first deadline after the handle is invalidated or dropped.
void QtMainQueue::scheduleTick(std::shared_ptr<Repeating> state) {
    const auto due = state->nextDueNanoseconds;
    runAt(due, [this, state] {
        auto timer = state->timer.lock();
        if (!timer || !timer->isValid()) return;
        state->handler();
        if (!timer->isValid()) return;
        state->nextDueNanoseconds += state->intervalNanoseconds;
        scheduleTick(state);
    });
}

bool QtMainQueue::isCurrent() const { return std::this_thread::get_id() == thread_; }

} // namespace pravex
