// Session lifecycle: connection and reconnection, the handshake, start and
// stop of a session, heartbeat timing and recovery key frames.

#include "session/sender_session_coordinator.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include "base/log.hpp"
#include "media/capture_service.hpp"

using namespace std::chrono_literals;

namespace pravex {

using NetworkProtocol::MessageType;
using NetworkProtocol::VideoTransportMode;

namespace {

constexpr auto kHeartbeatInterval = 1s;
constexpr std::uint64_t kHeartbeatTimeout = 5'000'000'000;
// A receiver that takes the connection but never answers the hello gets as
// long as a silent receiver during a session.
constexpr auto kHelloTimeout = 5s;
constexpr std::string_view kHelloTimeoutReason = "receiver did not answer the hello";
constexpr auto kReconnectDelay = 2s;
// How often a session without a display tries again to make one.
constexpr auto kDisplayRetryDelay = 2s;
constexpr auto kModeReadDelay = 250ms;
constexpr auto kCaptureStartDelay = 350ms;
constexpr std::int64_t kKeyFrameIntervalFrames = 60;
constexpr double kDisplayRefreshRate = 60.0;
constexpr std::int64_t kCaptureFramesPerSecond = 60;
constexpr std::int64_t kCursorFramesPerSecond = 60;
constexpr auto kCursorModeCaptureRestartDelay = 150ms;

std::string trimmed(const std::string& text) {
    auto isBlank = [](unsigned char c) { return std::isspace(c) != 0; };
    auto first = std::find_if_not(text.begin(), text.end(), isBlank);
    auto last = std::find_if_not(text.rbegin(), text.rend(), isBlank).base();
    return first < last ? std::string(first, last) : std::string();
}

std::string upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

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
    for (const auto& [present, name] : required) {
        if (!present) throw std::invalid_argument(std::string("SenderSessionCoordinator needs ") + name);
    }
}

} // namespace

std::string_view toString(SessionState::Kind kind) {
    switch (kind) {
    case SessionState::Kind::idle:
        return "idle";
    case SessionState::Kind::connecting:
        return "connecting";
    case SessionState::Kind::waitingForAck:
        return "waitingForAck";
    case SessionState::Kind::connected:
        return "connected";
    case SessionState::Kind::running:
        return "running";
    case SessionState::Kind::failed:
        return "failed";
    }
    return {};
}

std::shared_ptr<SenderSessionCoordinator> SenderSessionCoordinator::create(MainQueue& mainQueue,
                                                                           SenderSessionServices services) {
    auto coordinator = std::make_shared<SenderSessionCoordinator>(Key{}, mainQueue, std::move(services));
    coordinator->installCallbacks();
    coordinator->startTransportTelemetryTimer();
    coordinator->services_.wiredPathStatusMonitor->start();
    return coordinator;
}

SenderSessionCoordinator::SenderSessionCoordinator(Key, MainQueue& mainQueue, SenderSessionServices services)
    : mainQueue_(mainQueue), services_(std::move(services)) {
    requireEveryService(services_);
    cursorRefreshDriver_ = SenderCursorRefreshDriver::create(mainQueue_, services_.cursorRefreshPlatform);
    if (services_.cursorImagePlatform) {
        cursorAppearance_ = std::make_unique<CursorAppearanceTracker>(*services_.cursorImagePlatform);
        cursorAppearance_->setMirroring(useDynamicCursorAppearanceMirroring_);
    }
    CursorPipelineHealth::Hooks hooks;
    hooks.overlayActive = [this] { return state_.is(SessionState::Kind::running) && useReceiverSideCursorOverlay_; };
    hooks.displayID = [this] { return services_.virtualDisplayService->displayID(); };
    hooks.restartTracking = [this](std::uint32_t displayID) { startCursorTracking(displayID); };
    cursorPipelineHealth_ = std::make_unique<CursorPipelineHealth>(mainQueue_, std::move(hooks));
    localInterfaceDescriptions_ = services_.localIPv4Descriptions();
    resolvedStreamingPipelineMode_ = resolve(NetworkProtocol::StreamingPipelinePreference::automatic);
}

SenderSessionCoordinator::~SenderSessionCoordinator() {
    for (auto* timer : {&heartbeatTimer_, &heartbeatTimeoutTimer_, &transportTelemetryTimer_}) {
        if (*timer) (*timer)->invalidate();
    }
    if (cursorEventMonitorInstalled_) services_.cursorPointerPlatform->stopInputMonitor();
}

