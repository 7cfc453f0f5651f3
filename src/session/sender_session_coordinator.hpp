#pragma once
// The spine of the sender. One coordinator lives for the whole process on
// the main queue: it owns every service, runs the session state machine
// (connect, hello, acknowledgement, heartbeats, silence detection,
// reconnection through the receiver's addresses, stop), passes frames from
// capture to encoder to transport, negotiates the virtual display, and
// publishes the figures the windows show.
//
// Threads: every field and operation belongs to the main queue. Service
// callbacks arrive on the services' own queues and hop to the main queue,
// holding the coordinator weakly; the captured- and encoded-frame callbacks
// run on the producing thread and touch only the dispatch gate and the
// services. Create with create(); it must outlive nothing but its queue.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/main_queue.hpp"
#include "cursor/cursor_appearance.hpp"
#include "cursor/cursor_pipeline_health.hpp"
#include "cursor/cursor_pointer_platform.hpp"
#include "cursor/cursor_refresh_platform.hpp"
#include "cursor/sender_cursor_motion_sampler.hpp"
#include "cursor/sender_cursor_refresh_driver.hpp"
#include "display/virtual_display_service_interface.hpp"
#include "media/capture_service_interface.hpp"
#include "media/encoder_service_interface.hpp"
#include "net/wired_path_status_monitor.hpp"
#include "protocol/network_protocol.hpp"
#include "session/frame_stage_statistics.hpp"
#include "session/sender_session_services.hpp"
#include "session/session_state.hpp"
#include "transport/transport_service_interface.hpp"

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

    // Called after every assignment of an observable field.
    std::function<void()> onChange;

    // --- observable fields
    const SessionState& state() const { return state_; }
    const std::string& receiverHost() const { return receiverHost_; }
    std::int64_t targetWidth() const { return targetWidth_; }
    std::int64_t targetHeight() const { return targetHeight_; }
    const std::optional<std::string>& lastErrorMessage() const { return lastErrorMessage_; }
    // Why capture sends test frames instead of the display; none while it
    // captures the display (or has not started).
    const std::optional<std::string>& captureProblem() const { return captureProblem_; }
    NetworkProtocol::VideoTransportMode requestedVideoTransportMode() const { return requestedVideoTransportMode_; }
    NetworkProtocol::VideoTransportMode negotiatedVideoTransportMode() const { return negotiatedVideoTransportMode_; }
    const std::string& configuredEndpointSummary() const { return configuredEndpointSummary_; }
    bool wiredPathAvailable() const { return wiredPathStatus_.value_or(false); }
    // False until the wired-path monitor has reported once.
    bool wiredPathKnown() const { return wiredPathStatus_.has_value(); }
    const std::vector<std::string>& localInterfaceDescriptions() const { return localInterfaceDescriptions_; }
    std::uint64_t sentFrameCount() const { return sentFrameCount_; }
    std::uint64_t droppedOutboundFrameCount() const { return droppedOutboundFrameCount_; }
    const std::optional<double>& sentFramesPerSecond() const { return sentFramesPerSecond_; }
    const std::optional<double>& sentMegabitsPerSecond() const { return sentMegabitsPerSecond_; }
    const std::optional<double>& heartbeatRoundTripMilliseconds() const { return heartbeatRoundTripMilliseconds_; }
    const std::optional<double>& estimatedDisplayLatencyMilliseconds() const {
        return estimatedDisplayLatencyMilliseconds_;
    }
    const std::optional<double>& captureToEncodeLatencyMilliseconds() const {
        return captureToEncodeLatencyMilliseconds_;
    }
    const std::optional<double>& encodeToReceiveLatencyMilliseconds() const {
        return encodeToReceiveLatencyMilliseconds_;
    }
    const std::optional<double>& receiveToRenderLatencyMilliseconds() const {
        return receiveToRenderLatencyMilliseconds_;
    }
    std::uint64_t tcpVideoFramesSent() const { return tcpVideoFramesSent_; }
    std::uint64_t tcpVideoFramesDropped() const { return tcpVideoFramesDropped_; }
    std::uint64_t tcpCursorFramesSent() const { return tcpCursorFramesSent_; }
    std::uint64_t cursorDatagramMotionPacketsSent() const { return cursorDatagramMotionPacketsSent_; }
    std::uint64_t cursorDatagramQueuedPacketsSent() const { return cursorDatagramQueuedPacketsSent_; }
    std::uint64_t cursorDatagramQueuedPacketsDropped() const { return cursorDatagramQueuedPacketsDropped_; }
    std::int64_t cursorDatagramPendingPackets() const { return cursorDatagramPendingPackets_; }
    std::uint64_t cursorDatagramSendErrors() const { return cursorDatagramSendErrors_; }
    const std::vector<VirtualDisplayMode>& availableDisplayModes() const { return availableDisplayModes_; }
    const std::optional<VirtualDisplayMode>& activeDisplayMode() const { return activeDisplayMode_; }
    DisplayResolutionPreference displayResolutionPreference() const { return displayResolutionPreference_; }
    const VirtualDisplayPreset& preferredDisplayPreset() const { return preferredDisplayPreset_; }
    NetworkProtocol::StreamingPipelinePreference streamingPipelinePreference() const {
        return streamingPipelinePreference_;
    }
    NetworkProtocol::StreamingPipelineMode resolvedStreamingPipelineMode() const {
        return resolvedStreamingPipelineMode_;
    }
    bool useReceiverSideCursorOverlay() const { return useReceiverSideCursorOverlay_; }
    bool useDynamicCursorAppearanceMirroring() const { return useDynamicCursorAppearanceMirroring_; }
    // "inactive", "display-link" or "timer".
    const std::string& cursorRefreshDriverMode() const { return cursorRefreshDriverMode_; }
    // Tracking is on for this display; none when it is off.
    const std::optional<std::uint32_t>& cursorRefreshDisplayID() const { return cursorRefreshDisplayID_; }
    std::uint64_t cursorRefreshTickCountTotal() const { return cursorRefreshTickCountTotal_; }
    // Pictures sent since tracking started.
    std::uint64_t cursorAppearancePacketSentCountTotal() const {
        return cursorAppearance_ ? cursorAppearance_->picturesSentCount() : 0;
    }
    // Sends the pointer's picture over the stream when it changed.
    void pollCursorAppearanceState(std::uint32_t displayID);
    // Restarts of pointer tracking since the last stopSession().
    std::uint64_t cursorPipelineRefreshCount() const { return cursorPipelineHealth_->refreshCount(); }
    bool cursorPipelineRefreshScheduled() const { return cursorPipelineHealth_->refreshPending(); }
    bool hasCursorPipelineRefreshTimer() const { return cursorPipelineHealth_->hasPeriodicTimer(); }
    // Per second over the last completed window of at least a second; none
    // until the first window after tracking started or stopped completes.
    const std::optional<double>& cursorDisplayLinkCallbacksPerSecond() const {
        return cursorRate(CursorRate::displayLinkCallbacks);
    }
    const std::optional<double>& cursorRefreshSourceCallbacksPerSecond() const {
        return cursorRate(CursorRate::refreshSourceCallbacks);
    }
    const std::optional<double>& cursorRefreshTicksPerSecond() const { return cursorRate(CursorRate::refreshTicks); }
    const std::optional<double>& cursorPollRequestsPerSecond() const { return cursorRate(CursorRate::pollRequests); }
    const std::optional<double>& cursorPollExecutionsPerSecond() const {
        return cursorRate(CursorRate::pollExecutions);
    }
    const std::optional<double>& cursorPollCoalescedPerSecond() const { return cursorRate(CursorRate::pollCoalesced); }
    const std::optional<double>& cursorPacketsSuppressedPerSecond() const {
        return cursorRate(CursorRate::packetsSuppressed);
    }
    const std::optional<double>& cursorPacketsSentPerSecond() const { return cursorRate(CursorRate::packetsSent); }

    // --- read by tests and diagnostics
    const std::vector<std::string>& desiredHosts() const { return desiredHosts_; }
    std::int64_t currentDesiredHostIndex() const { return currentDesiredHostIndex_; }
    std::uint16_t desiredPort() const { return desiredPort_; }
    bool shouldMaintainConnection() const { return shouldMaintainConnection_; }
    bool targetUsesHiDPI() const { return targetUsesHiDPI_; }
    VirtualDisplayServiceInterface& virtualDisplayService() { return *services_.virtualDisplayService; }
    const SenderFrameDispatchGate& frameDispatchGate() const { return frameDispatchGate_; }
    SenderCursorRefreshDriver& cursorRefreshDriver() { return *cursorRefreshDriver_; }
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
    // Hops to the main queue with the coordinator held weakly.
    void onMain(std::function<void(SenderSessionCoordinator&)> work);

    // session lifecycle
    void beginConnectionAttempt();
    // Whether a transport report is about the connection asked for last.
    bool isCurrentConnection(std::uint64_t connection) const;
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
    // Makes the session's display and schedules its modes and capture; when
    // none can be made, fails with the reason and tries again in 2 s.
    void createSessionDisplay();
    void handleDisplayTermination(std::uint32_t displayID, const std::string& reason);

    // What a timer or delayed step holds: the coordinator, given back only
    // while the session the step was made for is still the current one (no
    // connect, reconnect, refusal or stop since).
    class SessionStep {
    public:
        SessionStep(std::weak_ptr<SenderSessionCoordinator> coordinator, std::uint64_t session)
            : coordinator_(std::move(coordinator)), session_(session) {}
        std::shared_ptr<SenderSessionCoordinator> lock() const;

    private:
        std::weak_ptr<SenderSessionCoordinator> coordinator_;
        std::uint64_t session_;
    };
    SessionStep sessionStep();
    void armHelloTimeout();
    void startHeartbeatTimers();
    void stopHeartbeatTimers();
    void scheduleReconnect(const std::string& reason);
    void tearDownSession(bool sendHiddenState);
    void cancelCursorPipelineRefreshTimer();
    void rotateToAlternateHost(const std::string& reason);
    void requestRecoveryKeyFrameIfNeeded(double minimumIntervalSeconds);
    void clearLatencyFields();

    // frame path
    // Whether the encoder took the frame.
    bool handleCapturedFrame(const CapturedFrame& frame);
    void handleEncodedFrame(const EncodedFrame& frame);
    void recordOutboundFrame(const EncodedFrame& frame);
    void handleDroppedFrameCount(std::uint64_t total);
    void startTransportTelemetryTimer();
    void applyNegotiatedVideoTransport(const std::optional<NetworkProtocol::VideoTransportMode>& mode);

    // display negotiation
    void applyPreferredDisplayModeIfRunning();
    void changeDisplayMode(const VirtualDisplayMode& mode);
    NetworkProtocol::StreamingPipelineMode resolve(NetworkProtocol::StreamingPipelinePreference preference) const;

    // cursor tracking, its pictures, health and rates
    void startCursorTracking(std::uint32_t displayID);
    void stopCursorTracking(bool sendHiddenState);
    void resetCursorTrackingState();
    void installCursorEventMonitors(std::uint32_t displayID);
    void removeCursorEventMonitors();
    // An input event or a refresh tick for the display being tracked.
    void wakeCursorTracking(std::uint32_t displayID);
    void handleCursorRefresh();
    // The sampler measures its re-entry distance in points of the active mode.
    void updateCursorDisplayScale();
    void resetCursorRateWindows();
    void updatePeriodicCursorPipelineRefreshTimer();
    // The pointer as the overlay choice says: tracked and sent beside the
    // video, or left to capture, which draws it in.
    void followCursorOverlayChoice(std::uint32_t displayID);
    void updateCursorRates(const SenderCursorMotionSampler::DebugSnapshot& snapshot);

    // The published pointer rates, in the order they are computed.
    enum class CursorRate : std::size_t {
        displayLinkCallbacks,
        refreshSourceCallbacks,
        refreshTicks,
        pollRequests,
        pollExecutions,
        pollCoalesced,
        packetsSuppressed,
        packetsSent,
        count
    };
    const std::optional<double>& cursorRate(CursorRate rate) const {
        return cursorRates_[static_cast<std::size_t>(rate)];
    }

    MainQueue& mainQueue_;
    SenderSessionServices services_;
    SenderFrameDispatchGate frameDispatchGate_;
    FrameStageStatistics frameStageStatistics_;

    SessionState state_;
    std::string receiverHost_;
    std::int64_t targetWidth_ = 2560;
    std::int64_t targetHeight_ = 1440;
    std::optional<std::string> lastErrorMessage_;
    std::optional<std::string> captureProblem_;
    NetworkProtocol::VideoTransportMode requestedVideoTransportMode_ = NetworkProtocol::VideoTransportMode::tcp;
    NetworkProtocol::VideoTransportMode negotiatedVideoTransportMode_ = NetworkProtocol::VideoTransportMode::tcp;
    std::string configuredEndpointSummary_ = "-";
    // No report yet: the wired path is unknown, not absent.
    std::optional<bool> wiredPathStatus_;
    std::vector<std::string> localInterfaceDescriptions_;

    std::vector<std::string> desiredHosts_;
    std::int64_t currentDesiredHostIndex_ = 0;
    std::uint16_t desiredPort_ = NetworkProtocol::kDefaultPort;
    bool shouldMaintainConnection_ = false;
    bool currentHostCompletedHandshake_ = false;
    // A reconnect timer is armed and its attempt has not begun: the failure
    // that armed it may still report itself a second time (not ready, then
    // the error), which must not arm another or move to another host.
    bool reconnectScheduled_ = false;
    // Counts connections that became ready and sessions that started, so
    // that a delayed step acts only for the one it was made for.
    std::uint64_t connectionGeneration_ = 0;
    std::uint64_t sessionGeneration_ = 0;
    // The stream transport's number for the connection asked for last.
    std::uint64_t transportConnection_ = 0;
    // The display made for the running session; 0 when none.
    std::uint32_t sessionDisplayID_ = 0;
    // The receiver accepted the session but no display could be made yet:
    // the state says why, and creation is tried again every 2 s.
    bool waitingForDisplay_ = false;
    std::shared_ptr<TaskTimer> heartbeatTimer_;
    std::shared_ptr<TaskTimer> heartbeatTimeoutTimer_;
    std::shared_ptr<TaskTimer> transportTelemetryTimer_;
    std::shared_ptr<SenderCursorRefreshDriver> cursorRefreshDriver_;
    std::optional<std::uint32_t> cursorRefreshDisplayID_;
    bool cursorEventMonitorInstalled_ = false;
    std::uint64_t cursorRefreshTickCountTotal_ = 0;
    std::string cursorRefreshDriverMode_ = "inactive";
    // Null without a picture platform.
    std::unique_ptr<CursorAppearanceTracker> cursorAppearance_;
    // Restarts tracking when the sampler stalls, and every two minutes.
    std::unique_ptr<CursorPipelineHealth> cursorPipelineHealth_;
    std::array<std::optional<double>, static_cast<std::size_t>(CursorRate::count)> cursorRates_;
    std::array<CursorRateWindow, static_cast<std::size_t>(CursorRate::count)> cursorRateWindows_;
    // Uptime nanoseconds.
    std::optional<std::uint64_t> lastInboundHeartbeatAt_;
    std::optional<std::uint64_t> lastRecoveryKeyFrameRequestAt_;

    std::uint64_t sentFrameCount_ = 0;
    std::uint64_t droppedOutboundFrameCount_ = 0;
    std::optional<double> sentFramesPerSecond_;
    std::optional<double> sentMegabitsPerSecond_;
    std::optional<double> heartbeatRoundTripMilliseconds_;
    std::optional<double> estimatedDisplayLatencyMilliseconds_;
    std::optional<double> captureToEncodeLatencyMilliseconds_;
    std::optional<double> encodeToReceiveLatencyMilliseconds_;
    std::optional<double> receiveToRenderLatencyMilliseconds_;
    std::optional<std::uint64_t> outboundWindowStartNanoseconds_;
    std::uint64_t outboundWindowFrameCount_ = 0;
    std::uint64_t outboundWindowPayloadBytes_ = 0;
    std::uint64_t tcpVideoFramesSent_ = 0;
    std::uint64_t tcpVideoFramesDropped_ = 0;
    std::uint64_t tcpCursorFramesSent_ = 0;
    std::uint64_t cursorDatagramMotionPacketsSent_ = 0;
    std::uint64_t cursorDatagramQueuedPacketsSent_ = 0;
    std::uint64_t cursorDatagramQueuedPacketsDropped_ = 0;
    std::int64_t cursorDatagramPendingPackets_ = 0;
    std::uint64_t cursorDatagramSendErrors_ = 0;

    std::vector<VirtualDisplayMode> availableDisplayModes_;
    std::optional<VirtualDisplayMode> activeDisplayMode_;
    bool targetUsesHiDPI_ = true;
    std::int64_t receiverLogicalWidth_ = 0;
    std::int64_t receiverLogicalHeight_ = 0;
    DisplayResolutionPreference displayResolutionPreference_ = DisplayResolutionPreference::matchReceiver;
    VirtualDisplayPreset preferredDisplayPreset_;
    NetworkProtocol::StreamingPipelinePreference streamingPipelinePreference_ =
        NetworkProtocol::StreamingPipelinePreference::automatic;
    NetworkProtocol::StreamingPipelineMode resolvedStreamingPipelineMode_ =
        NetworkProtocol::StreamingPipelineMode::adaptiveUpscale;
    bool useReceiverSideCursorOverlay_ = false;
    bool useDynamicCursorAppearanceMirroring_ = true;
};

std::string_view toString(SenderSessionCoordinator::DisplayResolutionPreference preference);
std::optional<SenderSessionCoordinator::DisplayResolutionPreference>
displayResolutionPreferenceFromString(std::string_view text);

} // namespace pravex
