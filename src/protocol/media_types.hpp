#pragma once
// The records that carry pictures through the sender: a captured frame from
// screen capture to the encoder, an encoded frame from the encoder to the
// stream transport, and the metadata they share. Plain values; their byte
// buffers are immutable and share storage.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace pravex {

enum class VideoCodec { h264AVCC, hevcAVCC, rawBGRA };
enum class PixelFormat { bgra8, yuv420, yuv422UYVY, yuv422YUYV };

std::string_view toString(VideoCodec codec);
std::string_view toString(PixelFormat format);
// Case-sensitive; a string that is not a raw value gives no value.
std::optional<VideoCodec> videoCodecFromString(std::string_view text);
std::optional<PixelFormat> pixelFormatFromString(std::string_view text);

struct FrameMetadata {
    std::uint64_t frameIndex = 0;
    std::uint64_t timestampNanoseconds = 0;
    std::optional<std::uint64_t> encodeCompleteTimestampNanoseconds;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool isKeyFrame = false;

    friend bool operator==(const FrameMetadata&, const FrameMetadata&) = default;
};

// When a picture passed each stage on its way through this process, in
// uptime nanoseconds; 0 where a stage was not timed. Kept in memory only:
// nothing of it goes on the wire.
struct FrameStageTimes {
    std::uint64_t grabStartNanoseconds = 0;       // the capture began reading the screen
    std::uint64_t grabEndNanoseconds = 0;         // the screen's pixels were read
    std::uint64_t convertEndNanoseconds = 0;      // the picture was ready in the encoder's format
    std::uint64_t handedToEncoderNanoseconds = 0; // the capture offered it to the encoder
    std::uint64_t encodeStartNanoseconds = 0;     // the encoder began with it
    std::uint64_t encodeEndNanoseconds = 0;       // its encoded output came out

    friend bool operator==(const FrameStageTimes&, const FrameStageTimes&) = default;
};

// An image held by a capture or conversion backend; defined in media/.
class PixelBuffer;

struct CapturedFrame {
    FrameMetadata metadata;
    Bytes rawData; // pixel rows when there is no pixelBuffer
    std::int64_t bytesPerRow = 0;
    PixelFormat pixelFormat = PixelFormat::bgra8;
    std::shared_ptr<const PixelBuffer> pixelBuffer; // may be null
    FrameStageTimes stages;
    // Held while the frame is on its way to the encoder and inside it; lets
    // capture know when the encoder can take another picture. May be null.
    std::shared_ptr<const void> inFlightToken;
};

struct EncodedFrame {
    FrameMetadata metadata;
    VideoCodec codec = VideoCodec::hevcAVCC;
    Bytes payload; // one access unit, length-prefixed NAL units, no parameter sets
    bool isKeyFrame = false;
    std::int64_t sourceBytesPerRow = 0;
    PixelFormat sourcePixelFormat = PixelFormat::yuv420;
    std::int64_t targetBitrateKbps = 0;
    std::int64_t targetFramesPerSecond = 0;
    std::optional<Bytes> h264SPS; // for hevcAVCC: the HEVC SPS
    std::optional<Bytes> h264PPS; // for hevcAVCC: the HEVC PPS
    std::optional<Bytes> hevcVPS;
    FrameStageTimes stages;

    friend bool operator==(const EncodedFrame&, const EncodedFrame&) = default;
};

} // namespace pravex
