/*
 * Tracks changes by number: each mark raises a counter, and a picture is known by the counter's
 * value when it was grabbed. Comparing the two tells whether a new picture is needed.
 */
#include "media/x11/pending_change.hpp"

#include <algorithm>

namespace pravex::x11 {

PendingChange::PendingChange(std::function<void()> onLost) : state_(std::make_shared<State>()) {
    state_->onLost = std::move(onLost);
}

void PendingChange::markChanged() {
    std::lock_guard lock(state_->mutex);
    ++state_->changes;
}

bool PendingChange::needsFrame() const {
    std::lock_guard lock(state_->mutex);
    if (state_->taken >= state_->changes) return false;
    // With 3 changes marked, 2 taken and picture 3 on its way this is false; a fourth change makes
    // it true.
    return state_->onItsWay != state_->changes;
}

std::shared_ptr<CaptureSampleReceipt> PendingChange::frameGrabbed() {
    std::uint64_t holds = 0;
    {
        std::lock_guard lock(state_->mutex);
        holds = state_->changes;
        state_->onItsWay = holds;
    }
    return std::make_shared<CaptureSampleReceipt>([state = state_, holds](bool taken) {
        {
            std::lock_guard lock(state->mutex);
            // Receipts may report out of order, so an older picture must not lower the count.
            if (taken) state->taken = std::max(state->taken, holds);
            // Only the newest picture holds back the next grab; once its fate
            // is known, needsFrame() decides from what was taken.
            if (state->onItsWay == holds) state->onItsWay.reset();
        }
        // Called after the lock is released, so onLost may use this object without deadlocking.
        if (!taken && state->onLost) state->onLost();
    });
}

} // namespace pravex::x11
