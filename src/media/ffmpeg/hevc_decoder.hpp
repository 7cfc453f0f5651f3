#pragma once
// Decodes the sender's HEVC frames with libavcodec: for the reference
// receiver and for tests that look at what the encoder produced.
//
//   auto decoder = HevcDecoder::create();            // Result<std::unique_ptr<HevcDecoder>>
//   auto picture = (*decoder)->decode(encodedFrame);  // Result<DecodedPicture>
//   if (picture) show(picture->width(), picture->height(), picture->bgra());
//
// Feed frames in stream order, starting at a key frame. Each call takes the
// frame's parameter sets (raw NAL units, any of them may be absent) and its
// payload (NAL units behind 4-byte big-endian lengths) and returns the picture
// of that frame. A payload whose lengths do not add up is refused without
// being decoded. After an error, wait for the next key frame.
//
// One decoder per stream; not thread-safe, use it from one thread at a time.
// Never throws.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "protocol/media_types.hpp"

struct AVCodecContext;
struct AVFrame;

namespace pravex::ffmpeg {

enum class HevcDecoderError : std::int64_t {
    decoderUnavailable, // libavcodec has no HEVC decoder or it does not open (status)
    malformedPayload,   // a length field runs past the payload, or the payload is empty
    decodeFailed,       // libavcodec refused the data (status)
    noPicture,          // the data decoded to no picture (parameter sets only, or a skipped frame)
};
constexpr std::string_view errorDomain(HevcDecoderError) { return "HevcDecoderError"; }

// One decoded picture, 8-bit 4:2:0 inside; shared, immutable.
class DecodedPicture {
public:
    int width() const;
    int height() const;
    // Rows of width × 4 bytes in B, G, R, A order (alpha 255), converted with
    // the matrix and range the stream signals (BT.709 limited range when it
    // signals none). Empty if the conversion cannot be set up.
    std::vector<std::uint8_t> bgra() const;
    // Rows of width × 3 bytes in R, G, B order, converted the same way.
    std::vector<std::uint8_t> rgb() const;
    // Rows of width bytes: the decoded luma itself, without conversion.
    std::vector<std::uint8_t> luma() const;

    // The decoded planes themselves, without a copy: Y at full size, U and V
    // at half width and height. None unless the picture is 8-bit planar
    // 4:2:0. The pointers live as long as this picture (or a copy of it).
    struct Plane {
        const std::uint8_t* data = nullptr;
        int stride = 0;
    };
    std::optional<std::array<Plane, 3>> yuv420Planes() const;
    // Whether the stream signals full-range samples (limited range otherwise).
    bool fullRange() const;

private:
    friend class HevcDecoder;
    explicit DecodedPicture(std::shared_ptr<const AVFrame> frame) : frame_(std::move(frame)) {}
    std::vector<std::uint8_t> convert(int avPixelFormat, int bytesPerPixel) const;
    std::shared_ptr<const AVFrame> frame_;
};

class HevcDecoder {
public:
    static Result<std::unique_ptr<HevcDecoder>> create();
    ~HevcDecoder();
    HevcDecoder(const HevcDecoder&) = delete;
    HevcDecoder& operator=(const HevcDecoder&) = delete;

    Result<DecodedPicture> decode(const std::optional<Bytes>& vps, const std::optional<Bytes>& sps,
                                  const std::optional<Bytes>& pps, const Bytes& payload);
    // The frame's hevcVPS, h264SPS (the HEVC SPS) and h264PPS (the HEVC PPS).
    Result<DecodedPicture> decode(const EncodedFrame& frame) {
        return decode(frame.hevcVPS, frame.h264SPS, frame.h264PPS, frame.payload);
    }

private:
    struct ContextDeleter {
        void operator()(AVCodecContext* context) const;
    };
    explicit HevcDecoder(std::unique_ptr<AVCodecContext, ContextDeleter> context);
    std::unique_ptr<AVCodecContext, ContextDeleter> context_;
};

} // namespace pravex::ffmpeg
