#pragma once
// The spine of the sender. One coordinator lives for the whole process on
// the main queue: it owns every service and runs a session's steps
// (connect, hello, acknowledgement, start, reconnect, stop), each done by
// the part that owns that job:
//   SessionConnection         hosts, attempts, the hello and its time limit, reconnects
//   SessionHeartbeat          heartbeats, the receiver's silence, the telemetry tick
//   SessionDisplayAndCapture  the virtual display, its modes, capture start and stop
//   SessionPointer            pointer tracking beside the video, its pictures, health and rates
//   KeyFrameRecovery          key frames after a loss
//   SessionStreamAdaptation   bit rate and capture scale that follow the link and the machine
// Every delayed step of a part holds the SessionIdentity of its session
// (session_identity.hpp). The coordinator itself passes frames from capture
// to encoder to transport, chooses the display's size and mode, and
// publishes the figures the windows show.
//
// Threads: every field and operation belongs to the main queue. Service
// callbacks arrive on the services' own queues and hop to the main queue,
// holding the coordinator weakly; the captured- and encoded-frame callbacks
// run on the producing thread and touch only the dispatch gate and the
// services. Create with create(); it must outlive nothing but its queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/main_queue.hpp"
#include "cursor/sender_cursor_refresh_driver.hpp"
#include "protocol/network_protocol.hpp"
#include "session/frame_rate_budget.hpp"
#include "session/frame_stage_statistics.hpp"
#include "session/key_frame_recovery.hpp"
#include "session/sender_session_services.hpp"
#include "session/session_connection.hpp"
#include "session/session_display_and_capture.hpp"
#include "session/session_heartbeat.hpp"
#include "session/session_identity.hpp"
#include "session/session_pointer.hpp"
#include "session/session_state.hpp"
#include "session/session_stream_adaptation.hpp"

namespace pravex {

class SenderSessionCoordinator : public std::enable_shared_from_this<SenderSessionCoordinator> {
public:
    enum class DisplayResolutionPreference { matchReceiver, fixedPreset };

    static std::shared_ptr<SenderSessionCoordinator> create(MainQueue& mainQueue, SenderSessionServices services);
    // Use create(): callbacks need the coordinator to be shared already.
    struct Key {
        explicit Key() = default;
    };
    SenderSessionCoordinator(Key, MainQueue& mainQueue, SenderSessionServices services);
    ~SenderSessionCoordinator();

    // --- operations of the user interface (main queue)
    void connect(const std::string& receiverHost, const std::vector<std::string>& alternateReceiverHosts,
                 std::uint16_t port, NetworkProtocol::VideoTransportMode videoTransportMode, std::int64_t targetWidth,
                 std::int64_t targetHeight);
    void stopSession();
    void setPreferredDisplayPreset(const VirtualDisplayPreset& preset);
    void setDisplayResolutionPreference(DisplayResolutionPreference preference);
    void setStreamingPipelinePreference(NetworkProtocol::StreamingPipelinePreference preference);
    // Stores the choice and, when it changed, applies it to a running
    // session (applyCursorOverlayModeIfRunning).
    void setUseReceiverSideCursorOverlay(bool enabled);
    void setUseDynamicCursorAppearanceMirroring(bool enabled);
    // Whether the bit rate and the capture scale follow the link and this
    // machine (on by default).
    void setAdaptsStream(bool enabled);

    // Called after every assignment of an observable field.
    std::function<void()> onChange;

