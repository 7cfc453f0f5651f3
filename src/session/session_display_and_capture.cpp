/*
 * Leads a session to a captured virtual display in steps chained on the main queue:
 * createDisplay(), readModes(), startSessionCapture() and startCapture(). Mode and pointer changes
 * stop capture, wait, and rejoin that path at startCapture(). The capture size comes from the
 * active mode when one is known, and otherwise from the size or mode that was asked for.
 * captureSize_ keeps the last full size, so that a change of scale can restart capture without
 * going through the modes again.
 */
#include "session/session_display_and_capture.hpp"

#include "base/log.hpp"
#include "media/capture_service.hpp"
#include "session/published_field.hpp"

namespace pravex {

SessionDisplayAndCapture::SessionDisplayAndCapture(MainQueue& mainQueue, const SenderSessionServices& services,
                                                   const SessionSequence& sessions, Hooks hooks)
    : mainQueue_(mainQueue), services_(services), sessions_(sessions), hooks_(std::move(hooks)) {}

void SessionDisplayAndCapture::createDisplay() {
    // Size and preset are read once and carried by value through the delayed steps, so one start
    // keeps the same requested size even if the choice changes meanwhile.
    const auto [width, height] = hooks_.requestedSize();
    const bool fixed = hooks_.fixedPreset();
    auto& displays = *services_.virtualDisplayService;
    const std::uint32_t displayID = displays.createDisplay(width, height, kDisplayRefreshRate, hooks_.usesHiDPI());
    log::linef("[Sender] Virtual display created with ID: {}", displayID);
    sessionDisplayID_ = displayID;

    if (displayID == 0) {
        // Nothing could be shown: say why, keep the connection, and try
        // again until a display can be made or the user stops.
        std::string reason = displays.creationFailureReason();
        if (reason.empty()) reason = "the virtual display could not be created";
        reason = "No virtual display: " + reason;
        // The flag is still false on the first failure only, so a run of failed retries logs this
        // line once.
        if (!waitingForDisplay_) log::linef("[Sender] {}; trying again every 2 s", reason);
        waitingForDisplay_ = true;
        hooks_.showError(reason);
        hooks_.setSessionState(SessionState::failed(reason));
        services_.captureService->setTargetDisplayID(0);
        mainQueue_.asyncAfter(kDisplayRetryDelay, [this, session = sessions_.current()] {
            // The state was set to failed above, so running() cannot be the test here as it is in
            // the other delayed steps; the waiting flag and the maintained connection decide
            // instead.
            if (!session.isCurrent() || !waitingForDisplay_ || !hooks_.maintainsConnection()) return;
            createDisplay();
        });
        return;
    }
    // A retry succeeded. The state must return to running before the steps scheduled below fire,
    // because they do nothing in any other state.
    if (waitingForDisplay_) {
        waitingForDisplay_ = false;
        hooks_.showError(std::nullopt);
        hooks_.setSessionState(SessionState::running());
    }

    services_.captureService->setTargetDisplayID(displayID);
    hooks_.displayReady(displayID);

    const SessionIdentity session = sessions_.current();
    mainQueue_.asyncAfter(kModeReadDelay, [this, session, displayID, width, height, fixed] {
        if (!session.isCurrent() || !running()) return;
        readModes(session, displayID, width, height, fixed);
    });
}

void SessionDisplayAndCapture::readModes(SessionIdentity session, std::uint32_t displayID, std::int64_t width,
                                         std::int64_t height, bool fixed) {
    auto& displays = *services_.virtualDisplayService;
    publish(availableModes_, displays.availableModes(), hooks_.changed);
    log::linef("[Sender] Virtual display exposed {} modes", availableModes_.size());
    if (auto mode = hooks_.preferredStartupMode(availableModes_)) {
        log::linef("[Sender] Auto-applying {} mode: {}", fixed ? "fixed startup" : "receiver-matched", mode->label());
        displays.apply(*mode);
    } else {
        log::line("[Sender] No preferred startup mode found; the display keeps the mode it was created with");
    }
    // Counted from the moment the mode was applied, so capture starts about 250 + 350 = 600 ms
    // after the display was made.
    mainQueue_.asyncAfter(kCaptureStartDelay, [this, session, displayID, width, height] {
        if (!session.isCurrent() || !running()) return;
        startSessionCapture(displayID, width, height);
    });
}

void SessionDisplayAndCapture::startSessionCapture(std::uint32_t displayID, std::int64_t width, std::int64_t height) {
    // Read back from the service instead of assuming that the preferred mode took effect; capture
    // follows what the display reports.
    publish(activeMode_, services_.virtualDisplayService->activeMode(), hooks_.changed);
    hooks_.activeModeChanged();
    std::int64_t captureWidth = width, captureHeight = height;
    // If 2560×1440 was requested but the active mode is 1920×1080, the log names both and capture
    // runs at 1920×1080. Without an active mode the requested size stands.
    if (activeMode_) {
        std::string line = "[Sender] Active display mode: " + activeMode_->shortDescription();
        if (activeMode_->pixelWidth != width || activeMode_->pixelHeight != height) {
            line += fmt::format(" (requested {}\u00d7{})", width, height);
        }
        log::line(line);
        captureWidth = activeMode_->pixelWidth;
        captureHeight = activeMode_->pixelHeight;
    }
    log::linef("[Sender] Starting capture on display {}", displayID);
    // A new receiver can decode nothing before a key frame, and the encoder
    // may carry on from an earlier session: every session starts with one,
    // also on a screen that does not change.
    services_.encoderService->scheduleKeyFrame();
    // Cleared before capture starts, so that a problem reported by this start is not erased.
    publish(captureProblem_, std::optional<std::string>(), hooks_.changed);
    startCapture(captureWidth, captureHeight);
}

void SessionDisplayAndCapture::startCapture(std::int64_t width, std::int64_t height) {
    // The hook hears only of a full size that differs from the last one, so a restart at another
    // scale does not call it. It runs before captureScale() is read below, so the scale is asked
    // for after the new size is known.
    if (captureSize_ != std::pair{width, height}) {
        captureSize_ = std::pair{width, height};
        hooks_.captureStarted(width, height);
    }
    services_.captureService->setOutputScale(hooks_.captureScale());
    services_.captureService->startCapture(width, height, kCaptureFramesPerSecond, hooks_.pipelineMode(),
                                           hooks_.capturesPointer());
}

void SessionDisplayAndCapture::restartCaptureAtScale() {
    // A session can be running without a size, as during the delays before its first capture;
    // there is nothing to restart then.
    if (!running() || !captureSize_) return;
    log::linef("[Sender] Restarting capture at {:.2f} of its size", hooks_.captureScale());
    services_.encoderService->expectNewFrameSize();
    // The stored size is the unscaled one, so scales do not compound: 0.5 followed by 0.75 both
    // apply to the same 1920×1080.
    const auto [width, height] = *captureSize_;
    startCapture(width, height);
}

void SessionDisplayAndCapture::handleTermination(std::uint32_t displayID, const std::string& reason) {
    // Zero is refused first because it would equal sessionDisplayID_ when there is no display.
    // Reports about an earlier display fail the comparison.
    if (displayID == 0 || displayID != sessionDisplayID_ || !running()) return;
    // Forgotten before the hook runs, so a second report about the same display stops at the check
    // above.
    sessionDisplayID_ = 0;
    log::linef("[Sender] Virtual display {} went away ({}); reconnecting", displayID, reason);
    // Start over: the receiver sees the connection close and a new hello,
    // and the new session makes a new display when it can.
    hooks_.displayLost("The virtual display went away: " + reason);
}

void SessionDisplayAndCapture::applyPreferredModeIfRunning() {
    auto& displays = *services_.virtualDisplayService;
    if (!running() || displays.displayID() == 0) return;
    // The list is still empty until readModes() has run, so an early call asks the service itself.
    auto modes = availableModes_.empty() ? displays.availableModes() : availableModes_;
    publish(availableModes_, modes, hooks_.changed);
    auto mode = hooks_.preferredStartupMode(modes);
    // Without an active mode, a preferred mode counts as different and is applied; without a
    // preferred mode nothing changes.
    if (mode && mode != activeMode_) changeMode(*mode);
}

void SessionDisplayAndCapture::changeMode(const VirtualDisplayMode& mode) {
    if (!running() || services_.virtualDisplayService->displayID() == 0) return;
    log::line("[Sender] User changing display mode to: " + mode.label());
    // Capture stops before the mode changes and starts again only after the settle delay, so it is
    // not left running across the switch.
    services_.captureService->stopCapture();
    services_.virtualDisplayService->apply(mode);
    mainQueue_.asyncAfter(kModeSettleDelay, [this, session = sessions_.current(), mode] {
        if (!session.isCurrent() || !running()) return;
        publish(activeMode_, services_.virtualDisplayService->activeMode(), hooks_.changed);
        hooks_.activeModeChanged();
        // When the service reports no active mode, the size of the mode asked for is used.
        const VirtualDisplayMode effective = activeMode_.value_or(mode);
        log::line("[Sender] Mode change settled: " + effective.shortDescription());
        startCapture(effective.pixelWidth, effective.pixelHeight);
    });
}

void SessionDisplayAndCapture::restartCaptureForCursorMode() {
    services_.captureService->stopCapture();
    auto [width, height] = hooks_.requestedSize();
    // The size is settled now, before the delay: the last published mode first, then the service's
    // own report, then the requested size.
    if (activeMode_) {
        width = activeMode_->pixelWidth;
        height = activeMode_->pixelHeight;
    } else if (auto active = services_.virtualDisplayService->activeMode()) {
        width = active->pixelWidth;
        height = active->pixelHeight;
    }
    log::line(std::string("[Sender] Restarting capture for cursor mode change: ") +
              (hooks_.capturesPointer() ? "native-captured" : "side-overlay"));
    // Only for this session: one that ended meanwhile has no capture to restart.
    mainQueue_.asyncAfter(kCursorModeCaptureRestartDelay, [this, session = sessions_.current(), width, height] {
        if (!session.isCurrent() || !running()) return;
        // The pointer choice is read inside startCapture(), so a further change during the delay
        // is respected.
        startCapture(width, height);
    });
}

void SessionDisplayAndCapture::captureFailed(const Error& error) {
    // Capture could not start and sends grey test frames: say so beside
    // the figures for as long as that lasts.
    if (error.domain() == CaptureServiceError::kDomain &&
        error.code() == static_cast<std::int64_t>(CaptureServiceErrorCode::screenCapturePermissionDenied)) {
        publish(captureProblem_, std::optional<std::string>(error.description()), hooks_.changed);
    }
}

void SessionDisplayAndCapture::stopCapture() { services_.captureService->stopCapture(); }

void SessionDisplayAndCapture::tearDown() {
    // With the size forgotten, the next capture calls captureStarted even at the same size, and
    // restartCaptureAtScale() does nothing until then.
    captureSize_.reset();
    // Capture stops before the display it reads from is destroyed.
    services_.captureService->stopCapture();
    services_.virtualDisplayService->destroyDisplay();
}

void SessionDisplayAndCapture::forgetModes() {
    // Emptying the list also makes applyPreferredModeIfRunning() read the modes afresh.
    publish(availableModes_, std::vector<VirtualDisplayMode>(), hooks_.changed);
    publish(activeMode_, std::optional<VirtualDisplayMode>(), hooks_.changed);
}

} // namespace pravex
