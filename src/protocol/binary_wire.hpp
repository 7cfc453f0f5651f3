#pragma once
// Binary layouts: the "QVVF" video frame body (magic, a zero byte, the JSON
// header's length, the header, then VPS, SPS, PPS and the payload) and the
// 21-byte "QVCM" cursor datagram. All integers big-endian.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "protocol/media_types.hpp"
#include "protocol/network_protocol.hpp"

namespace pravex {

inline constexpr std::uint32_t kMaxStreamRecordBodyBytes = 134'217'728;

struct BinaryFrameHeader {
    std::uint64_t frameIndex = 0;
    std::uint64_t timestampNanoseconds = 0;
    std::optional<std::uint64_t> encodeCompleteTimestampNanoseconds;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool isKeyFrame = false;
    VideoCodec codec = VideoCodec::hevcAVCC;
    std::int64_t bytesPerRow = 0;
    PixelFormat pixelFormat = PixelFormat::yuv420;
    std::int64_t payloadLength = 0;
    std::int64_t spsLength = 0;
    std::int64_t ppsLength = 0;
    std::optional<std::int64_t> vpsLength;

    friend bool operator==(const BinaryFrameHeader&, const BinaryFrameHeader&) = default;
};

struct BinaryFrameWire {
    // The body, with its 4-byte length prefix when asked; none when the
    // header cannot be encoded.
    static std::optional<Bytes> serialize(const EncodedFrame& encodedFrame, bool includeLengthPrefix);

    // The receiver's side: a body (no length prefix) split into its header
    // and the byte ranges behind it, which share the body's storage.
    struct Parsed {
        BinaryFrameHeader header;
        Bytes vps, sps, pps, payload;
    };
    static Result<Parsed> parse(const Bytes& body);
};

struct BinaryCursorWire {
    static constexpr std::size_t kSize = 21;
    static std::array<std::uint8_t, kSize> serialize(const CursorStatePayload& cursorState);
};

} // namespace pravex