    // --- observable fields
    const SessionState& state() const { return state_; }
    const std::string& receiverHost() const { return connection_->receiverHost(); }
    std::int64_t targetWidth() const { return targetWidth_; }
    std::int64_t targetHeight() const { return targetHeight_; }
    const std::optional<std::string>& lastErrorMessage() const { return lastErrorMessage_; }
    // Why capture sends test frames instead of the display; none while it
    // captures the display (or has not started).
    const std::optional<std::string>& captureProblem() const { return display_->captureProblem(); }
    NetworkProtocol::VideoTransportMode requestedVideoTransportMode() const { return requestedVideoTransportMode_; }
    NetworkProtocol::VideoTransportMode negotiatedVideoTransportMode() const { return negotiatedVideoTransportMode_; }
    const std::string& configuredEndpointSummary() const { return connection_->configuredEndpointSummary(); }
    bool wiredPathAvailable() const { return wiredPathStatus_.value_or(false); }
    // False until the wired-path monitor has reported once.
    bool wiredPathKnown() const { return wiredPathStatus_.has_value(); }
    const std::vector<std::string>& localInterfaceDescriptions() const { return localInterfaceDescriptions_; }
    std::uint64_t sentFrameCount() const { return sentFrameCount_; }
    std::uint64_t droppedOutboundFrameCount() const { return droppedOutboundFrameCount_; }
    const std::optional<double>& sentFramesPerSecond() const { return sentFramesPerSecond_; }
    const std::optional<double>& sentMegabitsPerSecond() const { return sentMegabitsPerSecond_; }
    const std::optional<double>& heartbeatRoundTripMilliseconds() const { return heartbeat_->roundTripMilliseconds(); }
    const std::optional<double>& estimatedDisplayLatencyMilliseconds() const {
        return heartbeat_->estimatedDisplayLatencyMilliseconds();
    }
    const std::optional<double>& captureToEncodeLatencyMilliseconds() const {
        return heartbeat_->captureToEncodeLatencyMilliseconds();
    }
    const std::optional<double>& encodeToReceiveLatencyMilliseconds() const {
        return heartbeat_->encodeToReceiveLatencyMilliseconds();
    }
    const std::optional<double>& receiveToRenderLatencyMilliseconds() const {
        return heartbeat_->receiveToRenderLatencyMilliseconds();
    }
    std::uint64_t tcpVideoFramesSent() const { return tcpVideoFramesSent_; }
    std::uint64_t tcpVideoFramesDropped() const { return tcpVideoFramesDropped_; }
    std::uint64_t tcpCursorFramesSent() const { return tcpCursorFramesSent_; }
    // What the kernel held of the stream at the last telemetry tick: bytes
    // not yet sent, and bytes not yet acknowledged. They move all the time
    // while streaming, so they change without notice; readers take them
    // with the other figures.
    std::uint64_t kernelUnsentBytes() const { return kernelUnsentBytes_; }
    std::uint64_t kernelQueuedBytes() const { return kernelQueuedBytes_; }
    // The stream's adaptation, as of the last telemetry tick.
    bool adaptsStream() const { return adaptation_->enabled(); }
    double streamScale() const { return adaptation_->scale(); }
    // The rate the frames are encoded at now; 0 while not streaming.
    std::int64_t streamTargetBitrateBps() const;
    std::uint64_t linkDeliveryRateBps() const { return adaptation_->linkDeliveryRateBps(); }
    std::uint64_t streamAdaptationChanges() const { return adaptation_->changeCount(); }
    std::uint64_t cursorDatagramMotionPacketsSent() const { return cursorDatagramMotionPacketsSent_; }
    std::uint64_t cursorDatagramQueuedPacketsSent() const { return cursorDatagramQueuedPacketsSent_; }
    std::uint64_t cursorDatagramQueuedPacketsDropped() const { return cursorDatagramQueuedPacketsDropped_; }
    std::int64_t cursorDatagramPendingPackets() const { return cursorDatagramPendingPackets_; }
    std::uint64_t cursorDatagramSendErrors() const { return cursorDatagramSendErrors_; }
    const std::vector<VirtualDisplayMode>& availableDisplayModes() const { return display_->availableModes(); }
    const std::optional<VirtualDisplayMode>& activeDisplayMode() const { return display_->activeMode(); }
    DisplayResolutionPreference displayResolutionPreference() const { return displayResolutionPreference_; }
    const VirtualDisplayPreset& preferredDisplayPreset() const { return preferredDisplayPreset_; }
    NetworkProtocol::StreamingPipelinePreference streamingPipelinePreference() const {
        return streamingPipelinePreference_;
    }
    NetworkProtocol::StreamingPipelineMode resolvedStreamingPipelineMode() const {
        return resolvedStreamingPipelineMode_;
    }
    bool useReceiverSideCursorOverlay() const { return pointer_->usesSideOverlay(); }
    bool useDynamicCursorAppearanceMirroring() const { return pointer_->mirrorsAppearance(); }
    // "inactive", "display-link" or "timer".
    const std::string& cursorRefreshDriverMode() const { return pointer_->driverMode(); }
    // Tracking is on for this display; none when it is off.
    const std::optional<std::uint32_t>& cursorRefreshDisplayID() const { return pointer_->trackedDisplayID(); }
    std::uint64_t cursorRefreshTickCountTotal() const { return pointer_->refreshTickCountTotal(); }
    // Pictures sent since tracking started.
    std::uint64_t cursorAppearancePacketSentCountTotal() const { return pointer_->picturesSentCount(); }
    // Sends the pointer's picture over the stream when it changed.
    void pollCursorAppearanceState(std::uint32_t displayID);
    // Restarts of pointer tracking since the last stopSession().
    std::uint64_t cursorPipelineRefreshCount() const { return pointer_->health().refreshCount(); }
    bool cursorPipelineRefreshScheduled() const { return pointer_->health().refreshPending(); }
    bool hasCursorPipelineRefreshTimer() const { return pointer_->health().hasPeriodicTimer(); }
    // Per second over the last completed window of at least a second; none
    // until the first window after tracking started or stopped completes.
    const std::optional<double>& cursorDisplayLinkCallbacksPerSecond() const {
        return pointer_->rate(SessionPointer::Rate::displayLinkCallbacks);
    }
    const std::optional<double>& cursorRefreshSourceCallbacksPerSecond() const {
        return pointer_->rate(SessionPointer::Rate::refreshSourceCallbacks);
    }
    const std::optional<double>& cursorRefreshTicksPerSecond() const {
        return pointer_->rate(SessionPointer::Rate::refreshTicks);
    }
    const std::optional<double>& cursorPollRequestsPerSecond() const {
        return pointer_->rate(SessionPointer::Rate::pollRequests);
    }
    const std::optional<double>& cursorPollExecutionsPerSecond() const {
        return pointer_->rate(SessionPointer::Rate::pollExecutions);
    }
    const std::optional<double>& cursorPollCoalescedPerSecond() const {
        return pointer_->rate(SessionPointer::Rate::pollCoalesced);
    }
    const std::optional<double>& cursorPacketsSuppressedPerSecond() const {
        return pointer_->rate(SessionPointer::Rate::packetsSuppressed);
    }
    const std::optional<double>& cursorPacketsSentPerSecond() const {
        return pointer_->rate(SessionPointer::Rate::packetsSent);
    }

