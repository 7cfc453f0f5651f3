/*
 * Turns ticks from a display link or a timer into onRefresh calls on the main queue. Link ticks
 * pass through scheduleRefresh(), which counts them and queues the delivery; timer ticks already
 * run on the main queue and go through handleFallbackTick(), which also tries to move back to a
 * link. Each source takes a generation number at its start, and a tick or delivery with an
 * outdated number does nothing. Without requestedDisplayID, which stop() clears, the timer never
 * tries to rebind.
 */
#include "cursor/sender_cursor_refresh_driver.hpp"

#include <algorithm>
#include <chrono>

namespace pravex {

std::string_view toString(SenderCursorRefreshDriver::DriverMode mode) {
    switch (mode) {
    case SenderCursorRefreshDriver::DriverMode::inactive:
        return "inactive";
    case SenderCursorRefreshDriver::DriverMode::displayLink:
        return "display-link";
    case SenderCursorRefreshDriver::DriverMode::fallbackTimer:
        return "timer";
    }
    return {};
}

std::shared_ptr<SenderCursorRefreshDriver>
SenderCursorRefreshDriver::create(MainQueue& mainQueue, std::shared_ptr<CursorRefreshPlatform> platform) {
    return std::make_shared<SenderCursorRefreshDriver>(Key{}, mainQueue, std::move(platform));
}

SenderCursorRefreshDriver::SenderCursorRefreshDriver(Key, MainQueue& mainQueue,
                                                     std::shared_ptr<CursorRefreshPlatform> platform)
    : mainQueue_(mainQueue), platform_(std::move(platform)) {}

SenderCursorRefreshDriver::~SenderCursorRefreshDriver() {
    displayLink_.reset();
    if (fallbackTimer_) fallbackTimer_->invalidate();
}

// Counts display-link ticks alone, folded ones included; rawSourceCallbackCount() adds the timer's
// ticks. Three link ticks folded into one delivery raise both counts by 3 and call onRefresh once.
std::uint64_t SenderCursorRefreshDriver::rawCallbackCount() const {
    std::lock_guard lock(stateLock_);
    return rawCallbackCountStorage_;
}

std::uint64_t SenderCursorRefreshDriver::rawSourceCallbackCount() const {
    std::lock_guard lock(stateLock_);
    return rawSourceCallbackCountStorage_;
}

SenderCursorRefreshDriver::DriverMode SenderCursorRefreshDriver::driverMode() const {
    std::lock_guard lock(stateLock_);
    return driverModeStorage_;
}

void SenderCursorRefreshDriver::setMode(DriverMode mode) {
    {
        std::lock_guard lock(stateLock_);
        driverModeStorage_ = mode;
    }
    // Called after the lock is released: the mutex is not recursive, so a handler that asks
    // driverMode() would otherwise deadlock.
    if (onDriverModeChange) onDriverModeChange(mode);
}

// ----------------------------------------------------------------- sources

bool SenderCursorRefreshDriver::startDisplayLink(std::uint32_t displayID) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(stateLock_);
        // Taken before the link is made, because the closure needs its number and a tick may come
        // before makeDisplayLink() returns.
        generation = ++linkGeneration_;
    }
    std::weak_ptr<SenderCursorRefreshDriver> weak = weak_from_this();
    auto link = platform_ ? platform_->makeDisplayLink(displayID,
                                                       [weak, generation] {
                                                           if (auto self = weak.lock())
                                                               self->scheduleRefresh(generation);
                                                       })
                          : nullptr;
    if (!link) return false;
    displayLink_ = std::move(link);
    displayLinkScreenID_ = displayID;
    setMode(DriverMode::displayLink);
    return true;
}

