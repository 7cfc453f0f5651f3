#pragma once
// A copy of the figures the statistics window shows, taken from the
// coordinator on the main queue, with the window's labels and formats.
// The headless program prints the same lines and writes them as JSON.

#include <cstdint>
#include <string>
#include <vector>

#include "session/frame_stage_statistics.hpp"

namespace pravex {

class SenderSessionCoordinator;

struct SenderStatsSnapshot {
    std::string stateText = "idle";
    std::string connectionText = "not_connected";
    std::uint64_t sentFrameCount = 0;
    std::uint64_t droppedOutboundFrameCount = 0;
    std::uint64_t tcpVideoFramesSent = 0;
    std::uint64_t tcpVideoFramesDropped = 0;
    std::uint64_t tcpCursorFramesSent = 0;
    // What the kernel holds of the stream's bytes: not yet sent, and not yet
    // acknowledged plus not yet sent.
    std::uint64_t kernelUnsentBytes = 0;
    std::uint64_t kernelQueuedBytes = 0;
    // The stream's adaptation to the link and the machine.
    bool adaptsStream = true;
    double streamScale = 1.0;
    std::int64_t targetBitrateBps = 0;
    std::uint64_t linkDeliveryRateBps = 0;
    std::uint64_t adaptationChanges = 0;
    std::uint64_t cursorDatagramMotionPacketsSent = 0;
    std::uint64_t cursorDatagramQueuedPacketsSent = 0;
    std::uint64_t cursorDatagramQueuedPacketsDropped = 0;
    std::int64_t cursorDatagramPendingPackets = 0;
    std::uint64_t cursorDatagramSendErrors = 0;
    std::string cursorRefreshDriverMode = "-";
    std::string cursorRefreshSourceCallbacksPerSecondText = "-";
    std::string cursorDisplayLinkCallbacksPerSecondText = "-";
    std::string cursorRefreshTicksPerSecondText = "-";
    std::string cursorPollRequestsPerSecondText = "-";
    std::string cursorPollExecutionsPerSecondText = "-";
    std::string cursorPollCoalescedPerSecondText = "-";
    std::string cursorPacketsSuppressedPerSecondText = "-";
    std::string cursorPacketsSentPerSecondText = "-";
    std::string sentFramesPerSecondText = "-";
    std::string sentMegabitsPerSecondText = "-";
    std::string heartbeatRoundTripText = "-";
    std::string estimatedDisplayLatencyText = "-";
    std::string captureToEncodeLatencyText = "-";
    std::string encodeToReceiveLatencyText = "-";
    std::string receiveToRenderLatencyText = "-";
    std::string configuredEndpointSummary = "-";
    std::string videoTransportText = "TCP";
    std::string displayResolutionSummaryText = "-";
    std::string streamingPipelineSummaryText = "-";
    std::string cursorModeSummaryText = "-";
    std::string negotiatedDisplayText = "-";
    std::string wiredPathText = "unknown";
    std::string wiredWarning;
    // Empty while the display itself is captured.
    std::string captureProblem;
    std::vector<std::string> localInterfaceDescriptions;
    // Where the recent frames' time went; in the JSON only, as "frameStages":
    // {"grab": {"frames", "p50Milliseconds", "p95Milliseconds", "meanMilliseconds"}, ...}.
    std::vector<FrameStageSummary> frameStages;

    // The empty snapshot without a coordinator.
    SenderStatsSnapshot() = default;
    explicit SenderStatsSnapshot(const SenderSessionCoordinator* coordinator);

    // The window's lines, group "Status" then group "Diagnostics".
    std::vector<std::string> lines() const;
    // One JSON object whose keys are the field names above.
    std::string json() const;
};

} // namespace pravex