    // --- read by tests and diagnostics
    const std::vector<std::string>& desiredHosts() const { return connection_->desiredHosts(); }
    std::int64_t currentDesiredHostIndex() const { return connection_->currentHostIndex(); }
    std::uint16_t desiredPort() const { return connection_->port(); }
    bool shouldMaintainConnection() const { return connection_->maintains(); }
    bool targetUsesHiDPI() const { return targetUsesHiDPI_; }
    VirtualDisplayServiceInterface& virtualDisplayService() { return *services_.virtualDisplayService; }
    const SenderFrameDispatchGate& frameDispatchGate() const { return frameDispatchGate_; }
    SenderCursorRefreshDriver& cursorRefreshDriver() { return pointer_->refreshDriver(); }
    // Where the recent frames' time went, stage by stage.
    std::vector<FrameStageSummary> frameStageSummaries() const { return frameStageStatistics_.summaries(); }

    // --- internal operations, public for tests (main queue)
    static std::vector<std::string> orderedUniqueHosts(const std::string& primaryHost,
                                                       const std::vector<std::string>& alternateHosts);
    void handle(const NetworkEnvelope& envelope);
    void checkHeartbeatTimeout();
    void refreshTransportTelemetry();
    // The pointer's half of the telemetry tick: its rates, then its health.
    void refreshCursorTelemetry();
    // Applies a change of the overlay choice while running: starts or stops
    // tracking and restarts capture with or without the pointer drawn in.
    void applyCursorOverlayModeIfRunning();
    void updateLatencyMetrics(const HeartbeatPayload& heartbeat, std::uint64_t localReceiveTimestampNanoseconds);
    void updateOutboundMetrics(std::int64_t payloadByteCount);
    std::optional<VirtualDisplayMode> preferredStartupMode(const std::vector<VirtualDisplayMode>& modes) const;
    std::optional<VirtualDisplayMode> bestMatchingMode(const std::vector<VirtualDisplayMode>& modes,
                                                       std::int64_t logicalWidth, std::int64_t logicalHeight) const;
    void applyReceiverDisplayMetrics(const std::optional<ReceiverDisplayMetrics>& metrics);
    bool effectiveDisplayUsesHiDPI() const;
    NetworkProtocol::VideoHardwareTier detectedVideoHardwareTier() const;

private:
    void installCallbacks();
    // The parts and how they reach back into the session.
    void makeParts();

    template <class T> void set(T& field, T value) {
        field = std::move(value);
        notify();
    }
    // For the mirrored counters, written only when they change.
    template <class T> void setIfChanged(T& field, T value) {
        if (field == value) return;
        field = std::move(value);
        notify();
    }
    void notify() {
        if (onChange) onChange();
    }
    void setState(SessionState state);
    // The main queue's monotonic clock, as the adaptation counts time.
    AdaptationClock::time_point adaptationNow() const;
    // Hops to the main queue with the coordinator held weakly.
    void onMain(std::function<void(SenderSessionCoordinator&)> work);

