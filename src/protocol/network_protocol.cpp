/*
 * Turns the protocol's enumerations into text and back, checks raw message type numbers, and
 * builds the version mismatch error. Parsing is exact and case-sensitive, and text that matches no
 * name gives no value rather than a default. Except for the pipeline preference, the names are
 * written out separately in each direction, so a changed spelling has to be changed in both.
 */
#include "protocol/network_protocol.hpp"

#include <fmt/format.h>

namespace pravex::NetworkProtocol {

std::optional<MessageType> messageTypeFromRaw(std::uint64_t raw) {
    // Checked at 64 bits, before the cast narrows to the 8-bit enumeration: 257 would otherwise
    // become 1 and pass as hello. The upper bound has to grow with the enumeration.
    if (raw < 1 || raw > 6) return std::nullopt;
    return static_cast<MessageType>(raw);
}

std::string_view toString(MessageType type) {
    switch (type) {
    case MessageType::hello:
        return "hello";
    case MessageType::helloAck:
        return "helloAck";
    case MessageType::heartbeat:
        return "heartbeat";
    case MessageType::videoFrame:
        return "videoFrame";
    case MessageType::requestKeyFrame:
        return "requestKeyFrame";
    case MessageType::cursorState:
        return "cursorState";
    }
    // Reached only by a value outside the enumeration, which messageTypeFromRaw does not produce.
    return "unknown";
}

// Anything but tcp is named udp, so a third mode would need its own branch here.
std::string_view toString(VideoTransportMode mode) { return mode == VideoTransportMode::tcp ? "tcp" : "udp"; }

std::string_view toString(StreamingPipelinePreference preference) {
    switch (preference) {
    case StreamingPipelinePreference::automatic:
        return "automatic";
    case StreamingPipelinePreference::nativeDirect:
        return "nativeDirect";
    case StreamingPipelinePreference::adaptiveUpscale:
        return "adaptiveUpscale";
    }
    return {};
}

std::string_view toString(StreamingPipelineMode mode) {
    return mode == StreamingPipelineMode::nativeDirect ? "nativeDirect" : "adaptiveUpscale";
}

std::string_view toString(VideoHardwareTier tier) {
    return tier == VideoHardwareTier::highPerformanceRetina ? "highPerformanceRetina" : "balancedRetina";
}

std::optional<VideoTransportMode> videoTransportModeFromString(std::string_view text) {
    if (text == "tcp") return VideoTransportMode::tcp;
    if (text == "udp") return VideoTransportMode::udp;
    return std::nullopt;
}

std::optional<StreamingPipelinePreference> streamingPipelinePreferenceFromString(std::string_view text) {
    // Compares against toString, so the spelling lives in one place; a preference left out of the
    // list could be named but not parsed.
    for (auto p : kAllStreamingPipelinePreferences) {
        if (toString(p) == text) return p;
    }
    return std::nullopt;
}

// "automatic" gives no value here: it is a preference, not a mode.
std::optional<StreamingPipelineMode> streamingPipelineModeFromString(std::string_view text) {
    if (text == "nativeDirect") return StreamingPipelineMode::nativeDirect;
    if (text == "adaptiveUpscale") return StreamingPipelineMode::adaptiveUpscale;
    return std::nullopt;
}

Error unsupportedVersion(std::uint16_t received, std::uint16_t expected) {
    // The values keep the order received, expected. Receiving 1 where 2 is expected reads
    // "Unsupported protocol version 1 (expected 2)".
    return makeError(ProtocolErrorCode::unsupportedVersion,
                     fmt::format("Unsupported protocol version {} (expected {})", received, expected),
                     {received, expected});
}

} // namespace pravex::NetworkProtocol

namespace pravex {

std::string_view toString(CursorOwnershipIntent intent) {
    switch (intent) {
    case CursorOwnershipIntent::remote:
        return "remote";
    case CursorOwnershipIntent::localHandoff:
        return "localHandoff";
    case CursorOwnershipIntent::hidden:
        return "hidden";
    }
    return {};
}

std::optional<CursorOwnershipIntent> cursorOwnershipIntentFromString(std::string_view text) {
    if (text == "remote") return CursorOwnershipIntent::remote;
    if (text == "localHandoff") return CursorOwnershipIntent::localHandoff;
    if (text == "hidden") return CursorOwnershipIntent::hidden;
    return std::nullopt;
}

} // namespace pravex
