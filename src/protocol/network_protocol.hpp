#pragma once
// The control protocol between sender and receiver: the envelope, its
// message types and payload records with their JSON forms, the protocol
// error, and the policy functions shared by the session and the encoder.
//
// JSON rules: keys equal field names; optional fields are omitted when absent
// and accepted when absent or null; required keys are enforced; unknown keys
// are ignored; byte buffers are standard Base64 strings; enumeration values
// not listed fail decoding; non-finite doubles make encoding fail. Nothing
// here throws: failures come back as Error values with a description.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace pravex::NetworkProtocol {

inline constexpr std::uint16_t kProtocolVersion = 2;
inline constexpr std::uint16_t kDefaultPort = 50999;

enum class MessageType : std::uint8_t {
    hello = 1,
    helloAck = 2,
    heartbeat = 3,
    videoFrame = 4,
    requestKeyFrame = 5,
    cursorState = 6,
};
std::optional<MessageType> messageTypeFromRaw(std::uint64_t raw);
std::string_view toString(MessageType type);

enum class VideoTransportMode { tcp, udp };
enum class StreamingPipelinePreference { automatic, nativeDirect, adaptiveUpscale };
enum class StreamingPipelineMode { nativeDirect, adaptiveUpscale };
enum class VideoHardwareTier { highPerformanceRetina, balancedRetina };

inline constexpr StreamingPipelinePreference kAllStreamingPipelinePreferences[] = {
    StreamingPipelinePreference::automatic, StreamingPipelinePreference::nativeDirect,
    StreamingPipelinePreference::adaptiveUpscale};

std::string_view toString(VideoTransportMode mode);
std::string_view toString(StreamingPipelinePreference preference);
std::string_view toString(StreamingPipelineMode mode);
std::string_view toString(VideoHardwareTier tier);
std::optional<VideoTransportMode> videoTransportModeFromString(std::string_view text);
std::optional<StreamingPipelinePreference> streamingPipelinePreferenceFromString(std::string_view text);
std::optional<StreamingPipelineMode> streamingPipelineModeFromString(std::string_view text);

// ProtocolError.unsupportedVersion(received:expected:): domain
// "ProtocolError", code 0, values {received, expected}.
inline constexpr std::string_view kProtocolErrorDomain = "ProtocolError";
enum class ProtocolErrorCode : std::int64_t { unsupportedVersion = 0 };
constexpr std::string_view errorDomain(ProtocolErrorCode) { return kProtocolErrorDomain; }
Error unsupportedVersion(std::uint16_t received, std::uint16_t expected = kProtocolVersion);

} // namespace pravex::NetworkProtocol

namespace pravex {

enum class CursorOwnershipIntent { remote, localHandoff, hidden };
std::string_view toString(CursorOwnershipIntent intent);
std::optional<CursorOwnershipIntent> cursorOwnershipIntentFromString(std::string_view text);
// Position in declaration order: remote 0, localHandoff 1, hidden 2.
inline std::uint8_t position(CursorOwnershipIntent intent) { return static_cast<std::uint8_t>(intent); }

struct NetworkEnvelope {
    std::uint16_t version = NetworkProtocol::kProtocolVersion;
    NetworkProtocol::MessageType type = NetworkProtocol::MessageType::heartbeat;
    std::uint64_t sequenceNumber = 0;
    Bytes payload; // UTF-8 JSON of the payload record

    friend bool operator==(const NetworkEnvelope&, const NetworkEnvelope&) = default;
};

struct HelloPayload {
    std::string senderName;
    std::uint16_t requestedProtocolVersion = NetworkProtocol::kProtocolVersion;
    std::optional<NetworkProtocol::VideoTransportMode> preferredVideoTransport;
    std::int64_t targetWidth = 0;
    std::int64_t targetHeight = 0;

    friend bool operator==(const HelloPayload&, const HelloPayload&) = default;
};

struct ReceiverDisplayMetrics {
    std::int64_t logicalWidth = 0;
    std::int64_t logicalHeight = 0;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    double backingScaleFactor = 1.0;
    std::optional<double> refreshRateHz;

    friend bool operator==(const ReceiverDisplayMetrics&, const ReceiverDisplayMetrics&) = default;
};

struct HelloAckPayload {
    bool accepted = false;
    std::uint16_t acceptedProtocolVersion = NetworkProtocol::kProtocolVersion;
    std::string receiverName;
    std::optional<std::string> reason;
    std::optional<ReceiverDisplayMetrics> displayMetrics;
    std::optional<NetworkProtocol::VideoTransportMode> negotiatedVideoTransport;

