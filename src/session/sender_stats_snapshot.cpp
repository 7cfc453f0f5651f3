/*
 * Copies the sender's figures out of the session coordinator once and renders the copy as text
 * lines or as JSON. The constructor is the only place that reads the coordinator; lines() and
 * json() work from the copied members alone, so both describe the same moment and need no
 * coordinator any more. The helpers above the constructor turn states, pipeline choices and
 * optional measurements into words while the copy is made. Because the coordinator's fields belong
 * to the main queue, a snapshot of a live one has to be constructed there.
 */
#include "session/sender_stats_snapshot.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "session/sender_session_coordinator.hpp"

namespace pravex {

namespace {

// Two decimals and the unit, or "-" when nothing has been measured. A measured zero stays distinct
// from a missing value: 0.0 with "fps" gives "0.00 fps", and 59.9 gives "59.90 fps".
std::string figure(const std::optional<double>& value, const char* unit) {
    return value ? fmt::format("{:.2f} {}", *value, unit) : "-";
}

// The running state reads "streaming", and a failure carries its message, so this text is
// open-ended; connectionText() gives the fixed word "failed" for the same state.
std::string stateText(const SessionState& s) {
    switch (s.kind) {
    case SessionState::Kind::idle:
        return "idle";
    case SessionState::Kind::connecting:
        return "connecting";
    case SessionState::Kind::waitingForAck:
        return "waiting_for_ack";
    case SessionState::Kind::connected:
        return "connected";
    case SessionState::Kind::running:
        return "streaming";
    case SessionState::Kind::failed:
        return "failed: " + s.message;
    }
    // Reached only when the kind matches none of the cases above. With no default label, a
    // compiler that checks switches over enums can point out a newly added kind.
    return {};
}

// A coarser view than stateText(): connected and running both count as "success", since the link
// is up in either, and the reason of a failure is left out.
std::string connectionText(const SessionState& s) {
    switch (s.kind) {
    case SessionState::Kind::idle:
        return "not_connected";
    case SessionState::Kind::connecting:
        return "connecting";
    case SessionState::Kind::waitingForAck:
        return "handshaking";
    case SessionState::Kind::connected:
    case SessionState::Kind::running:
        return "success";
    case SessionState::Kind::failed:
        return "failed";
    }
    return {};
}

// Names what the user chose, so "Automatic" is a possible answer here. The overload below names
// the mode that choice was resolved to, which has no automatic value.
std::string pipelineText(NetworkProtocol::StreamingPipelinePreference p) {
    switch (p) {
    case NetworkProtocol::StreamingPipelinePreference::automatic:
        return "Automatic";
    case NetworkProtocol::StreamingPipelinePreference::nativeDirect:
        return "Native Direct";
    case NetworkProtocol::StreamingPipelinePreference::adaptiveUpscale:
        return "Adaptive Upscale";
    }
    return {};
}

// Whatever is not nativeDirect reads "Adaptive Upscale", so a further mode would need its own
// branch to be named correctly.
std::string pipelineText(NetworkProtocol::StreamingPipelineMode m) {
    return m == NetworkProtocol::StreamingPipelineMode::nativeDirect ? "Native Direct" : "Adaptive Upscale";
}

} // namespace

// With a null coordinator every member keeps its initial value, and lines() and json() can still
// be called. Otherwise the values are copied, and later changes in the coordinator do not reach
// this snapshot.
SenderStatsSnapshot::SenderStatsSnapshot(const SenderSessionCoordinator* c) {
    if (!c) return;
    // The qualification is needed: inside the constructor the member stateText hides the function
    // of the same name, and the plain name would mean the string. The same holds for
    // connectionText on the next line.
    stateText = pravex::stateText(c->state());
    connectionText = pravex::connectionText(c->state());
    sentFrameCount = c->sentFrameCount();
    droppedOutboundFrameCount = c->droppedOutboundFrameCount();
    tcpVideoFramesSent = c->tcpVideoFramesSent();
    tcpVideoFramesDropped = c->tcpVideoFramesDropped();
    // The coordinator changes these two without calling onChange, so someone who only waits for
    // notifications would miss their movement; they travel with the other figures here.
    kernelUnsentBytes = c->kernelUnsentBytes();
    kernelQueuedBytes = c->kernelQueuedBytes();
    adaptsStream = c->adaptsStream();
    streamScale = c->streamScale();
    // This is 0 while not streaming, so lines() then shows a target of 0.00 Mbps rather than "-".
    targetBitrateBps = c->streamTargetBitrateBps();
    linkDeliveryRateBps = c->linkDeliveryRateBps();
    adaptationChanges = c->streamAdaptationChanges();
    tcpCursorFramesSent = c->tcpCursorFramesSent();
    cursorDatagramMotionPacketsSent = c->cursorDatagramMotionPacketsSent();
    cursorDatagramQueuedPacketsSent = c->cursorDatagramQueuedPacketsSent();
    cursorDatagramQueuedPacketsDropped = c->cursorDatagramQueuedPacketsDropped();
    cursorDatagramPendingPackets = c->cursorDatagramPendingPackets();
    cursorDatagramSendErrors = c->cursorDatagramSendErrors();
    cursorRefreshDriverMode = c->cursorRefreshDriverMode();
    // The rates become text at this point, so json() also carries them as strings with their unit.
    // For callbacks, polls and packets "fps" simply means per second.
    cursorRefreshSourceCallbacksPerSecondText = figure(c->cursorRefreshSourceCallbacksPerSecond(), "fps");
    cursorDisplayLinkCallbacksPerSecondText = figure(c->cursorDisplayLinkCallbacksPerSecond(), "fps");
    cursorRefreshTicksPerSecondText = figure(c->cursorRefreshTicksPerSecond(), "fps");
    cursorPollRequestsPerSecondText = figure(c->cursorPollRequestsPerSecond(), "fps");
    cursorPollExecutionsPerSecondText = figure(c->cursorPollExecutionsPerSecond(), "fps");
    cursorPollCoalescedPerSecondText = figure(c->cursorPollCoalescedPerSecond(), "fps");
    cursorPacketsSuppressedPerSecondText = figure(c->cursorPacketsSuppressedPerSecond(), "fps");
    cursorPacketsSentPerSecondText = figure(c->cursorPacketsSentPerSecond(), "fps");
    sentFramesPerSecondText = figure(c->sentFramesPerSecond(), "fps");
    sentMegabitsPerSecondText = figure(c->sentMegabitsPerSecond(), "Mbps");
    heartbeatRoundTripText = figure(c->heartbeatRoundTripMilliseconds(), "ms");
    estimatedDisplayLatencyText = figure(c->estimatedDisplayLatencyMilliseconds(), "ms");
    captureToEncodeLatencyText = figure(c->captureToEncodeLatencyMilliseconds(), "ms");
    encodeToReceiveLatencyText = figure(c->encodeToReceiveLatencyMilliseconds(), "ms");
    receiveToRenderLatencyText = figure(c->receiveToRenderLatencyMilliseconds(), "ms");
    configuredEndpointSummary = c->configuredEndpointSummary();
    // The negotiated transport is shown, not the requested one, and anything other than tcp reads
    // "UDP".
    videoTransportText = c->negotiatedVideoTransportMode() == NetworkProtocol::VideoTransportMode::tcp ? "TCP" : "UDP";
    displayResolutionSummaryText =
        c->displayResolutionPreference() == SenderSessionCoordinator::DisplayResolutionPreference::matchReceiver
            ? "Match Receiver"
            : "Fixed " + c->preferredDisplayPreset().label();
    // Choice first, outcome second, for example "Automatic -> Native Direct".
    streamingPipelineSummaryText =
        pipelineText(c->streamingPipelinePreference()) + " -> " + pipelineText(c->resolvedStreamingPipelineMode());
    // The shape mirroring setting is mentioned only with the overlay on; with it off the text is
    // the same whether mirroring is enabled or not.
    if (!c->useReceiverSideCursorOverlay()) {
        cursorModeSummaryText = "Native Cursor Capture";
    } else {
        cursorModeSummaryText = c->useDynamicCursorAppearanceMirroring() ? "Side Cursor Overlay + Shape Mirroring"
                                                                         : "Side Cursor Overlay + Arrow Cursor";
    }
    negotiatedDisplayText = fmt::format("{}x{}", c->targetWidth(), c->targetHeight());
    // Until the wired-path monitor has reported, nothing has been checked:
    // the text stays "unknown" and no warning claims the route is missing.
    if (c->wiredPathKnown()) {
        // Once a report exists, the text and the warning always agree: an available path leaves
        // the warning empty, and lines() takes an empty warning as nothing to print.
        wiredPathText = c->wiredPathAvailable() ? "available" : "not available";
        wiredWarning = c->wiredPathAvailable()
                           ? std::string()
                           : "No wired route currently available. Verify Thunderbolt Bridge and cable link.";
    }
    localInterfaceDescriptions = c->localInterfaceDescriptions();
    // No problem becomes an empty string, which lines() skips and json() still writes under its
    // key.
    captureProblem = c->captureProblem().value_or("");
    // The per-stage timings appear only in json(); lines() does not print them.
    frameStages = c->frameStageSummaries();
}

// The lines of the initial list are always present and in this order; what follows them depends on
// the content, so the total number of lines varies.
std::vector<std::string> SenderStatsSnapshot::lines() const {
    std::vector<std::string> out = {
        "State: " + stateText,
        "Connection: " + connectionText,
        fmt::format("Sent Frames: {}", sentFrameCount),
        fmt::format("Dropped Outbound Frames: {}", droppedOutboundFrameCount),
        fmt::format("TCP Video Frames Sent: {}", tcpVideoFramesSent),
        fmt::format("TCP Video Frames Dropped: {}", tcpVideoFramesDropped),
        fmt::format("TCP Cursor Frames Sent: {}", tcpCursorFramesSent),
        fmt::format("Kernel Send Queue: {} B unsent, {} B queued", kernelUnsentBytes, kernelQueuedBytes),
        fmt::format("Stream Adaptation: {}, scale {:.2f}, target {:.2f} Mbps, link delivers {:.2f} Mbps, {} changes",
                    adaptsStream ? "on" : "off", streamScale, static_cast<double>(targetBitrateBps) / 1e6,
                    static_cast<double>(linkDeliveryRateBps) / 1e6, adaptationChanges),
        fmt::format("Cursor UDP Motion Packets Sent: {}", cursorDatagramMotionPacketsSent),
        fmt::format("Cursor UDP Queued Packets Sent: {}", cursorDatagramQueuedPacketsSent),
        fmt::format("Cursor UDP Queued Packets Dropped: {}", cursorDatagramQueuedPacketsDropped),
        fmt::format("Cursor UDP Pending Packets: {}", cursorDatagramPendingPackets),
        fmt::format("Cursor UDP Send Errors: {}", cursorDatagramSendErrors),
        "Cursor Refresh Driver Mode: " + cursorRefreshDriverMode,
        "Cursor Refresh Source Callbacks: " + cursorRefreshSourceCallbacksPerSecondText,
        "Cursor Display-Link Callbacks: " + cursorDisplayLinkCallbacksPerSecondText,
        "Cursor Main-Actor Refresh Ticks: " + cursorRefreshTicksPerSecondText,
        "Cursor Poll Requests: " + cursorPollRequestsPerSecondText,
        "Cursor Poll Executions: " + cursorPollExecutionsPerSecondText,
        "Cursor Poll Coalesced: " + cursorPollCoalescedPerSecondText,
        "Cursor Packets Suppressed: " + cursorPacketsSuppressedPerSecondText,
        "Cursor Packets Sent Rate: " + cursorPacketsSentPerSecondText,
        "Send Rate: " + sentFramesPerSecondText,
        "Send Throughput: " + sentMegabitsPerSecondText,
        "Heartbeat RTT: " + heartbeatRoundTripText,
        "Est. Display Latency: " + estimatedDisplayLatencyText,
        "Capture -> Encode: " + captureToEncodeLatencyText,
        "Encode -> Receive: " + encodeToReceiveLatencyText,
        "Receive -> Render: " + receiveToRenderLatencyText,
        "Configured Endpoint: " + configuredEndpointSummary,
        "Video Transport: " + videoTransportText,
        "Display Resolution: " + displayResolutionSummaryText,
        "Streaming Pipeline: " + streamingPipelineSummaryText,
        "Cursor Mode: " + cursorModeSummaryText,
        "Negotiated Display: " + negotiatedDisplayText,
        "Wired Path: " + wiredPathText,
    };
    // The warning is a full sentence and goes out without a label, unlike the capture problem
    // below it.
    if (!wiredWarning.empty()) out.push_back(wiredWarning);
    if (!captureProblem.empty()) out.push_back("Screen Capture: " + captureProblem);
    // An empty list still yields a line, so it cannot be mistaken for a missing section. Two
    // interfaces add three lines: the heading and one for each.
    if (localInterfaceDescriptions.empty()) {
        out.push_back("Local Interfaces: none detected");
    } else {
        out.push_back("Local Interfaces:");
        for (const auto& line : localInterfaceDescriptions)
            out.push_back(line);
    }
    return out;
}

// ordered_json keeps the keys in the order they are assigned, where the plain json type would sort
// them. Every key is written on each call, even when its value is empty.
std::string SenderStatsSnapshot::json() const {
    nlohmann::ordered_json j;
    j["stateText"] = stateText;
    j["connectionText"] = connectionText;
    j["sentFrameCount"] = sentFrameCount;
    j["droppedOutboundFrameCount"] = droppedOutboundFrameCount;
    j["tcpVideoFramesSent"] = tcpVideoFramesSent;
    j["tcpVideoFramesDropped"] = tcpVideoFramesDropped;
    j["tcpCursorFramesSent"] = tcpCursorFramesSent;
    j["kernelUnsentBytes"] = kernelUnsentBytes;
    j["kernelQueuedBytes"] = kernelQueuedBytes;
    j["adaptsStream"] = adaptsStream;
    j["streamScale"] = streamScale;
    // Both rates are plain bits per second here, while lines() divides them by a million: 12500000
    // in the JSON is 12.50 Mbps in the text.
    j["targetBitrateBps"] = targetBitrateBps;
    j["linkDeliveryRateBps"] = linkDeliveryRateBps;
    j["adaptationChanges"] = adaptationChanges;
    j["cursorDatagramMotionPacketsSent"] = cursorDatagramMotionPacketsSent;
    j["cursorDatagramQueuedPacketsSent"] = cursorDatagramQueuedPacketsSent;
    j["cursorDatagramQueuedPacketsDropped"] = cursorDatagramQueuedPacketsDropped;
    j["cursorDatagramPendingPackets"] = cursorDatagramPendingPackets;
    j["cursorDatagramSendErrors"] = cursorDatagramSendErrors;
    j["cursorRefreshDriverMode"] = cursorRefreshDriverMode;
    j["cursorRefreshSourceCallbacksPerSecondText"] = cursorRefreshSourceCallbacksPerSecondText;
    j["cursorDisplayLinkCallbacksPerSecondText"] = cursorDisplayLinkCallbacksPerSecondText;
    j["cursorRefreshTicksPerSecondText"] = cursorRefreshTicksPerSecondText;
    j["cursorPollRequestsPerSecondText"] = cursorPollRequestsPerSecondText;
    j["cursorPollExecutionsPerSecondText"] = cursorPollExecutionsPerSecondText;
    j["cursorPollCoalescedPerSecondText"] = cursorPollCoalescedPerSecondText;
    j["cursorPacketsSuppressedPerSecondText"] = cursorPacketsSuppressedPerSecondText;
    j["cursorPacketsSentPerSecondText"] = cursorPacketsSentPerSecondText;
    j["sentFramesPerSecondText"] = sentFramesPerSecondText;
    j["sentMegabitsPerSecondText"] = sentMegabitsPerSecondText;
    j["heartbeatRoundTripText"] = heartbeatRoundTripText;
    j["estimatedDisplayLatencyText"] = estimatedDisplayLatencyText;
    j["captureToEncodeLatencyText"] = captureToEncodeLatencyText;
    j["encodeToReceiveLatencyText"] = encodeToReceiveLatencyText;
    j["receiveToRenderLatencyText"] = receiveToRenderLatencyText;
    j["configuredEndpointSummary"] = configuredEndpointSummary;
    j["videoTransportText"] = videoTransportText;
    j["displayResolutionSummaryText"] = displayResolutionSummaryText;
    j["streamingPipelineSummaryText"] = streamingPipelineSummaryText;
    j["cursorModeSummaryText"] = cursorModeSummaryText;
    j["negotiatedDisplayText"] = negotiatedDisplayText;
    j["wiredPathText"] = wiredPathText;
    // An empty string means no warning, so a reader has to test the value and not whether the key
    // exists.
    j["wiredWarning"] = wiredWarning;
    j["captureProblem"] = captureProblem;
    j["localInterfaceDescriptions"] = localInterfaceDescriptions;
    // Starting from an explicit object makes an empty set of stages come out as {}; a
    // default-constructed value would be written as null.
    nlohmann::ordered_json stages = nlohmann::ordered_json::object();
    for (const auto& summary : frameStages) {
        nlohmann::ordered_json figures;
        figures["frames"] = summary.frames;
        figures["p50Milliseconds"] = summary.p50Milliseconds;
        figures["p95Milliseconds"] = summary.p95Milliseconds;
        figures["meanMilliseconds"] = summary.meanMilliseconds;
        // The stage's name is the key, so two summaries of one stage would leave only the later
        // one.
        stages[std::string(frameStageName(summary.stage))] = figures;
    }
    j["frameStages"] = stages;
    // Indents by two spaces and leaves non-ASCII characters as UTF-8 instead of escaping them. The
    // replace handler puts U+FFFD in place of invalid UTF-8; with the default strict handler, one
    // bad byte in an error message or interface description would make dump() throw and lose the
    // whole report.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace pravex
