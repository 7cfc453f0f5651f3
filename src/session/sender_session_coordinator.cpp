// A session's steps: connect, the connection becoming ready, the receiver's
// answer, the start of the session, a reconnect and a stop. Each step is a
// list of what the parts do (session_*.hpp, key_frame_recovery.hpp); how the
// parts and the services are wired together is in sender_session_assembly.cpp.

#include "session/sender_session_coordinator.hpp"

#include "base/log.hpp"

namespace pravex {

using NetworkProtocol::MessageType;
using NetworkProtocol::VideoTransportMode;

namespace {

// applyNegotiatedVideoTransport sets the same number of frames again after the handshake.
constexpr std::int64_t kKeyFrameIntervalFrames = 60;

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
    // Reached only by a value outside the enumeration. Leaving out a default case lets a compiler
    // warn when a new kind has no name here.
    return {};
}

// State changes go through here because the frame threads look at the gate and not at state_.
// Writing state_ alone would let frames through after a session ended, or block them in a running
// one. Observers are told last, when both agree.
void SenderSessionCoordinator::setState(SessionState state) {
    state_ = std::move(state);
    frameDispatchGate_.setRunning(state_.is(SessionState::Kind::running));
    notify();
}

// ----------------------------------------------------------------- connect

void SenderSessionCoordinator::connect(const std::string& receiverHost,
                                       const std::vector<std::string>& alternateReceiverHosts, std::uint16_t port,
                                       VideoTransportMode /*videoTransportMode: always TCP*/, std::int64_t targetWidth,
                                       std::int64_t targetHeight) {
    // Records the hosts and port first. Whether a later failure leads to a reconnect or to an end
    // depends on connection_->maintains().
    connection_->maintain(receiverHost, alternateReceiverHosts, port);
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
    heartbeat_->clearLatencyFields();
    keyFrames_->forget();
    // Clears the half-filled window as well as the published rates above, so frames of an earlier
    // session do not count in the new one.
    forgetOutboundWindow();
    pointer_->resetRates();
    targetUsesHiDPI_ = true;

    refreshTransportTelemetry();
    set(localInterfaceDescriptions_, services_.localIPv4Descriptions());

    // Leaving running closes the frame gate, so frames still under way are refused while capture
    // is being stopped below.
    setState(SessionState::connecting());
    // sessions_ is shared with the connection and display parts, so both see the new session
    // before the attempt starts.
    sessions_.beginNext();
    display_->stopWaitingForDisplay();

    pointer_->stop(false);
    display_->stopCapture();
    services_.cursorDatagramTransportService->disconnect();
    // Comes last, when the pointer, the capture and the datagram link of an earlier session have
    // been stopped.
    connection_->attemptConnection();
}

std::vector<std::string> SenderSessionCoordinator::orderedUniqueHosts(const std::string& primaryHost,
                                                                      const std::vector<std::string>& alternateHosts) {
    return SessionConnection::orderedUniqueHosts(primaryHost, alternateHosts);
}

// ------------------------------------------------ the transport's reports

void SenderSessionCoordinator::handleTransportStateChange(bool ready) {
    if (ready) {
        // Set before the hello goes out, because handle accepts an acknowledgement only in this
        // state.
        setState(SessionState::waitingForAck());
        // A host without a name introduces itself as Pravex.
        connection_->sayHello(services_.localHostName().value_or("Pravex"), targetWidth_, targetHeight_);
        return;
    }
    // Capture stops on any loss of readiness, including those for which the next line leaves the
    // state alone.
    display_->stopCapture();
    // In these states a closed connection is no news. scheduleReconnect, for example, sets
    // connecting before it disconnects, so the close it causes does not arm a second reconnect.
    if (state_.is(SessionState::Kind::idle) || state_.is(SessionState::Kind::connecting)) return;
    if (connection_->maintains()) {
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
    if (connection_->maintains() && connection_->reconnectPending()) return;
    // Without a connection to maintain, the error ends the session in the failed state and keeps
    // its text as the reason.
    if (connection_->maintains()) {
        scheduleReconnect(error.description());
    } else {
        setState(SessionState::failed(error.description()));
    }
}

// ------------------------------------------------- what the receiver says

void SenderSessionCoordinator::handle(const NetworkEnvelope& envelope) {
    const auto type = envelope.type;
    // Other message types are ignored before the version is looked at, so one of them with a
    // foreign version does no harm to the session.
    if (type != MessageType::helloAck && type != MessageType::heartbeat && type != MessageType::requestKeyFrame) {
        return;
    }
    // Only the hello of this connection is answered, and only once: an
    // acknowledgement queued before a stop, or repeated, starts nothing.
    if (type == MessageType::helloAck && (!connection_->maintains() || !state_.is(SessionState::Kind::waitingForAck))) {
        return;
    }
    // Checked before decoding, since the payload's layout can be relied on only for our own
    // version. It follows the check above, so a stale acknowledgement with a wrong version is
    // ignored too.
    if (envelope.version != NetworkProtocol::kProtocolVersion) {
        failWithProtocolError(type, NetworkProtocol::unsupportedVersion(envelope.version));
        return;
    }
    // A view into the envelope's bytes, valid only while the envelope lives. The decoders below
    // run within this call.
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
        heartbeat_->received(*heartbeat);
        break;
    }
    case MessageType::requestKeyFrame: {
        auto request = decodeKeyFrameRequestPayload(payload);
        if (!request) return failWithProtocolError(type, request.error());
        // The request is decoded only to make sure it can be read. Nothing from it is passed on.
        keyFrames_->requestIfDue(0);
        break;
    }
    default:
        break;
    }
}