    friend bool operator==(const HelloAckPayload&, const HelloAckPayload&) = default;
};

struct HeartbeatPayload {
    std::uint64_t transmitTimestampNanoseconds = 0;
    std::optional<std::uint64_t> originTimestampNanoseconds;
    std::optional<std::uint64_t> receiveTimestampNanoseconds;
    std::optional<std::uint64_t> renderedFrameIndex;
    std::optional<std::uint64_t> renderedFrameSenderTimestampNanoseconds;
    std::optional<std::uint64_t> renderedFrameSenderEncodeTimestampNanoseconds;
    std::optional<std::uint64_t> renderedFrameReceiverArrivalTimestampNanoseconds;
    std::optional<std::uint64_t> renderedFrameReceiverTimestampNanoseconds;

    friend bool operator==(const HeartbeatPayload&, const HeartbeatPayload&) = default;
};

struct KeyFrameRequestPayload {
    std::optional<std::uint64_t> failedFrameIndex;
    std::optional<std::string> reason;
    std::uint64_t requestedAtNanoseconds = 0;

    friend bool operator==(const KeyFrameRequestPayload&, const KeyFrameRequestPayload&) = default;
};

struct CursorAppearancePayload {
    std::uint64_t signature = 0;
    Bytes pngData;
    double widthPoints = 0;
    double heightPoints = 0;
    double hotSpotX = 0;
    double hotSpotY = 0;

    friend bool operator==(const CursorAppearancePayload&, const CursorAppearancePayload&) = default;
};

struct CursorStatePayload {
    std::uint64_t timestampNanoseconds = 0;
    double normalizedX = 0;
    double normalizedY = 0;
    bool isVisible = false;
    CursorOwnershipIntent ownershipIntent = CursorOwnershipIntent::remote;
    std::optional<CursorAppearancePayload> appearance;

    friend bool operator==(const CursorStatePayload&, const CursorStatePayload&) = default;
};

// JSON of the envelope and of each payload record (UTF-8 bytes).
Result<Bytes> encodeJSON(const NetworkEnvelope& envelope);
Result<Bytes> encodeJSON(const HelloPayload& payload);
Result<Bytes> encodeJSON(const HelloAckPayload& payload);
Result<Bytes> encodeJSON(const HeartbeatPayload& payload);
Result<Bytes> encodeJSON(const KeyFrameRequestPayload& payload);
Result<Bytes> encodeJSON(const CursorStatePayload& payload);

// Decodes the envelope only; the version is not checked here (the caller
// decides, see NetworkProtocol::unsupportedVersion).
Result<NetworkEnvelope> decodeNetworkEnvelope(std::span<const std::uint8_t> json);
Result<HelloPayload> decodeHelloPayload(std::span<const std::uint8_t> json);
Result<HelloAckPayload> decodeHelloAckPayload(std::span<const std::uint8_t> json);
Result<HeartbeatPayload> decodeHeartbeatPayload(std::span<const std::uint8_t> json);
Result<KeyFrameRequestPayload> decodeKeyFrameRequestPayload(std::span<const std::uint8_t> json);
Result<CursorStatePayload> decodeCursorStatePayload(std::span<const std::uint8_t> json);

// Decoding failures: domain "DecodingError"; description says what was wrong
// (malformed JSON, the missing key, the key with the wrong type or value).
inline constexpr std::string_view kDecodingErrorDomain = "DecodingError";
// Encoding failures (a non-finite double): domain "EncodingError".
inline constexpr std::string_view kEncodingErrorDomain = "EncodingError";

} // namespace pravex

namespace pravex::NetworkProtocol {

struct SenderHeartbeatEvaluation {
    double roundTripMilliseconds = 0;
    std::optional<double> estimatedDisplayLatencyMilliseconds;
    std::optional<double> captureToEncodeLatencyMilliseconds;
    std::optional<double> encodeToReceiveLatencyMilliseconds;
    std::optional<double> receiveToRenderLatencyMilliseconds;

    friend bool operator==(const SenderHeartbeatEvaluation&, const SenderHeartbeatEvaluation&) = default;
};

// Four-timestamp evaluation of a receiver heartbeat; none when the origin or
// receive timestamp is missing, or a timestamp does not fit signed 64 bits.
std::optional<SenderHeartbeatEvaluation> evaluateSenderHeartbeat(const HeartbeatPayload& heartbeat,
                                                                 std::uint64_t localReceiveTimestampNanoseconds);

std::int64_t recommendedVideoBitrateBps(std::int64_t width, std::int64_t height, std::int64_t fps);

// The tier of a processor brand string (the platform environment reads it).
VideoHardwareTier videoHardwareTier(std::string_view brand);

} // namespace pravex::NetworkProtocol