void SenderSessionCoordinator::onMain(std::function<void(SenderSessionCoordinator&)> work) {
    std::weak_ptr<SenderSessionCoordinator> weak = weak_from_this();
    mainQueue_.async([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

void SenderSessionCoordinator::installCallbacks() {
    std::weak_ptr<SenderSessionCoordinator> weak = weak_from_this();

    // The frame path stays on the producing threads.
    services_.captureService->onCapturedFrame = [weak](const CapturedFrame& frame) {
        auto self = weak.lock();
        return self && self->handleCapturedFrame(frame);
    };
    services_.encoderService->onEncodedFrame = [weak](const EncodedFrame& frame) {
        if (auto self = weak.lock()) self->handleEncodedFrame(frame);
    };

    // The other callbacks hop to the main queue; each holds the coordinator
    // weakly so that a late callback after destruction does nothing.
    auto toMain = [weak](std::function<void(SenderSessionCoordinator&)> work) {
        if (auto self = weak.lock()) self->onMain(std::move(work));
    };
    auto showError = [toMain](const Error& error) {
        toMain([error](SenderSessionCoordinator& self) { self.set(self.lastErrorMessage_, {error.description()}); });
    };
    services_.captureService->onError = [toMain](const Error& error) {
        toMain([error](SenderSessionCoordinator& self) {
            self.set(self.lastErrorMessage_, {error.description()});
            // Capture could not start and sends grey test frames: say so
            // beside the figures for as long as that lasts.
            if (error.domain() == CaptureServiceError::kDomain &&
                error.code() == static_cast<std::int64_t>(CaptureServiceErrorCode::screenCapturePermissionDenied)) {
                self.set(self.captureProblem_, {error.description()});
            }
        });
    };
    services_.wiredPathStatusMonitor->onUpdate = [toMain](bool wired) {
        toMain(
            [wired](SenderSessionCoordinator& self) { self.set(self.wiredPathStatus_, std::optional<bool>(wired)); });
    };
    services_.encoderService->onError = showError;

    auto& transport = *services_.transportService;
    transport.onVideoFrameWritten = [weak](std::uint64_t nanoseconds) {
        if (auto self = weak.lock()) self->frameStageStatistics_.record(FrameStage::sendQueueWait, nanoseconds);
    };
    // What a connection says after it was replaced is about the past.
    transport.onStateChange = [toMain](bool ready, std::uint64_t connection) {
        toMain([ready, connection](SenderSessionCoordinator& self) {
            if (self.isCurrentConnection(connection)) self.handleTransportStateChange(ready);
        });
    };
    transport.onEnvelope = [toMain](const NetworkEnvelope& envelope, std::uint64_t connection) {
        toMain([envelope, connection](SenderSessionCoordinator& self) {
            if (self.isCurrentConnection(connection)) self.handle(envelope);
        });
    };
    transport.onError = [toMain](const Error& error, std::uint64_t connection) {
        toMain([error, connection](SenderSessionCoordinator& self) {
            if (self.isCurrentConnection(connection)) self.handleTransportError(error);
        });
    };

    services_.virtualDisplayService->setTerminationHandler([toMain](std::uint32_t displayID, std::string reason) {
        toMain([displayID, reason = std::move(reason)](SenderSessionCoordinator& self) {
            self.handleDisplayTermination(displayID, reason);
        });
    });
    transport.onDroppedFrameCountChange = [toMain](std::uint64_t total) {
        toMain([total](SenderSessionCoordinator& self) { self.handleDroppedFrameCount(total); });
    };
    // The receiver did not get the pointer's picture: the next check sends it again.
    transport.onCursorPictureDropped = [toMain] {
        toMain([](SenderSessionCoordinator& self) {
            if (self.cursorAppearance_) self.cursorAppearance_->forgetSentPicture();
        });
    };

    // The pointer's datagram link reports nothing to the user.
    services_.cursorDatagramTransportService->onError = [](const Error&) {};

    // The driver calls both on the main queue already.
    cursorRefreshDriver_->onRefresh = [weak] {
        if (auto self = weak.lock()) self->handleCursorRefresh();
    };
    cursorRefreshDriver_->onDriverModeChange = [weak](SenderCursorRefreshDriver::DriverMode mode) {
        if (auto self = weak.lock()) self->set(self->cursorRefreshDriverMode_, std::string(toString(mode)));
    };
}

void SenderSessionCoordinator::setState(SessionState state) {
    state_ = std::move(state);
    frameDispatchGate_.setRunning(state_.is(SessionState::Kind::running));
    notify();
}

// ------------------------------------------------------------------ connect

void SenderSessionCoordinator::connect(const std::string& receiverHost,
                                       const std::vector<std::string>& alternateReceiverHosts, std::uint16_t port,
                                       VideoTransportMode /*videoTransportMode: always TCP*/, std::int64_t targetWidth,
                                       std::int64_t targetHeight) {
    desiredHosts_ = orderedUniqueHosts(receiverHost, alternateReceiverHosts);
    currentDesiredHostIndex_ = 0;
    desiredPort_ = port;
    shouldMaintainConnection_ = true;
    currentHostCompletedHandshake_ = false;

    set(receiverHost_, desiredHosts_.empty() ? receiverHost : desiredHosts_.front());
    set(targetWidth_, targetWidth);
    set(targetHeight_, targetHeight);
    set(requestedVideoTransportMode_, VideoTransportMode::tcp);
    set(negotiatedVideoTransportMode_, VideoTransportMode::tcp);

    services_.encoderService->setPreferredKeyFrameIntervalFrames(kKeyFrameIntervalFrames);

    set(sentFrameCount_, std::uint64_t{0});
    set(droppedOutboundFrameCount_, std::uint64_t{0});
    set(lastErrorMessage_, std::optional<std::string>());
    set(sentFramesPerSecond_, std::optional<double>());
    set(sentMegabitsPerSecond_, std::optional<double>());
    clearLatencyFields();
    lastRecoveryKeyFrameRequestAt_.reset();
    outboundWindowStartNanoseconds_.reset();
    outboundWindowFrameCount_ = 0;
    outboundWindowPayloadBytes_ = 0;
    resetCursorRateWindows();
    targetUsesHiDPI_ = true;

    refreshTransportTelemetry();
    set(localInterfaceDescriptions_, services_.localIPv4Descriptions());

    setState(SessionState::connecting());
    ++sessionGeneration_;
    waitingForDisplay_ = false;

    stopCursorTracking(false);
    services_.captureService->stopCapture();
    services_.cursorDatagramTransportService->disconnect();
    beginConnectionAttempt();
}

std::vector<std::string> SenderSessionCoordinator::orderedUniqueHosts(const std::string& primaryHost,
                                                                      const std::vector<std::string>& alternateHosts) {
    std::vector<std::string> out;
    auto consider = [&out](const std::string& host) {
        std::string t = trimmed(host);
        if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) return;
        out.push_back(std::move(t));
    };
    consider(primaryHost);
    for (const auto& host : alternateHosts)
        consider(host);
    return out;
}

void SenderSessionCoordinator::beginConnectionAttempt() {
    reconnectScheduled_ = false;
    if (currentDesiredHostIndex_ < 0 || currentDesiredHostIndex_ >= static_cast<std::int64_t>(desiredHosts_.size())) {
        return;
    }
    const std::string host = desiredHosts_[static_cast<std::size_t>(currentDesiredHostIndex_)];
    set(receiverHost_, host);
    set(configuredEndpointSummary_,
        fmt::format("{}:{} [{}]", host, desiredPort_, upper(NetworkProtocol::toString(requestedVideoTransportMode_))));
    transportConnection_ = services_.transportService->connect(host, desiredPort_);
}

// ------------------------------------------------------ transport callbacks

void SenderSessionCoordinator::handleTransportStateChange(bool ready) {
    if (ready) {
        ++connectionGeneration_;
        setState(SessionState::waitingForAck());
        services_.transportService->sendHello(services_.localHostName().value_or("Pravex"),
                                              requestedVideoTransportMode_, targetWidth_, targetHeight_);
        armHelloTimeout();
        return;
    }
    services_.captureService->stopCapture();
    if (state_.is(SessionState::Kind::idle) || state_.is(SessionState::Kind::connecting)) return;
    if (shouldMaintainConnection_) {
        scheduleReconnect("connection closed");
    } else {
        setState(SessionState::idle());
    }
}

void SenderSessionCoordinator::handleTransportError(const Error& error) {
    set(lastErrorMessage_, {error.description()});
    // The failure that already armed the pending reconnect, reporting its
    // error after the closed connection: one failure, one reconnect, and a
    // host that completed its handshake is still retried first.
    if (shouldMaintainConnection_ && reconnectScheduled_) return;
    if (shouldMaintainConnection_) {
        scheduleReconnect(error.description());
    } else {
        setState(SessionState::failed(error.description()));
    }
}

bool SenderSessionCoordinator::isCurrentConnection(std::uint64_t connection) const {
    return connection == transportConnection_;
}

void SenderSessionCoordinator::failWithProtocolError(MessageType type, const Error& error) {
    log::linef("[Sender] Receiver sent a {} message that could not be read: {}", NetworkProtocol::toString(type),
               error.description());
    set(lastErrorMessage_, {error.description()});
    if (type == MessageType::helloAck) {
        // A receiver that cannot answer the hello in our protocol will not
        // do better on a retry: the session ends as if it had refused.
        endRefusedSession(error.description());
    } else if (shouldMaintainConnection_) {
        // A session whose peer says things we cannot read cannot be trusted
        // to be in step with us any more: start over on a new connection.
        scheduleReconnect(error.description());
    }
}

void SenderSessionCoordinator::handle(const NetworkEnvelope& envelope) {
    const auto type = envelope.type;
    if (type != MessageType::helloAck && type != MessageType::heartbeat && type != MessageType::requestKeyFrame) {
        return;
    }
    // Only the hello of this connection is answered, and only once: an
    // acknowledgement queued before a stop, or repeated, starts nothing.
    if (type == MessageType::helloAck &&
        (!shouldMaintainConnection_ || !state_.is(SessionState::Kind::waitingForAck))) {
        return;
    }
    if (envelope.version != NetworkProtocol::kProtocolVersion) {
        failWithProtocolError(type, NetworkProtocol::unsupportedVersion(envelope.version));
        return;
    }
    const auto payload = envelope.payload.span();
    switch (type) {
    case MessageType::helloAck: {
        auto ack = decodeHelloAckPayload(payload);
        if (!ack) return failWithProtocolError(type, ack.error());
        handleHelloAck(*ack);
        break;
    }
    case MessageType::heartbeat: {
        auto heartbeat = decodeHeartbeatPayload(payload);
        if (!heartbeat) return failWithProtocolError(type, heartbeat.error());
        lastInboundHeartbeatAt_ = mainQueue_.clock().uptimeNanoseconds();
        updateLatencyMetrics(*heartbeat, mainQueue_.clock().uptimeNanoseconds());
        break;
    }
    case MessageType::requestKeyFrame: {
        auto request = decodeKeyFrameRequestPayload(payload);
        if (!request) return failWithProtocolError(type, request.error());
        requestRecoveryKeyFrameIfNeeded(0);
        break;
    }
    default:
        break;
    }
}

void SenderSessionCoordinator::handleHelloAck(const HelloAckPayload& ack) {
    if (!ack.accepted) {
        endRefusedSession(ack.reason.value_or("receiver rejected handshake"));
        return;
    }
    currentHostCompletedHandshake_ = true;
    applyReceiverDisplayMetrics(ack.displayMetrics);
    setState(SessionState::connected());
    lastInboundHeartbeatAt_ = mainQueue_.clock().uptimeNanoseconds();
    startHeartbeatTimers();
    applyNegotiatedVideoTransport(ack.negotiatedVideoTransport);
    startSession();
}

void SenderSessionCoordinator::endRefusedSession(const std::string& reason) {
    setState(SessionState::failed(reason));
    shouldMaintainConnection_ = false;
    waitingForDisplay_ = false;
    ++sessionGeneration_;
    cancelCursorPipelineRefreshTimer();
    services_.captureService->stopCapture();
    services_.transportService->disconnect();
}

// ---------------------------------------------------------- session start

void SenderSessionCoordinator::startSession() {
    if (!state_.is(SessionState::Kind::connected)) return;
    setState(SessionState::running());
    ++sessionGeneration_;
    set(availableDisplayModes_, {});
    set(activeDisplayMode_, std::optional<VirtualDisplayMode>());

    const auto [width, height] = requestedDisplaySize();
    log::linef("[Sender] Starting session: {}x{}", width, height);
    log::linef("[Sender] Streaming pipeline: preference={}, resolved={}, tier={}, chip=\"{}\"",
               NetworkProtocol::toString(streamingPipelinePreference_),
               NetworkProtocol::toString(resolvedStreamingPipelineMode_),
               NetworkProtocol::toString(detectedVideoHardwareTier()), services_.chipBrandString());
    log::linef("[Sender] Display resolution: preference={}, preset={}", toString(displayResolutionPreference_),
               preferredDisplayPreset_.id());
    log::linef("[Sender] Cursor mode: {}, shapes={}",
               useReceiverSideCursorOverlay_ ? "side-overlay" : "native-captured",
               useDynamicCursorAppearanceMirroring_ ? "mirrored" : "arrow-only");
    createSessionDisplay();
}

std::pair<std::int64_t, std::int64_t> SenderSessionCoordinator::requestedDisplaySize() const {
    if (displayResolutionPreference_ == DisplayResolutionPreference::fixedPreset) {
        return {preferredDisplayPreset_.pixelWidth, preferredDisplayPreset_.pixelHeight};
    }
    return {targetWidth_, targetHeight_};
}

SenderSessionCoordinator::SessionStep SenderSessionCoordinator::sessionStep() {
    return SessionStep(weak_from_this(), sessionGeneration_);
}

std::shared_ptr<SenderSessionCoordinator> SenderSessionCoordinator::SessionStep::lock() const {
    auto self = coordinator_.lock();
    return self && self->sessionGeneration_ == session_ ? self : nullptr;
}

void SenderSessionCoordinator::createSessionDisplay() {
    const auto [width, height] = requestedDisplaySize();
    const bool fixed = displayResolutionPreference_ == DisplayResolutionPreference::fixedPreset;
    const std::uint32_t displayID =
        services_.virtualDisplayService->createDisplay(width, height, kDisplayRefreshRate, effectiveDisplayUsesHiDPI());
    log::linef("[Sender] Virtual display created with ID: {}", displayID);
    sessionDisplayID_ = displayID;

    if (displayID == 0) {
        // Nothing could be shown: say why, keep the connection, and try
        // again until a display can be made or the user stops.
        std::string reason = services_.virtualDisplayService->creationFailureReason();
        if (reason.empty()) reason = "the virtual display could not be created";
        reason = "No virtual display: " + reason;
        if (!waitingForDisplay_) log::linef("[Sender] {}; trying again every 2 s", reason);
        waitingForDisplay_ = true;
        set(lastErrorMessage_, {reason});
        setState(SessionState::failed(reason));
        services_.captureService->setTargetDisplayID(0);
        mainQueue_.asyncAfter(kDisplayRetryDelay, [step = sessionStep()] {
            auto self = step.lock();
            if (!self || !self->waitingForDisplay_ || !self->shouldMaintainConnection_) return;
            self->createSessionDisplay();
        });
        return;
    }
    if (waitingForDisplay_) {
        waitingForDisplay_ = false;
        set(lastErrorMessage_, std::optional<std::string>());
        setState(SessionState::running());
    }

    services_.captureService->setTargetDisplayID(displayID);
    followCursorOverlayChoice(displayID);

    // Each delayed step belongs to this session and this display.
    auto isCurrent = [step = sessionStep()] {
        auto self = step.lock();
        return self && self->state_.is(SessionState::Kind::running) ? self : nullptr;
    };
    mainQueue_.asyncAfter(kModeReadDelay, [isCurrent, displayID, width, height, fixed] {
        auto self = isCurrent();
        if (!self) return;
        self->set(self->availableDisplayModes_, self->services_.virtualDisplayService->availableModes());
        log::linef("[Sender] Virtual display exposed {} modes", self->availableDisplayModes_.size());
        if (auto mode = self->preferredStartupMode(self->availableDisplayModes_)) {
            log::linef("[Sender] Auto-applying {} mode: {}", fixed ? "fixed startup" : "receiver-matched",
                       mode->label());
            self->services_.virtualDisplayService->apply(*mode);
        } else {
            log::line("[Sender] No preferred startup mode found; the display keeps the mode it was created with");
        }
        self->mainQueue_.asyncAfter(kCaptureStartDelay, [isCurrent, displayID, width, height] {
            auto self = isCurrent();
            if (!self) return;
            self->set(self->activeDisplayMode_, self->services_.virtualDisplayService->activeMode());
            self->updateCursorDisplayScale();
            std::int64_t captureWidth = width, captureHeight = height;
            if (const auto& active = self->activeDisplayMode_) {
                std::string line = "[Sender] Active display mode: " + active->shortDescription();
                if (active->pixelWidth != width || active->pixelHeight != height) {
                    line += fmt::format(" (requested {}\u00d7{})", width, height);
                }
                log::line(line);
                captureWidth = active->pixelWidth;
                captureHeight = active->pixelHeight;
            }
            log::linef("[Sender] Starting capture on display {}", displayID);
            // A new receiver can decode nothing before a key frame, and the
            // encoder may carry on from an earlier session: every session
            // starts with one, also on a screen that does not change.
            self->services_.encoderService->scheduleKeyFrame();
            self->set(self->captureProblem_, std::optional<std::string>());
            self->services_.captureService->startCapture(captureWidth, captureHeight, kCaptureFramesPerSecond,
                                                         self->resolvedStreamingPipelineMode_,
                                                         !self->useReceiverSideCursorOverlay_);
        });
    });
}

void SenderSessionCoordinator::handleDisplayTermination(std::uint32_t displayID, const std::string& reason) {
    if (displayID == 0 || displayID != sessionDisplayID_ || !state_.is(SessionState::Kind::running)) return;
    sessionDisplayID_ = 0;
    const std::string line = "The virtual display went away: " + reason;
    log::linef("[Sender] Virtual display {} went away ({}); reconnecting", displayID, reason);
    // Start over: the receiver sees the connection close and a new hello,
    // and the new session makes a new display when it can.
    scheduleReconnect(line);
}

// -------------------------------------------------------------- heartbeats

void SenderSessionCoordinator::armHelloTimeout() {
    std::weak_ptr<SenderSessionCoordinator> weak = weak_from_this();
    mainQueue_.asyncAfter(kHelloTimeout, [weak, connection = connectionGeneration_] {
        auto self = weak.lock();
        if (!self || self->connectionGeneration_ != connection) return;
        if (!self->shouldMaintainConnection_ || !self->state_.is(SessionState::Kind::waitingForAck)) return;
        log::linef("[Sender] No answer to the hello from {} within {} s", self->receiverHost_,
                   std::chrono::duration_cast<std::chrono::seconds>(kHelloTimeout).count());
        self->scheduleReconnect(std::string(kHelloTimeoutReason));
    });
}

void SenderSessionCoordinator::startHeartbeatTimers() {
    stopHeartbeatTimers();
    std::weak_ptr<SenderSessionCoordinator> weak = weak_from_this();
    heartbeatTimer_ = mainQueue_.scheduleRepeating(kHeartbeatInterval, [weak] {
        auto self = weak.lock();
        // The timers outlive a user's connect from a failed session; until
        // the new connection is ready and its hello queued, a heartbeat
        // would go out ahead of the hello.
        if (!self || self->state_.is(SessionState::Kind::connecting)) return;
        self->services_.transportService->sendHeartbeat();
    });
    heartbeatTimeoutTimer_ = mainQueue_.scheduleRepeating(kHeartbeatInterval, [weak] {
        if (auto self = weak.lock()) self->checkHeartbeatTimeout();
    });
}

void SenderSessionCoordinator::stopHeartbeatTimers() {
    if (heartbeatTimer_) heartbeatTimer_->invalidate();
    if (heartbeatTimeoutTimer_) heartbeatTimeoutTimer_->invalidate();
    heartbeatTimer_.reset();
    heartbeatTimeoutTimer_.reset();
}

void SenderSessionCoordinator::checkHeartbeatTimeout() {
    if (!shouldMaintainConnection_) return;
    // A session waiting for its display keeps its connection, and watches it.
    if (!state_.is(SessionState::Kind::connected) && !state_.is(SessionState::Kind::running) && !waitingForDisplay_) {
        return;
    }
    if (!lastInboundHeartbeatAt_) return;
    // The monotonic clock: a step of the wall clock neither drops a healthy
    // session nor hides a silent receiver.
    const std::uint64_t now = mainQueue_.clock().uptimeNanoseconds();
    if (now > *lastInboundHeartbeatAt_ && now - *lastInboundHeartbeatAt_ > kHeartbeatTimeout) {
        scheduleReconnect("heartbeat timeout");
    }
}

// ------------------------------------------------------------- reconnect

void SenderSessionCoordinator::clearLatencyFields() {
    set(heartbeatRoundTripMilliseconds_, std::optional<double>());
    set(estimatedDisplayLatencyMilliseconds_, std::optional<double>());
    set(captureToEncodeLatencyMilliseconds_, std::optional<double>());
    set(encodeToReceiveLatencyMilliseconds_, std::optional<double>());
    set(receiveToRenderLatencyMilliseconds_, std::optional<double>());
}

void SenderSessionCoordinator::scheduleReconnect(const std::string& reason) {
    set(lastErrorMessage_, {reason});
    setState(SessionState::connecting());
    ++sessionGeneration_;
    waitingForDisplay_ = false;

    clearLatencyFields();
    lastRecoveryKeyFrameRequestAt_.reset();
    set(availableDisplayModes_, {});
    set(activeDisplayMode_, std::optional<VirtualDisplayMode>());

    tearDownSession(/*sendHiddenState=*/false);

    if (!currentHostCompletedHandshake_) rotateToAlternateHost(reason);
    currentHostCompletedHandshake_ = false;

    if (shouldMaintainConnection_ && currentDesiredHostIndex_ >= 0 &&
        currentDesiredHostIndex_ < static_cast<std::int64_t>(desiredHosts_.size())) {
        reconnectScheduled_ = true;
        mainQueue_.asyncAfter(kReconnectDelay, [self = sessionStep()] {
            if (auto coordinator = self.lock(); coordinator && coordinator->shouldMaintainConnection_) {
                coordinator->beginConnectionAttempt();
            }
        });
    }
}

// What a reconnect and a stop both end: timers, pointer, capture, the
// virtual display and both connections.
void SenderSessionCoordinator::tearDownSession(bool sendHiddenState) {
    stopHeartbeatTimers();
    stopCursorTracking(sendHiddenState);
    // After tracking stopped: a stop still counts as running while it tears
    // down, and stopping tracking re-evaluates the timer.
    cancelCursorPipelineRefreshTimer();
    services_.captureService->stopCapture();
    services_.virtualDisplayService->destroyDisplay();
    services_.cursorDatagramTransportService->disconnect();
    services_.transportService->disconnect();
}

void SenderSessionCoordinator::cancelCursorPipelineRefreshTimer() { cursorPipelineHealth_->cancelPeriodicTimer(); }

void SenderSessionCoordinator::rotateToAlternateHost(const std::string& reason) {
    if (desiredHosts_.size() < 2) return;
    currentDesiredHostIndex_ = (currentDesiredHostIndex_ + 1) % static_cast<std::int64_t>(desiredHosts_.size());
    log::linef("[Sender] Retrying via alternate receiver path {}:{} after {}",
               desiredHosts_[static_cast<std::size_t>(currentDesiredHostIndex_)], desiredPort_, reason);
}

void SenderSessionCoordinator::requestRecoveryKeyFrameIfNeeded(double minimumIntervalSeconds) {
    const std::uint64_t now = mainQueue_.clock().uptimeNanoseconds();
    if (lastRecoveryKeyFrameRequestAt_ && now >= *lastRecoveryKeyFrameRequestAt_ &&
        static_cast<double>(now - *lastRecoveryKeyFrameRequestAt_) < minimumIntervalSeconds * 1e9) {
        return;
    }
    lastRecoveryKeyFrameRequestAt_ = now;
    services_.encoderService->scheduleKeyFrame();
}

// ------------------------------------------------------------------- stop

void SenderSessionCoordinator::stopSession() {
    shouldMaintainConnection_ = false;
    reconnectScheduled_ = false;
    waitingForDisplay_ = false;
    ++sessionGeneration_;
    desiredHosts_.clear();
    currentDesiredHostIndex_ = 0;
    currentHostCompletedHandshake_ = false;

    tearDownSession(/*sendHiddenState=*/true);

    setState(SessionState::idle());

    set(sentFramesPerSecond_, std::optional<double>());
    set(sentMegabitsPerSecond_, std::optional<double>());
    clearLatencyFields();
    lastRecoveryKeyFrameRequestAt_.reset();
    set(droppedOutboundFrameCount_, std::uint64_t{0});

    cursorPipelineHealth_->resetForSessionStop();
    resetCursorRateWindows();
    refreshTransportTelemetry();
    outboundWindowStartNanoseconds_.reset();
    outboundWindowFrameCount_ = 0;
    outboundWindowPayloadBytes_ = 0;

    set(availableDisplayModes_, {});
    set(activeDisplayMode_, std::optional<VirtualDisplayMode>());
}

// ---------------------------------------------------------- cursor tracking

void SenderSessionCoordinator::startCursorTracking(std::uint32_t displayID) {
    stopCursorTracking(false);
    if (displayID == 0) return;

    const bool indexInside =
        currentDesiredHostIndex_ >= 0 && currentDesiredHostIndex_ < static_cast<std::int64_t>(desiredHosts_.size());
    const std::string host =
        indexInside ? desiredHosts_[static_cast<std::size_t>(currentDesiredHostIndex_)] : receiverHost_;
    // Without a host the sampler's states go over the stream.
    if (!host.empty()) services_.cursorDatagramTransportService->connect(host, desiredPort_);

    resetCursorTrackingState();
    installCursorEventMonitors(displayID);
    cursorRefreshDisplayID_ = displayID;

    auto& sampler = *services_.cursorMotionSampler;
    updateCursorDisplayScale();
    sampler.start(displayID, kCursorFramesPerSecond, /*preferDatagramTransport=*/true);

    cursorRefreshDriver_->stop();
    cursorRefreshDriver_->requestedDisplayID = displayID;
    if (!cursorRefreshDriver_->startDisplayLink(displayID)) {
        cursorRefreshDriver_->startFallbackTimer(kCursorFramesPerSecond);
    }
    sampler.requestPoll();
    pollCursorAppearanceState(displayID);
}

void SenderSessionCoordinator::stopCursorTracking(bool sendHiddenState) {
    cursorRefreshDriver_->stop();
    services_.cursorMotionSampler->stop();
    cursorRefreshDisplayID_.reset();
    removeCursorEventMonitors();

    if (sendHiddenState && (state_.is(SessionState::Kind::connected) || state_.is(SessionState::Kind::running))) {
        CursorStatePayload hidden;
        hidden.timestampNanoseconds = mainQueue_.clock().uptimeNanoseconds();
        hidden.isVisible = false;
        hidden.ownershipIntent = CursorOwnershipIntent::hidden;
        services_.cursorDatagramTransportService->sendCursorState(hidden);
        services_.transportService->sendCursorState(hidden);
    }
    services_.cursorDatagramTransportService->disconnect();
    resetCursorTrackingState();
    updatePeriodicCursorPipelineRefreshTimer();
}

void SenderSessionCoordinator::resetCursorTrackingState() {
    cursorRefreshTickCountTotal_ = 0;
    if (cursorAppearance_) {
        cursorAppearance_->resetCaches();
        cursorAppearance_->resetPicturesSentCount();
    }
    resetCursorRateWindows();
    cursorPipelineHealth_->clearPending();
}

void SenderSessionCoordinator::installCursorEventMonitors(std::uint32_t displayID) {
    std::weak_ptr<SenderSessionCoordinator> weak = weak_from_this();
    // Input events arrive on the pointer platform's queue.
    services_.cursorPointerPlatform->startInputMonitor([weak, displayID] {
        auto self = weak.lock();
        if (!self) return;
        self->onMain([displayID](SenderSessionCoordinator& coordinator) { coordinator.wakeCursorTracking(displayID); });
    });
    cursorEventMonitorInstalled_ = true;
}

void SenderSessionCoordinator::removeCursorEventMonitors() {
    if (!cursorEventMonitorInstalled_) return;
    services_.cursorPointerPlatform->stopInputMonitor();
    cursorEventMonitorInstalled_ = false;
}

void SenderSessionCoordinator::wakeCursorTracking(std::uint32_t displayID) {
    // A wake-up from a monitor of an earlier tracking period.
    if (cursorRefreshDisplayID_ != displayID) return;
    services_.cursorMotionSampler->requestPoll();
    pollCursorAppearanceState(displayID);
}

void SenderSessionCoordinator::pollCursorAppearanceState(std::uint32_t displayID) {
    if (!cursorAppearance_ || !useReceiverSideCursorOverlay_ || !state_.is(SessionState::Kind::running) ||
        services_.virtualDisplayService->displayID() != displayID)
        return;
    // Pictures go out only while the pointer is on the display and the receiver draws it.
    auto snapshot = services_.cursorMotionSampler->latestStateSnapshot();
    if (!snapshot || !snapshot->isVisible || snapshot->ownershipIntent != CursorOwnershipIntent::remote) return;
    const std::uint32_t buttons = services_.cursorPointerPlatform->readPointer().buttons;
    auto picture = cursorAppearance_->takePictureToSend(mainQueue_.clock().uptimeNanoseconds(), buttons);
    if (!picture) return;
    CursorStatePayload state = *snapshot;
    state.isVisible = true;
    state.appearance = std::move(*picture);
    services_.transportService->sendCursorState(state);
}

void SenderSessionCoordinator::setUseDynamicCursorAppearanceMirroring(bool enabled) {
    if (enabled == useDynamicCursorAppearanceMirroring_) return;
    set(useDynamicCursorAppearanceMirroring_, enabled);
    if (!cursorAppearance_) return;
    cursorAppearance_->setMirroring(enabled);
    const std::uint32_t displayID = services_.virtualDisplayService->displayID();
    if (state_.is(SessionState::Kind::running) && useReceiverSideCursorOverlay_ && displayID != 0)
        pollCursorAppearanceState(displayID);
}

void SenderSessionCoordinator::setUseReceiverSideCursorOverlay(bool enabled) {
    if (enabled == useReceiverSideCursorOverlay_) return;
    set(useReceiverSideCursorOverlay_, enabled);
    applyCursorOverlayModeIfRunning();
}

void SenderSessionCoordinator::applyCursorOverlayModeIfRunning() {
    const std::uint32_t displayID = services_.virtualDisplayService->displayID();
    if (!state_.is(SessionState::Kind::running) || displayID == 0) return;
    followCursorOverlayChoice(displayID);
    services_.captureService->stopCapture();

    std::int64_t width = targetWidth_, height = targetHeight_;
    if (activeDisplayMode_) {
        width = activeDisplayMode_->pixelWidth;
        height = activeDisplayMode_->pixelHeight;
    } else if (auto active = services_.virtualDisplayService->activeMode()) {
        width = active->pixelWidth;
        height = active->pixelHeight;
    } else if (displayResolutionPreference_ == DisplayResolutionPreference::fixedPreset) {
        width = preferredDisplayPreset_.pixelWidth;
        height = preferredDisplayPreset_.pixelHeight;
    }
    log::line(std::string("[Sender] Restarting capture for cursor mode change: ") +
              (useReceiverSideCursorOverlay_ ? "side-overlay" : "native-captured"));

    // Only for this session: one that ended meanwhile has no capture to restart.
    mainQueue_.asyncAfter(kCursorModeCaptureRestartDelay, [step = sessionStep(), width, height] {
        auto self = step.lock();
        if (!self || !self->state_.is(SessionState::Kind::running)) return;
        self->services_.captureService->startCapture(width, height, kCaptureFramesPerSecond,
                                                     self->resolvedStreamingPipelineMode_,
                                                     !self->useReceiverSideCursorOverlay_);
    });
}

void SenderSessionCoordinator::followCursorOverlayChoice(std::uint32_t displayID) {
    if (useReceiverSideCursorOverlay_) {
        startCursorTracking(displayID);
    } else {
        stopCursorTracking(true);
    }
    updatePeriodicCursorPipelineRefreshTimer();
}

void SenderSessionCoordinator::updatePeriodicCursorPipelineRefreshTimer() {
    cursorPipelineHealth_->updatePeriodicTimer();
}

void SenderSessionCoordinator::resetCursorRateWindows() {
    for (auto& rate : cursorRates_)
        set(rate, std::optional<double>());
    for (auto& window : cursorRateWindows_)
        window.reset();
    set(cursorRefreshDriverMode_,
        cursorRefreshDisplayID_ ? std::string(toString(cursorRefreshDriver_->driverMode())) : std::string("inactive"));
}

void SenderSessionCoordinator::refreshCursorTelemetry() {
    const auto snapshot = services_.cursorMotionSampler->debugSnapshot();
    updateCursorRates(snapshot);
    cursorPipelineHealth_->evaluate(snapshot.lastExecutedPollTimestampNanoseconds);
}

void SenderSessionCoordinator::updateCursorRates(const SenderCursorMotionSampler::DebugSnapshot& snapshot) {
    auto update = [this](CursorRate rate, std::uint64_t total) {
        const auto index = static_cast<std::size_t>(rate);
        if (auto perSecond = cursorRateWindows_[index].update(total, mainQueue_.clock().uptimeNanoseconds())) {
            set(cursorRates_[index], perSecond);
        }
    };
    update(CursorRate::displayLinkCallbacks, cursorRefreshDriver_->rawCallbackCount());
    update(CursorRate::refreshSourceCallbacks, cursorRefreshDriver_->rawSourceCallbackCount());
    setIfChanged(cursorRefreshDriverMode_, std::string(toString(cursorRefreshDriver_->driverMode())));
    update(CursorRate::refreshTicks, cursorRefreshTickCountTotal_);
    update(CursorRate::pollRequests, snapshot.requestedPolls);
    update(CursorRate::pollExecutions, snapshot.executedPolls);
    update(CursorRate::pollCoalesced, snapshot.coalescedPolls);
    update(CursorRate::packetsSuppressed, snapshot.suppressedPackets);
    update(CursorRate::packetsSent, snapshot.sentPackets + cursorAppearancePacketSentCountTotal());
}

void SenderSessionCoordinator::handleCursorRefresh() {
    if (!cursorRefreshDisplayID_) return;
    ++cursorRefreshTickCountTotal_;
    wakeCursorTracking(*cursorRefreshDisplayID_);
}

void SenderSessionCoordinator::updateCursorDisplayScale() {
    services_.cursorMotionSampler->setDisplayScale(activeDisplayMode_ ? activeDisplayMode_->scale : 1.0);
    if (cursorAppearance_) cursorAppearance_->setScale(activeDisplayMode_ ? activeDisplayMode_->scale : 1.0);
}

} // namespace pravex