// The outcome depends on the message. An unreadable acknowledgement ends the session, and another
// unreadable message starts a reconnect if the connection is maintained. Otherwise only the log
// line and the error message remain.
void SenderSessionCoordinator::failWithProtocolError(MessageType type, const Error& error) {
    log::linef("[Sender] Receiver sent a {} message that could not be read: {}", NetworkProtocol::toString(type),
               error.description());
    set(lastErrorMessage_, {error.description()});
    if (type == MessageType::helloAck) {
        // A receiver that cannot answer the hello in our protocol will not
        // do better on a retry: the session ends as if it had refused.
        endRefusedSession(error.description());
    } else if (connection_->maintains()) {
        // A session whose peer says things we cannot read cannot be trusted
        // to be in step with us any more: start over on a new connection.
        scheduleReconnect(error.description());
    }
}

// Takes the session from the answered hello to running. The connected state has to be set before
// startSession, which returns at once in any other state.
void SenderSessionCoordinator::handleHelloAck(const HelloAckPayload& ack) {
    if (!ack.accepted) {
        endRefusedSession(ack.reason.value_or("receiver rejected handshake"));
        return;
    }
    connection_->handshakeCompleted();
    // Applied before startSession, so that what the receiver reports about its display is in place
    // when the virtual display is requested.
    applyReceiverDisplayMetrics(ack.displayMetrics);
    setState(SessionState::connected());
    heartbeat_->start();
    applyNegotiatedVideoTransport(ack.negotiatedVideoTransport);
    startSession();
}

// Ends the session without arming another attempt, unlike scheduleReconnect. Setting failed first
// closes the frame gate before capture and transport are shut down.
void SenderSessionCoordinator::endRefusedSession(const std::string& reason) {
    setState(SessionState::failed(reason));
    connection_->giveUp();
    display_->stopWaitingForDisplay();
    sessions_.beginNext();
    pointer_->cancelRefreshTimer();
    display_->stopCapture();
    services_.transportService->disconnect();
}

// ------------------------------------------------------------------- start

void SenderSessionCoordinator::startSession() {
    if (!state_.is(SessionState::Kind::connected)) return;
    // Running is set before a display exists. The gate is then already open when capture delivers
    // its first frame.
    setState(SessionState::running());
    sessions_.beginNext();
    // Modes of an earlier display are dropped before a new one is created.
    display_->forgetModes();

    // Used for the log only. The display part asks for the same size through its requestedSize
    // hook.
    const auto [width, height] = requestedDisplaySize();
    log::linef("[Sender] Starting session: {}x{}", width, height);
    log::linef("[Sender] Streaming pipeline: preference={}, resolved={}, tier={}, chip=\"{}\"",
               NetworkProtocol::toString(streamingPipelinePreference_),
               NetworkProtocol::toString(resolvedStreamingPipelineMode_),
               NetworkProtocol::toString(detectedVideoHardwareTier()), services_.chipBrandString());
    log::linef("[Sender] Display resolution: preference={}, preset={}", toString(displayResolutionPreference_),
               preferredDisplayPreset_.id());
    log::linef("[Sender] Cursor mode: {}, shapes={}", pointer_->usesSideOverlay() ? "side-overlay" : "native-captured",
               pointer_->mirrorsAppearance() ? "mirrored" : "arrow-only");
    // The rest of the start follows from here through the display part's hooks: displayReady, then
    // captureStarted.
    display_->createDisplay();
}

// With a target of 1920 by 1080 and a preset of 2560 by 1440, the fixed preset preference gives
// 2560 by 1440 and any other preference gives 1920 by 1080.
std::pair<std::int64_t, std::int64_t> SenderSessionCoordinator::requestedDisplaySize() const {
    if (displayResolutionPreference_ == DisplayResolutionPreference::fixedPreset) {
        return {preferredDisplayPreset_.pixelWidth, preferredDisplayPreset_.pixelHeight};
    }
    return {targetWidth_, targetHeight_};
}

// --------------------------------------------------------------- reconnect

