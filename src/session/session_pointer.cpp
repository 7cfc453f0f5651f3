/*
 * Keeps the pointer of one display going out to the receiver beside the video. Input events and
 * refresh ticks meet in wake(), which asks the motion sampler for a poll and then looks for a
 * changed picture; pictures leave here over the stream. trackedDisplayID_ marks the tracking
 * period, and wake-ups that do not match it are dropped. start() runs stop() first, so the old
 * driver, sampler, monitor and datagram connection are down before new ones come up. Rates and
 * health are worked out separately, in refreshTelemetry().
 */
#include "session/session_pointer.hpp"

#include "session/published_field.hpp"

namespace pravex {

SessionPointer::SessionPointer(MainQueue& mainQueue, const SenderSessionServices& services, Hooks hooks)
    : mainQueue_(mainQueue), services_(services), hooks_(std::move(hooks)) {
    refreshDriver_ = SenderCursorRefreshDriver::create(mainQueue_, services_.cursorRefreshPlatform);
    // The driver calls both on the main queue already.
    std::weak_ptr<SessionPointer*> weak = self_;
    // self_ is the last member and so is destroyed first: the weak handle has expired before the
    // other members go.
    refreshDriver_->onRefresh = [weak] {
        if (auto self = weak.lock()) (*self)->handleRefresh();
    };
    refreshDriver_->onDriverModeChange = [weak](SenderCursorRefreshDriver::DriverMode mode) {
        if (auto self = weak.lock())
            publish((*self)->driverMode_, std::string(toString(mode)), (*self)->hooks_.changed);
    };
    if (services_.cursorImagePlatform) {
        appearance_ = std::make_unique<CursorAppearanceTracker>(*services_.cursorImagePlatform);
        // The tracker needs the initial setting here, because setMirrorAppearance() passes on
        // changes only.
        appearance_->setMirroring(mirrorAppearance_);
    }
    CursorPipelineHealth::Hooks healthHooks;
    // These hooks hold this directly, since health_ is owned by this object alone; the driver is
    // shared and gets the weak handle.
    healthHooks.overlayActive = [this] { return overlayActive(); };
    healthHooks.displayID = [this] { return services_.virtualDisplayService->displayID(); };
    healthHooks.restartTracking = [this](std::uint32_t displayID) { start(displayID); };
    health_ = std::make_unique<CursorPipelineHealth>(mainQueue_, std::move(healthHooks));
}

SessionPointer::~SessionPointer() {
    // Unlike stop(), this calls no hook and publishes nothing.
    if (inputMonitorInstalled_) services_.cursorPointerPlatform->stopInputMonitor();
}

bool SessionPointer::overlayActive() const {
    return hooks_.sessionState().is(SessionState::Kind::running) && useSideOverlay_;
}

// Only records the choice. Tracking starts or stops when followOverlayChoice() is called.
bool SessionPointer::setUseSideOverlay(bool enabled) {
    if (enabled == useSideOverlay_) return false;
    publish(useSideOverlay_, enabled, hooks_.changed);
    return true;
}

bool SessionPointer::setMirrorAppearance(bool enabled) {
    if (enabled == mirrorAppearance_) return false;
    publish(mirrorAppearance_, enabled, hooks_.changed);
    if (!appearance_) return true;
    appearance_->setMirroring(enabled);
    const std::uint32_t displayID = services_.virtualDisplayService->displayID();
    // Polls at once, so that the new setting need not wait for the next input event or refresh
    // tick.
    if (overlayActive() && displayID != 0) pollAppearance(displayID);
    return true;
}

void SessionPointer::start(std::uint32_t displayID) {
    // A restart sends no hidden state: the receiver would otherwise be told that the pointer is
    // gone just before it comes back. With display 0 this stop is all that happens.
    stop(false);
    if (displayID == 0) return;

    const auto [host, port] = hooks_.datagramTarget();
    // Without a host the sampler's states go over the stream.
    if (!host.empty()) services_.cursorDatagramTransportService->connect(host, port);

    resetTrackingState();
    installInputMonitor(displayID);
    // Must be set before the driver starts, because handleRefresh() ignores ticks while it is
    // empty. Input events lose nothing by the monitor being installed earlier: they hop through
    // the main queue and run after start() has returned.
    trackedDisplayID_ = displayID;

    auto& sampler = *services_.cursorMotionSampler;
    updateDisplayScale();
    sampler.start(displayID, kFramesPerSecond, /*preferDatagramTransport=*/true);

    refreshDriver_->stop();
    refreshDriver_->requestedDisplayID = displayID;
    // The timer runs only when no display link could be started; at 60 a second it ticks about
    // every 16.7 ms.
    if (!refreshDriver_->startDisplayLink(displayID)) refreshDriver_->startFallbackTimer(kFramesPerSecond);
    sampler.requestPoll();
    pollAppearance(displayID);
}

// The driver and the sampler stop before the hidden state goes out, so that no newer position
// follows it and shows the pointer again.
void SessionPointer::stop(bool sendHiddenState) {
    refreshDriver_->stop();
    services_.cursorMotionSampler->stop();
    trackedDisplayID_.reset();
    removeInputMonitor();

    const SessionState& state = hooks_.sessionState();
    if (sendHiddenState && (state.is(SessionState::Kind::connected) || state.is(SessionState::Kind::running))) {
        CursorStatePayload hidden;
        hidden.timestampNanoseconds = now();
        hidden.isVisible = false;
        hidden.ownershipIntent = CursorOwnershipIntent::hidden;
        // Goes both ways, since a datagram can be lost or have no target. This has to come before
        // disconnect().
        services_.cursorDatagramTransportService->sendCursorState(hidden);
        services_.transportService->sendCursorState(hidden);
    }
    services_.cursorDatagramTransportService->disconnect();
    // trackedDisplayID_ is already empty here, so resetRates() publishes the driver mode as
    // "inactive".
    resetTrackingState();
    health_->updatePeriodicTimer();
}

void SessionPointer::followOverlayChoice(std::uint32_t displayID) {
    if (useSideOverlay_) {
        start(displayID);
    } else {
        stop(true);
    }
    health_->updatePeriodicTimer();
}

// The tick and picture totals return to 0 together with the rate windows, so that no rate is
// computed across the jump backwards.
void SessionPointer::resetTrackingState() {
    refreshTickCountTotal_ = 0;
    if (appearance_) {
        appearance_->resetCaches();
        appearance_->resetPicturesSentCount();
    }
    resetRates();
    health_->clearPending();
}

void SessionPointer::installInputMonitor(std::uint32_t displayID) {
    std::weak_ptr<SessionPointer*> weak = self_;
    // The handler runs on another queue and must not touch this object there, so it carries the
    // queue's address and the weak handle. The handle is locked only on the main queue, where this
    // object is used.
    MainQueue* mainQueue = &mainQueue_;
    // Input events arrive on the pointer platform's queue.
    services_.cursorPointerPlatform->startInputMonitor([weak, mainQueue, displayID] {
        if (weak.expired()) return;
        mainQueue->async([weak, displayID] {
            if (auto self = weak.lock()) (*self)->wake(displayID);
        });
    });
    inputMonitorInstalled_ = true;
}

void SessionPointer::removeInputMonitor() {
    if (!inputMonitorInstalled_) return;
    services_.cursorPointerPlatform->stopInputMonitor();
    inputMonitorInstalled_ = false;
}

// An empty trackedDisplayID_ differs from every number, so a wake-up after stop() ends here too.
// One left from an earlier period on the same display passes, and costs one extra poll.
void SessionPointer::wake(std::uint32_t displayID) {
    // A wake-up from a monitor of an earlier tracking period.
    if (trackedDisplayID_ != displayID) return;
    services_.cursorMotionSampler->requestPoll();
    pollAppearance(displayID);
}

void SessionPointer::handleRefresh() {
    if (!trackedDisplayID_) return;
    ++refreshTickCountTotal_;
    wake(*trackedDisplayID_);
}

void SessionPointer::pollAppearance(std::uint32_t displayID) {
    // The virtual display can have been replaced since the wake-up was made, so its present ID is
    // compared as well.
    if (!appearance_ || !overlayActive() || services_.virtualDisplayService->displayID() != displayID) return;
    // Pictures go out only while the pointer is on the display and the receiver draws it.
    auto snapshot = services_.cursorMotionSampler->latestStateSnapshot();
    if (!snapshot || !snapshot->isVisible || snapshot->ownershipIntent != CursorOwnershipIntent::remote) return;
    const std::uint32_t buttons = services_.cursorPointerPlatform->readPointer().buttons;
    auto picture = appearance_->takePictureToSend(now(), buttons);
    if (!picture) return;
    // The picture travels inside a complete cursor state copied from the latest snapshot, so it
    // arrives with the position it belongs to.
    CursorStatePayload state = *snapshot;
    state.isVisible = true;
    state.appearance = std::move(*picture);
    services_.transportService->sendCursorState(state);
}

void SessionPointer::forgetSentPicture() {
    if (appearance_) appearance_->forgetSentPicture();
}

void SessionPointer::updateDisplayScale() {
    const double scale = hooks_.displayScale();
    services_.cursorMotionSampler->setDisplayScale(scale);
    if (appearance_) appearance_->setScale(scale);
}

void SessionPointer::refreshTelemetry() {
    const auto snapshot = services_.cursorMotionSampler->debugSnapshot();
    updateRates(snapshot);
    health_->evaluate(snapshot.lastExecutedPollTimestampNanoseconds);
}

void SessionPointer::updateRates(const SenderCursorMotionSampler::DebugSnapshot& snapshot) {
    // When the window yields no new figure, the rate published before stays as it is.
    auto update = [this](Rate rate, std::uint64_t total) {
        const auto index = static_cast<std::size_t>(rate);
        if (auto perSecond = rateWindows_[index].update(total, now()))
            publish(rates_[index], perSecond, hooks_.changed);
    };
    update(Rate::displayLinkCallbacks, refreshDriver_->rawCallbackCount());
    update(Rate::refreshSourceCallbacks, refreshDriver_->rawSourceCallbackCount());
    publishIfChanged(driverMode_, std::string(toString(refreshDriver_->driverMode())), hooks_.changed);
    update(Rate::refreshTicks, refreshTickCountTotal_);
    update(Rate::pollRequests, snapshot.requestedPolls);
    update(Rate::pollExecutions, snapshot.executedPolls);
    update(Rate::pollCoalesced, snapshot.coalescedPolls);
    update(Rate::packetsSuppressed, snapshot.suppressedPackets);
    // Pictures bypass the sampler and are missing from its count, so they are added: 58 sampler
    // packets and 2 pictures make 60.
    update(Rate::packetsSent, snapshot.sentPackets + picturesSentCount());
}

void SessionPointer::resetRates() {
    for (auto& rate : rates_)
        publish(rate, std::optional<double>(), hooks_.changed);
    for (auto& window : rateWindows_)
        window.reset();
    // During tracking this shows the driver's real mode, so resetting the rates alone does not
    // make the pointer look inactive.
    publish(driverMode_,
            trackedDisplayID_ ? std::string(toString(refreshDriver_->driverMode())) : std::string("inactive"),
            hooks_.changed);
}

// Concerns the health timer only; tracking goes on until stop().
void SessionPointer::cancelRefreshTimer() { health_->cancelPeriodicTimer(); }

void SessionPointer::resetForSessionStop() { health_->resetForSessionStop(); }

} // namespace pravex
