#pragma once
// What EncoderService needs of a video encoder facility: a compression
// session made for one picture size, configured property by property, fed
// pixel buffers with a per-frame output handler, and invalidated when done.
// The FFmpeg backend is in ffmpeg/; tests use a fake.
//
// Statuses are signed 32-bit codes: 0 is success, anything else is the
// facility's own failure code and is passed on untouched (the service logs
// it or carries it in its error).
//
// Threads: a session's operations may be called from any thread; output
// handlers run on a thread of the facility's choosing, one call per frame
// that encodeFrame accepted (status 0), unless the session is invalidated
// first, which drops pending frames without calling their handlers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "media/pixel_buffer.hpp"

namespace pravex {

// Failure codes of our own backends, chosen clear of FFmpeg's AVERROR range.
namespace CompressionStatus {
inline constexpr std::int32_t ok = 0;
inline constexpr std::int32_t propertyNotSupported = -12900;
inline constexpr std::int32_t invalidParameter = -12902;
inline constexpr std::int32_t invalidSession = -12903;
} // namespace CompressionStatus

// Codec type of HEVC, the four-character code 'hvc1'.
inline constexpr std::uint32_t kVideoCodecTypeHEVC = 0x68766331;

// A time as value / timescale seconds.
struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 1;
};

struct EncoderSpecification {
    bool requireHardwareAcceleratedVideoEncoder = false;
    bool enableLowLatencyRateControl = false;
};

enum class CompressionProperty {
    realTime,                    // bool
    allowFrameReordering,        // bool
    profileLevel,                // CompressionProfileLevel
    averageBitRate,              // int64, bits per second
    expectedFrameRate,           // int64, frames per second
    maxKeyFrameInterval,         // int64, frames
    maxKeyFrameIntervalDuration, // double, seconds
    colorPrimaries,              // ColorStandard
    transferFunction,            // ColorStandard
    yCbCrMatrix,                 // ColorStandard
};

enum class CompressionProfileLevel { hevcMainAutoLevel };
enum class ColorStandard { itur709_2 };

using CompressionPropertyValue = std::variant<bool, std::int64_t, double, CompressionProfileLevel, ColorStandard>;

// The compressed bytes of one sample. They may be held in one piece or in
// fragments; dataPointer says which.
class SampleDataBuffer {
public:
    virtual ~SampleDataBuffer() = default;
    virtual std::size_t dataLength() const = 0;
    // The bytes reachable in one piece from offset 0. Status 0 with a
    // contiguous length equal to dataLength() means the whole sample is there.
    struct Contiguous {
        std::int32_t status = CompressionStatus::ok;
        std::size_t contiguousLength = 0;
        const std::uint8_t* data = nullptr;
    };
    virtual Contiguous dataPointer() const = 0;
    // Copies length bytes from offset into destination.
    virtual std::int32_t copyDataBytes(std::size_t offset, std::size_t length, std::uint8_t* destination) const = 0;
};

// Bytes held in one vector; what our backends produce.
class ContiguousSampleDataBuffer final : public SampleDataBuffer {
public:
    explicit ContiguousSampleDataBuffer(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::size_t dataLength() const override { return bytes_.size(); }
    Contiguous dataPointer() const override { return {CompressionStatus::ok, bytes_.size(), bytes_.data()}; }
    std::int32_t copyDataBytes(std::size_t offset, std::size_t length, std::uint8_t* destination) const override {
        if (offset > bytes_.size() || length > bytes_.size() - offset) return CompressionStatus::invalidParameter;
        if (length > 0) std::memcpy(destination, bytes_.data() + offset, length);
        return CompressionStatus::ok;
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// A value of a sample attachment; the sync flag is meaningful only as a bool.
using SampleAttachmentValue = std::variant<bool, std::int64_t>;

struct SampleAttachments {
    // Set on samples that cannot be decoded without earlier ones.
    std::optional<SampleAttachmentValue> notSync;
};

// The stream's parameter sets known when the sample was made, as raw NAL
// units: index 0 the VPS, 1 the SPS, 2 the PPS. An absent entry is one the
// facility could not give.
struct HevcFormatDescription {
    std::array<std::optional<Bytes>, 3> parameterSets;
};

// One compressed access unit: NAL units, each behind a 4-byte big-endian
// length, without parameter sets.
struct CompressedSample {
    bool isValid = true;
    std::shared_ptr<const SampleDataBuffer> dataBuffer; // null: the sample carries no data
    std::optional<std::vector<SampleAttachments>> attachments;
    std::optional<HevcFormatDescription> formatDescription;
    // When the encoder began with the frame and when it had its output, in
    // uptime nanoseconds; 0 when the platform does not say.
    std::uint64_t encodeStartNanoseconds = 0;
    std::uint64_t encodeEndNanoseconds = 0;
};

class CompressionSession {
public:
    // status 0 with a sample, status 0 without one (the frame was dropped), or
    // a failure status.
    using OutputHandler = std::function<void(std::int32_t status, std::shared_ptr<const CompressedSample> sample)>;

    virtual ~CompressionSession() = default;

    virtual std::int32_t setProperty(CompressionProperty key, const CompressionPropertyValue& value) = 0;
    virtual std::int32_t prepareToEncodeFrames() = 0;
    // Status 0 means handler will be called for this frame (unless the session
    // is invalidated first).
    virtual std::int32_t encodeFrame(std::shared_ptr<const PixelBuffer> image, MediaTime presentationTime,
                                     MediaTime duration, bool forceKeyFrame, OutputHandler handler) = 0;
    // Ends the session; safe to call more than once and from an output handler.
    virtual void invalidate() = 0;
};

class VideoEncoderPlatform {
public:
    struct Creation {
        std::int32_t status = CompressionStatus::ok;
        std::shared_ptr<CompressionSession> session; // null unless status is 0
    };

    virtual ~VideoEncoderPlatform() = default;

    virtual Creation createCompressionSession(std::int32_t width, std::int32_t height, std::uint32_t codecType,
                                              const EncoderSpecification& requirements) = 0;
};

} // namespace pravex
