// How the coordinator is put together: its parts, what each may ask of the
// session, and the services' callbacks, which hop to the main queue.

#include <stdexcept>
#include <utility>

#include "session/sender_session_coordinator.hpp"

namespace pravex {

namespace {

// A coordinator without one of its services is a programming error, found
// at construction rather than at the first call into the missing one.
void requireEveryService(const SenderSessionServices& s) {
    const std::pair<bool, const char*> required[] = {
        {s.captureService != nullptr, "captureService"},
        {s.encoderService != nullptr, "encoderService"},
        {s.transportService != nullptr, "transportService"},
        {s.cursorDatagramTransportService != nullptr, "cursorDatagramTransportService"},
        {s.virtualDisplayService != nullptr, "virtualDisplayService"},
        {s.cursorPointerPlatform != nullptr, "cursorPointerPlatform"},
        {s.cursorMotionSampler != nullptr, "cursorMotionSampler"},
        {s.cursorRefreshPlatform != nullptr, "cursorRefreshPlatform"},
        {s.wiredPathStatusMonitor != nullptr, "wiredPathStatusMonitor"},
        {static_cast<bool>(s.localHostName), "localHostName"},
        {static_cast<bool>(s.localIPv4Descriptions), "localIPv4Descriptions"},
        {static_cast<bool>(s.chipBrandString), "chipBrandString"},
    };
    // The first gap in the order of the list is the one reported. Callables are tested for holding
    // a target, pointers for not being null.
    for (const auto& [present, name] : required) {
        if (!present) throw std::invalid_argument(std::string("SenderSessionCoordinator needs ") + name);
    }
}

} // namespace

// Construction takes two steps because weak_from_this yields a usable pointer only once a
// shared_ptr owns the object. Callbacks installed from the constructor would hold an empty pointer
// and do nothing.
std::shared_ptr<SenderSessionCoordinator> SenderSessionCoordinator::create(MainQueue& mainQueue,
                                                                           SenderSessionServices services) {
    auto coordinator = std::make_shared<SenderSessionCoordinator>(Key{}, mainQueue, std::move(services));
    coordinator->installCallbacks();
    coordinator->heartbeat_->startTelemetryTick();
    // Started after installCallbacks, so that its first update already finds a handler.
    coordinator->services_.wiredPathStatusMonitor->start();
    return coordinator;
}

SenderSessionCoordinator::SenderSessionCoordinator(Key, MainQueue& mainQueue, SenderSessionServices services)
    : mainQueue_(mainQueue), services_(std::move(services)) {
    // Must come before makeParts, which dereferences the transport and encoder services, and
    // before the call to localIPv4Descriptions below.
    requireEveryService(services_);
    makeParts();
    localInterfaceDescriptions_ = services_.localIPv4Descriptions();
    resolvedStreamingPipelineMode_ = resolve(NetworkProtocol::StreamingPipelinePreference::automatic);
}

SenderSessionCoordinator::~SenderSessionCoordinator() = default;

// Creates the parts and gives each one hooks through which it reads or steers the session, so the
// parts need not know each other. The hooks hold a plain this, which is enough because the
// coordinator owns the parts. Some hooks use parts created further down, such as the heartbeat's
// use of display_, so no part may call such a hook from its constructor.
void SenderSessionCoordinator::makeParts() {
    auto changed = [this] { notify(); };
    // Returns a reference, so a part sees the state at the time it asks and not the one at
    // construction.
    auto sessionState = [this]() -> const SessionState& { return state_; };

    // An unanswered hello takes the same road as any other lost connection, through
    // scheduleReconnect.
    connection_ = std::make_unique<SessionConnection>(
        mainQueue_, *services_.transportService, sessions_,
        SessionConnection::Hooks{
            .sessionState = sessionState,
            .videoTransportMode = [this] { return requestedVideoTransportMode_; },
            .helloUnanswered = [this](const std::string& reason) { scheduleReconnect(reason); },
            .changed = changed,
        });

    heartbeat_ = std::make_unique<SessionHeartbeat>(
        mainQueue_, SessionHeartbeat::Hooks{
                        .maySendHeartbeat = [this] { return !state_.is(SessionState::Kind::connecting); },
                        .sendHeartbeat = [this] { services_.transportService->sendHeartbeat(); },
                        // A session waiting for its display keeps its connection, and watches it.
                        .watchesReceiver =
                            [this] {
                                // Waiting for the hello's answer is not by itself a reason to
                                // watch. That case reaches the session through the helloUnanswered
                                // hook above.
                                return connection_->maintains() &&
                                       (state_.is(SessionState::Kind::connected) ||
                                        state_.is(SessionState::Kind::running) || display_->waitingForDisplay());
                            },
                        .receiverSilent = [this](const std::string& reason) { scheduleReconnect(reason); },
                        .telemetryTick =
                            [this] {
                                refreshTransportTelemetry();
                                refreshCursorTelemetry();
                            },
                        .changed = changed,
                    });

    // The display part drives much of the start. Once a display is ready the pointer follows the
    // overlay choice, and once capture starts the adaptation learns the picture size. The pointer
    // is part of the captured picture exactly when the side overlay is off.
    display_ = std::make_unique<SessionDisplayAndCapture>(
        mainQueue_, services_, sessions_,
        SessionDisplayAndCapture::Hooks{
            .sessionState = sessionState,
            .setSessionState = [this](SessionState state) { setState(std::move(state)); },
            .showError = [this](std::optional<std::string> error) { set(lastErrorMessage_, std::move(error)); },
            .maintainsConnection = [this] { return connection_->maintains(); },
            .requestedSize = [this] { return requestedDisplaySize(); },
            .fixedPreset = [this] { return displayResolutionPreference_ == DisplayResolutionPreference::fixedPreset; },
            .usesHiDPI = [this] { return effectiveDisplayUsesHiDPI(); },
            .preferredStartupMode =
                [this](const std::vector<VirtualDisplayMode>& modes) { return preferredStartupMode(modes); },
            .pipelineMode = [this] { return resolvedStreamingPipelineMode_; },
            .capturesPointer = [this] { return !pointer_->usesSideOverlay(); },
            .displayReady = [this](std::uint32_t displayID) { pointer_->followOverlayChoice(displayID); },
            .activeModeChanged = [this] { pointer_->updateDisplayScale(); },
            .displayLost = [this](const std::string& reason) { scheduleReconnect(reason); },
            .captureStarted =
                [this](std::int64_t width, std::int64_t height) {
                    // Takes its time from adaptationNow, as the telemetry tick does, so the
                    // adaptation compares times from one clock.
                    adaptation_->captureStarted(width, height, adaptationNow());
                },
            .captureScale = [this] { return adaptation_->scale(); },
            .changed = changed,
        });

    // Without an active display mode the pointer works with a scale of 1.0.
    pointer_ = std::make_unique<SessionPointer>(
        mainQueue_, services_,
        SessionPointer::Hooks{
            .sessionState = sessionState,
            .displayScale = [this] { return display_->activeMode() ? display_->activeMode()->scale : 1.0; },
            .datagramTarget = [this] { return connection_->currentTarget(); },
            .changed = changed,
        });

    // Holds a reference to the encoder service, which services_ keeps alive.
    keyFrames_ = std::make_unique<KeyFrameRecovery>(mainQueue_, *services_.encoderService);

    // The two hooks act in different places. A new scale restarts capture, and a new bitrate
    // becomes the target of the budget that decides whether a captured frame may be taken. The
    // scale passed to applyScale is ignored, because the display part reads it back through its
    // captureScale hook.
    adaptation_ = std::make_unique<SessionStreamAdaptation>(
        services_, SessionDisplayAndCapture::kCaptureFramesPerSecond,
        SessionStreamAdaptation::Hooks{
            .applyScale = [this](double) { display_->restartCaptureAtScale(); },
            .applyBitrate = [this](std::int64_t bitsPerSecond) { frameRateBudget_.setTarget(bitsPerSecond); },
            .changed = changed,
        });
}

// Uses the main queue's clock and not the standard library's, so these times agree with the other
// uptime readings in this class.
AdaptationClock::time_point SenderSessionCoordinator::adaptationNow() const {
    return AdaptationClock::time_point(std::chrono::nanoseconds(mainQueue_.clock().uptimeNanoseconds()));
}

// Queues work for the main queue while holding the coordinator only weakly. Work whose coordinator
// is gone when its turn comes is dropped without notice, so nothing that must happen may rely on
// it.
void SenderSessionCoordinator::onMain(std::function<void(SenderSessionCoordinator&)> work) {
    std::weak_ptr<SenderSessionCoordinator> weak = weak_from_this();
    mainQueue_.async([weak, work = std::move(work)] {
        // The locked pointer keeps the coordinator alive until the work returns, even if the work
        // releases the last other owner.
        if (auto self = weak.lock()) work(*self);
    });
}

// Connects the services to the session. Frames and write times are handled on the thread that
// reports them, while state changes, errors and messages go through onMain, so that state_ and the
// parts are touched from one queue.
void SenderSessionCoordinator::installCallbacks() {
    std::weak_ptr<SenderSessionCoordinator> weak = weak_from_this();

    // The frame path stays on the producing threads.
    services_.captureService->onCapturedFrame = [weak](const CapturedFrame& frame) {
        auto self = weak.lock();
        // A coordinator that is gone answers false, just as a refused frame does.
        return self && self->handleCapturedFrame(frame);
    };
    services_.encoderService->onEncodedFrame = [weak](const EncodedFrame& frame) {
        if (auto self = weak.lock()) self->handleEncodedFrame(frame);
    };

    // The other callbacks hop to the main queue; each holds the coordinator
    // weakly so that a late callback after destruction does nothing.
    auto toMain = [weak](std::function<void(SenderSessionCoordinator&)> work) {
        // The strong pointer lives only for this call. onMain takes a weak one of its own, so
        // queued work does not prolong the coordinator's life.
        if (auto self = weak.lock()) self->onMain(std::move(work));
    };
    // The message is set before captureFailed runs, so that a message the display part sets
    // through its showError hook is the one that stays.
    services_.captureService->onError = [toMain](const Error& error) {
        toMain([error](SenderSessionCoordinator& self) {
            self.set(self.lastErrorMessage_, {error.description()});
            self.display_->captureFailed(error);
        });
    };
    // An encoder error is only shown. It neither changes the session state nor starts a reconnect.
    services_.encoderService->onError = [toMain](const Error& error) {
        toMain([error](SenderSessionCoordinator& self) { self.set(self.lastErrorMessage_, {error.description()}); });
    };
    services_.wiredPathStatusMonitor->onUpdate = [toMain](bool wired) {
        toMain(
            [wired](SenderSessionCoordinator& self) { self.set(self.wiredPathStatus_, std::optional<bool>(wired)); });
    };

    auto& transport = *services_.transportService;
    // Recorded on the reporting thread. The same statistics also receive the stages of each
    // encoded frame from the encoder's thread.
    transport.onVideoFrameWritten = [weak](std::uint64_t nanoseconds) {
        if (auto self = weak.lock()) self->frameStageStatistics_.record(FrameStage::sendQueueWait, nanoseconds);
    };
    // What a connection says after it was replaced is about the past.
    transport.onStateChange = [toMain](bool ready, std::uint64_t connection) {
        // The connection number is compared when the work runs, not when it is queued. A
        // connection replaced in between is therefore recognised as old.
        toMain([ready, connection](SenderSessionCoordinator& self) {
            if (self.connection_->isCurrent(connection)) self.handleTransportStateChange(ready);
        });
    };
    transport.onEnvelope = [toMain](const NetworkEnvelope& envelope, std::uint64_t connection) {
        // The envelope is copied into the work, because the caller's reference need not last until
        // the main queue gets to it.
        toMain([envelope, connection](SenderSessionCoordinator& self) {
            if (self.connection_->isCurrent(connection)) self.handle(envelope);
        });
    };
    transport.onError = [toMain](const Error& error, std::uint64_t connection) {
        toMain([error, connection](SenderSessionCoordinator& self) {
            if (self.connection_->isCurrent(connection)) self.handleTransportError(error);
        });
    };
    // Carries no connection number. handleDroppedFrameCount compares the total with the last one
    // stored.
    transport.onDroppedFrameCountChange = [toMain](std::uint64_t total) {
        toMain([total](SenderSessionCoordinator& self) { self.handleDroppedFrameCount(total); });
    };
    // The receiver did not get the pointer's picture: the next check sends it again.
    transport.onCursorPictureDropped = [toMain] {
        toMain([](SenderSessionCoordinator& self) { self.pointer_->forgetSentPicture(); });
    };

    services_.virtualDisplayService->setTerminationHandler([toMain](std::uint32_t displayID, std::string reason) {
        // The reason is moved from one closure to the next, while the display id goes along so the
        // display part knows which display ended.
        toMain([displayID, reason = std::move(reason)](SenderSessionCoordinator& self) {
            self.display_->handleTermination(displayID, reason);
        });
    });

    // The pointer's datagram link reports nothing to the user.
    services_.cursorDatagramTransportService->onError = [](const Error&) {};
}

} // namespace pravex
