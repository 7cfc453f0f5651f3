/*
 * Tracks the bits sent but not yet drained at the target rate, and admits a frame while that level
 * is within the allowance.
 */
#include "session/frame_rate_budget.hpp"

#include <algorithm>

namespace pravex {

void FrameRateBudget::setTarget(std::int64_t bitsPerSecond) {
    std::lock_guard lock(mutex_);
    targetBps_ = std::max<std::int64_t>(bitsPerSecond, 0);
    if (targetBps_ == 0) levelBits_ = 0;
}

void FrameRateBudget::drain(std::uint64_t now) {
    // Zero means no drain has happened yet, so the first call only sets the starting time.
    if (now > drainedAt_ && drainedAt_ != 0) {
        const double seconds = static_cast<double>(now - drainedAt_) / 1e9;
        levelBits_ = std::max(0.0, levelBits_ - seconds * static_cast<double>(targetBps_));
    }
    drainedAt_ = std::max(drainedAt_, now);
}

void FrameRateBudget::frameSent(std::uint64_t bytes, std::uint64_t now) {
    std::lock_guard lock(mutex_);
    if (targetBps_ == 0) return;
    drain(now);
    levelBits_ += static_cast<double>(bytes) * 8.0;
}

bool FrameRateBudget::mayTakeFrame(std::uint64_t now) {
    std::lock_guard lock(mutex_);
    if (targetBps_ == 0) return true;
    drain(now);
    // At 1,000,000 bits per second the limit is 100,000 bits, or 12,500 bytes.
    return levelBits_ <= static_cast<double>(targetBps_) * static_cast<double>(kMostQueuedNanoseconds) / 1e9;
}

} // namespace pravex