void SenderCursorRefreshDriver::startFallbackTimer(std::int64_t framesPerSecond) {
    // 60 frames give 16,666,666 ns; zero or a negative rate counts as 1, which gives one second
    // and avoids a division by zero.
    const auto interval = std::chrono::nanoseconds(1'000'000'000LL / std::max<std::int64_t>(framesPerSecond, 1));
    const std::uint64_t generation = ++timerGeneration_;
    std::weak_ptr<SenderCursorRefreshDriver> weak = weak_from_this();
    auto tick = [weak, generation] {
        auto self = weak.lock();
        if (self && self->timerGeneration_ == generation && self->fallbackTimer_) self->handleFallbackTick();
    };
    fallbackTimer_ = mainQueue_.scheduleRepeating(interval, tick);
    // The first tick is due at once; the repeats follow every interval.
    mainQueue_.async(tick);
    setMode(DriverMode::fallbackTimer);
}

void SenderCursorRefreshDriver::handleFallbackTick() {
    // A successful rebind cancels the timer behind this tick, yet the tick still goes on to
    // onRefresh, so the handover drops no beat.
    attemptDisplayLinkRebindIfNeeded();
    {
        std::lock_guard lock(stateLock_);
        ++rawSourceCallbackCountStorage_;
    }
    if (onRefresh) onRefresh();
}

void SenderCursorRefreshDriver::scheduleRefresh(std::uint64_t linkGeneration) {
    {
        std::lock_guard lock(stateLock_);
        // A tick of a link already stopped or replaced.
        if (linkGeneration != linkGeneration_) return;
        ++rawCallbackCountStorage_;
        ++rawSourceCallbackCountStorage_;
        if (refreshScheduled_) return;
        refreshScheduled_ = true;
    }
    std::weak_ptr<SenderCursorRefreshDriver> weak = weak_from_this();
    mainQueue_.async([weak, linkGeneration] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->stateLock_);
            if (linkGeneration != self->linkGeneration_) return;
            self->refreshScheduled_ = false;
        }
        if (self->onRefresh) self->onRefresh();
    });
}

void SenderCursorRefreshDriver::attemptDisplayLinkRebindIfNeeded() {
    if (driverMode() != DriverMode::fallbackTimer) return;
    if (displayLink_ || !requestedDisplayID) return;
    const std::uint64_t now = mainQueue_.clock().uptimeNanoseconds();
    // Zero means no attempt yet, so the first tick tries at once. After an attempt at 5.0 s, a
    // tick at 5.9 s returns and one at 6.0 s tries again.
    if (lastDisplayLinkRebindAttemptNanoseconds_ != 0 &&
        now < lastDisplayLinkRebindAttemptNanoseconds_ + kRebindIntervalNanoseconds) {
        return;
    }
    // Noted before the attempt, so that a failed one also waits out the interval.
    lastDisplayLinkRebindAttemptNanoseconds_ = now;
    if (startDisplayLink(*requestedDisplayID)) cancelFallbackTimer();
}

void SenderCursorRefreshDriver::cancelFallbackTimer() {
    // Also disarms the first tick, which startFallbackTimer() queues apart from the timer and
    // invalidate() does not reach.
    ++timerGeneration_;
    if (fallbackTimer_) fallbackTimer_->invalidate();
    fallbackTimer_.reset();
}

void SenderCursorRefreshDriver::stop() {
    displayLink_.reset();
    displayLinkScreenID_.reset();
    requestedDisplayID.reset();
    lastDisplayLinkRebindAttemptNanoseconds_ = 0;
    cancelFallbackTimer();
    {
        std::lock_guard lock(stateLock_);
        ++linkGeneration_;
        // A delivery still queued now has an old number and returns before it clears this flag;
        // left set, the flag would hold back the next link's ticks.
        refreshScheduled_ = false;
        rawCallbackCountStorage_ = 0;
        rawSourceCallbackCountStorage_ = 0;
        driverModeStorage_ = DriverMode::inactive;
    }
    if (onDriverModeChange) onDriverModeChange(DriverMode::inactive);
}

} // namespace pravex
