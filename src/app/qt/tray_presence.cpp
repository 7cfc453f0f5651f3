/*
 * Polls an availability callback on a repeating main-queue timer and reports through onChange;
 * start() reports unconditionally, check() only when the answer differs from the stored one.
 */
#include "app/qt/tray_presence.hpp"

namespace pravex {

TrayPresence::TrayPresence(MainQueue& mainQueue, std::function<bool()> isAvailable)
    : mainQueue_(mainQueue), isAvailable_(std::move(isAvailable)) {}

TrayPresence::~TrayPresence() {
    if (timer_) timer_->invalidate();
}

void TrayPresence::start() {
    available_ = isAvailable_();
    if (onChange) onChange(available_);
    // A second start() reports again but keeps the one timer.
    if (timer_) return;
    // The timer ends with this object (the destructor invalidates it).
    timer_ = mainQueue_.scheduleRepeating(kCheckInterval, [this] { check(); });
}

bool TrayPresence::check() {
    const bool now = isAvailable_();
    if (now != available_) {
        available_ = now;
        if (onChange) onChange(now);
    }
    return available_;
}

} // namespace pravex