    // a session's steps
    void handleTransportStateChange(bool ready);
    void handleTransportError(const Error& error);
    void handleHelloAck(const HelloAckPayload& ack);
    // A message from the receiver that could not be read.
    void failWithProtocolError(NetworkProtocol::MessageType type, const Error& error);
    // The receiver refused the session (or answered the hello in a way we
    // cannot read): failed, not retried.
    void endRefusedSession(const std::string& reason);
    void startSession();
    std::pair<std::int64_t, std::int64_t> requestedDisplaySize() const;
    void scheduleReconnect(const std::string& reason);
    void tearDownSession(bool sendHiddenState);
    void forgetOutboundWindow();

    // frame path
    // Whether the encoder took the frame.
    bool handleCapturedFrame(const CapturedFrame& frame);
    void handleEncodedFrame(const EncodedFrame& frame);
    void recordOutboundFrame(const EncodedFrame& frame);
    void handleDroppedFrameCount(std::uint64_t total);
    void applyNegotiatedVideoTransport(const std::optional<NetworkProtocol::VideoTransportMode>& mode);

    // display negotiation
    NetworkProtocol::StreamingPipelineMode resolve(NetworkProtocol::StreamingPipelinePreference preference) const;

    MainQueue& mainQueue_;
    SenderSessionServices services_;
    SenderFrameDispatchGate frameDispatchGate_;
    // The adaptation's bit rate, kept by refusing frames; used on the
    // capture and encoder threads.
    FrameRateBudget frameRateBudget_;
    FrameStageStatistics frameStageStatistics_;
    // Before the parts: their steps hold identities from it, and it goes last.
    SessionSequence sessions_;

    SessionState state_;
    std::int64_t targetWidth_ = 2560;
    std::int64_t targetHeight_ = 1440;
    std::optional<std::string> lastErrorMessage_;
    NetworkProtocol::VideoTransportMode requestedVideoTransportMode_ = NetworkProtocol::VideoTransportMode::tcp;
    NetworkProtocol::VideoTransportMode negotiatedVideoTransportMode_ = NetworkProtocol::VideoTransportMode::tcp;
    // No report yet: the wired path is unknown, not absent.
    std::optional<bool> wiredPathStatus_;
    std::vector<std::string> localInterfaceDescriptions_;

    std::uint64_t sentFrameCount_ = 0;
    std::uint64_t droppedOutboundFrameCount_ = 0;
    std::optional<double> sentFramesPerSecond_;
    std::optional<double> sentMegabitsPerSecond_;
    std::optional<std::uint64_t> outboundWindowStartNanoseconds_;
    std::uint64_t outboundWindowFrameCount_ = 0;
    std::uint64_t outboundWindowPayloadBytes_ = 0;
    std::uint64_t tcpVideoFramesSent_ = 0;
    std::uint64_t tcpVideoFramesDropped_ = 0;
    std::uint64_t tcpCursorFramesSent_ = 0;
    std::uint64_t kernelUnsentBytes_ = 0;
    std::uint64_t kernelQueuedBytes_ = 0;
    std::uint64_t cursorDatagramMotionPacketsSent_ = 0;
    std::uint64_t cursorDatagramQueuedPacketsSent_ = 0;
    std::uint64_t cursorDatagramQueuedPacketsDropped_ = 0;
    std::int64_t cursorDatagramPendingPackets_ = 0;
    std::uint64_t cursorDatagramSendErrors_ = 0;

    bool targetUsesHiDPI_ = true;
    std::int64_t receiverLogicalWidth_ = 0;
    std::int64_t receiverLogicalHeight_ = 0;
    DisplayResolutionPreference displayResolutionPreference_ = DisplayResolutionPreference::matchReceiver;
    VirtualDisplayPreset preferredDisplayPreset_;
    NetworkProtocol::StreamingPipelinePreference streamingPipelinePreference_ =
        NetworkProtocol::StreamingPipelinePreference::automatic;
    NetworkProtocol::StreamingPipelineMode resolvedStreamingPipelineMode_ =
        NetworkProtocol::StreamingPipelineMode::adaptiveUpscale;

    // The parts, each owning one job (see the top of this file).
    std::unique_ptr<SessionConnection> connection_;
    std::unique_ptr<SessionHeartbeat> heartbeat_;
    std::unique_ptr<SessionDisplayAndCapture> display_;
    std::unique_ptr<SessionPointer> pointer_;
    std::unique_ptr<KeyFrameRecovery> keyFrames_;
    std::unique_ptr<SessionStreamAdaptation> adaptation_;
};

std::string_view toString(SenderSessionCoordinator::DisplayResolutionPreference preference);
std::optional<SenderSessionCoordinator::DisplayResolutionPreference>
displayResolutionPreferenceFromString(std::string_view text);

} // namespace pravex