void SenderSessionCoordinator::scheduleReconnect(const std::string& reason) {
    set(lastErrorMessage_, {reason});
    // Set before the teardown. The gate closes, the heartbeat may no longer send, and
    // handleTransportStateChange ignores the close that the teardown brings about.
    setState(SessionState::connecting());
    sessions_.beginNext();
    display_->stopWaitingForDisplay();

    heartbeat_->clearLatencyFields();
    keyFrames_->forget();
    display_->forgetModes();

    tearDownSession(/*sendHiddenState=*/false);
    // Has to follow the teardown, which disconnects the transport that the next attempt will use.
    connection_->retryLater(reason);
}

// What a reconnect and a stop both end: timers, pointer, capture, the
// virtual display and both connections.
void SenderSessionCoordinator::tearDownSession(bool sendHiddenState) {
    // Stopped first, so that no heartbeat falls due on a transport that is about to close.
    heartbeat_->stop();
    // Comes before the two disconnects below, because a hidden state can be sent only while a link
    // is open.
    pointer_->stop(sendHiddenState);
    // After tracking stopped: a stop still counts as running while it tears
    // down, and stopping tracking re-evaluates the timer.
    pointer_->cancelRefreshTimer();
    display_->tearDown();
    // Runs after the display part has torn down, whose hooks still ask the adaptation for the
    // capture scale.
    adaptation_->sessionEnded();
    services_.cursorDatagramTransportService->disconnect();
    services_.transportService->disconnect();
}

// -------------------------------------------------------------------- stop

void SenderSessionCoordinator::stopSession() {
    // The connection part is stopped before anything else, so the steps below run with the user's
    // stop already known to it.
    connection_->stop();
    display_->stopWaitingForDisplay();
    sessions_.beginNext();

    // Only a stop asks the pointer to send its hidden state. connect and a reconnect pass false.
    tearDownSession(/*sendHiddenState=*/true);

    // Idle is set after the teardown, whereas a reconnect changes the state before it. Code called
    // during the teardown of a running session therefore still sees running.
    setState(SessionState::idle());

    set(sentFramesPerSecond_, std::optional<double>());
    set(sentMegabitsPerSecond_, std::optional<double>());
    heartbeat_->clearLatencyFields();
    keyFrames_->forget();
    set(droppedOutboundFrameCount_, std::uint64_t{0});

    pointer_->resetForSessionStop();
    pointer_->resetRates();
    // Mirrors the transports' counters once more after both were disconnected, so the statistics
    // show their final values.
    refreshTransportTelemetry();
    forgetOutboundWindow();

    display_->forgetModes();
}

// ---------------------------------------------------- the user's choices

void SenderSessionCoordinator::setUseReceiverSideCursorOverlay(bool enabled) {
    // A running capture is touched only when setUseSideOverlay returns true.
    if (pointer_->setUseSideOverlay(enabled)) applyCursorOverlayModeIfRunning();
}

void SenderSessionCoordinator::setUseDynamicCursorAppearanceMirroring(bool enabled) {
    pointer_->setMirrorAppearance(enabled);
}

void SenderSessionCoordinator::setAdaptsStream(bool enabled) { adaptation_->setEnabled(enabled); }

void SenderSessionCoordinator::applyCursorOverlayModeIfRunning() {
    const std::uint32_t displayID = services_.virtualDisplayService->displayID();
    // With no running session or no display there is nothing to restart. The choice takes effect
    // at the next start, when the displayReady and capturesPointer hooks read it.
    if (!state_.is(SessionState::Kind::running) || displayID == 0) return;
    // The pointer switches first, then capture restarts and asks through capturesPointer whether
    // to include the pointer in the picture.
    pointer_->followOverlayChoice(displayID);
    display_->restartCaptureForCursorMode();
}

void SenderSessionCoordinator::pollCursorAppearanceState(std::uint32_t displayID) {
    pointer_->pollAppearance(displayID);
}

void SenderSessionCoordinator::setPreferredDisplayPreset(const VirtualDisplayPreset& preset) {
    // Choosing the current preset again returns here, so it causes neither a mode change nor an
    // update for observers.
    if (preset == preferredDisplayPreset_) return;
    set(preferredDisplayPreset_, preset);
    display_->applyPreferredModeIfRunning();
}

void SenderSessionCoordinator::setDisplayResolutionPreference(DisplayResolutionPreference preference) {
    if (preference == displayResolutionPreference_) return;
    set(displayResolutionPreference_, preference);
    // The new preference is stored first, because the display part reads it back through its
    // fixedPreset and requestedSize hooks.
    display_->applyPreferredModeIfRunning();
}

// ----------------------------------------------- the parts, for the tests

void SenderSessionCoordinator::checkHeartbeatTimeout() { heartbeat_->checkTimeout(); }

void SenderSessionCoordinator::refreshCursorTelemetry() { pointer_->refreshTelemetry(); }

void SenderSessionCoordinator::updateLatencyMetrics(const HeartbeatPayload& heartbeat,
                                                    std::uint64_t localReceiveTimestampNanoseconds) {
    // The receive time comes from the caller, so no clock is read here.
    heartbeat_->updateLatencyMetrics(heartbeat, localReceiveTimestampNanoseconds);
}

} // namespace pravex
