/*
 * Restarts pointer tracking through hooks, either periodically or after polling has stalled, and
 * turns running counters into rates. The periodic timer and evaluate both go through
 * scheduleRefresh, which lets one request through at a time and queues a delayed task that ends in
 * refresh. The overlay is checked when scheduling and again in refresh, since it may have been
 * turned off during the delay.
 */
#include "cursor/cursor_pipeline_health.hpp"

#include "base/log.hpp"

namespace pravex {

std::optional<double> CursorRateWindow::update(std::uint64_t total, std::uint64_t now) {
    if (!startNanoseconds_) {
        startNanoseconds_ = now;
        countSnapshot_ = total;
        return std::nullopt;
    }
    const std::uint64_t start = *startNanoseconds_;
    // The first test keeps the unsigned subtraction from wrapping when the clock value lies before
    // the start.
    if (now < start || now - start < kWindowNanoseconds) return std::nullopt;
    const std::uint64_t delta = total >= countSnapshot_ ? total - countSnapshot_ : 0;
    // Divides by the time that really passed, not the nominal window: 150 counts in 1.5 s give 100
    // per second.
    const double rate = static_cast<double>(delta) * 1e9 / static_cast<double>(now - start);
    startNanoseconds_ = now;
    countSnapshot_ = total;
    return rate;
}

CursorPipelineHealth::CursorPipelineHealth(TaskQueue& mainQueue, Hooks hooks)
    : queue_(mainQueue), hooks_(std::move(hooks)) {}

CursorPipelineHealth::~CursorPipelineHealth() {
    if (periodicTimer_) periodicTimer_->invalidate();
}

void CursorPipelineHealth::updatePeriodicTimer() {
    if (hooks_.overlayActive()) {
        // A running timer is kept, so repeated calls do not put off its next tick.
        if (periodicTimer_) return;
        std::weak_ptr<CursorPipelineHealth*> weak = self_;
        periodicTimer_ = queue_.scheduleRepeating(kPeriodicRefreshInterval, [weak] {
            auto self = weak.lock();
            if (!self) return;
            (*self)->scheduleRefresh("periodic", 0, 0, 0, (*self)->now());
        });
        return;
    }
    cancelPeriodicTimer();
}

void CursorPipelineHealth::cancelPeriodicTimer() {
    if (periodicTimer_) periodicTimer_->invalidate();
    periodicTimer_.reset();
}

bool CursorPipelineHealth::scheduleRefresh(std::string reason, std::uint64_t earliest, std::uint64_t cooldown,
                                           std::uint64_t delay, std::uint64_t now,
                                           std::function<void(std::uint64_t)> onScheduled) {
    if (!hooks_.overlayActive() || refreshScheduled_) return false;
    // With the last refresh at 10 s and a cooldown of 30 s, requests are refused until 40 s. An
    // earliest of 0 means there was none yet.
    if (cooldown != 0 && earliest != 0 && earliest + cooldown > now) return false;
    refreshScheduled_ = true;
    if (onScheduled) onScheduled(now);
    std::weak_ptr<CursorPipelineHealth*> weak = self_;
    // The task clears the flag before it calls refresh, so a refresh that finds no overlay or
    // display does not block later requests.
    queue_.asyncAfter(std::chrono::nanoseconds(delay), [weak, reason = std::move(reason)] {
        auto self = weak.lock();
        if (!self) return;
        (*self)->refreshScheduled_ = false;
        (*self)->refresh(reason);
    });
    return true;
}

void CursorPipelineHealth::refresh(const std::string& reason) {
    if (!hooks_.overlayActive()) return;
    const std::uint32_t displayID = hooks_.displayID();
    if (displayID == 0) return;
    hooks_.restartTracking(displayID);
    ++refreshCount_;
    log::linef("[Sender] Cursor pipeline refresh #{} reason={} display={}", refreshCount_, reason, displayID);
}

void CursorPipelineHealth::evaluate(std::uint64_t lastExecutedPoll) {
    if (!hooks_.overlayActive() || lastExecutedPoll == 0) return;
    const std::uint64_t current = now();
    // Comparing by addition also covers a poll stamped later than current, so the subtraction
    // below cannot wrap.
    if (current < lastExecutedPoll + kPollStallNanoseconds) return;
    const std::uint64_t stall = current - lastExecutedPoll;
    // The callback runs inside this call and only when the request is accepted, so a refused stall
    // neither extends the cooldown nor logs.
    scheduleRefresh("poll-stall", lastPollStallRefreshNanoseconds_, kPollStallCooldownNanoseconds,
                    kPollStallDelayNanoseconds, now(), [this, stall](std::uint64_t scheduledAt) {
                        lastPollStallRefreshNanoseconds_ = scheduledAt;
                        log::linef("[Sender] Scheduling cursor pipeline refresh for poll stall {:.1f} ms",
                                   static_cast<double>(stall) / 1e6);
                    });
}

void CursorPipelineHealth::resetForSessionStop() {
    refreshCount_ = 0;
    refreshScheduled_ = false;
    lastPollStallRefreshNanoseconds_ = 0;
}

} // namespace pravex
