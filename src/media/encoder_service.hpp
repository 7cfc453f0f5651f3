#pragma once
// EncoderService turns captured frames into HEVC frames through a compression
// session of the VideoEncoderPlatform. It owns the policy: one session per
// picture size, key frames on the first frame, every interval and on request,
// at most two frames inside the encoder, the bit rate from the pixel count,
// and the parameter sets carried on every frame.
//
// Created once by the session coordinator (through create(); output handlers
// hold it weakly) and kept for the application's life. encode() runs on the
// thread that delivers captured frames; setPreferredKeyFrameIntervalFrames()
// and scheduleKeyFrame() on the main queue; onEncodedFrame and onError run on
// the platform's output thread. Never throws.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "media/encoder_service_interface.hpp"
#include "media/frame_slots.hpp"
#include "media/video_encoder_platform.hpp"

namespace pravex {

// Codes in declaration order; the first three carry the platform's status.
enum class EncoderServiceError : std::int64_t {
    compressionSessionCreationFailed,
    encodeFailed,
    blockBufferReadFailed,
    pixelBufferCreationFailed,
    pixelBufferBaseAddressUnavailable,
    missingBlockBuffer,
    emptyEncodedPayload,
    tooManyFramesInFlight,
    reconfigurationWhileEncoding,
};

// Codes with a platform status carry it as their one associated value.
constexpr std::string_view errorDomain(EncoderServiceError) { return "EncoderServiceError"; }

class EncoderService final : public EncoderServiceInterface, public std::enable_shared_from_this<EncoderService> {
public:
    static constexpr std::int64_t maxFramesInFlight = 2;
    static constexpr std::int64_t framesPerSecond = 60;
    static constexpr std::int64_t defaultKeyFrameIntervalFrames = 60;
    static constexpr std::int64_t initialTargetBitrateBps = 300'000'000;

    // clock gives encode-complete times and must outlive the service.
    static std::shared_ptr<EncoderService> create(std::shared_ptr<VideoEncoderPlatform> platform,
                                                  const Clock& clock = SystemClock::shared());
    ~EncoderService() override;
    EncoderService(const EncoderService&) = delete;
    EncoderService& operator=(const EncoderService&) = delete;

    bool encode(const CapturedFrame& frame) override;
    void setPreferredKeyFrameIntervalFrames(std::int64_t frames) override;
    void scheduleKeyFrame() override;
    void setTargetBitrateLimit(std::int64_t bitsPerSecond) override;
    void expectNewFrameSize() override;
    bool reconfigurationPending() const override;
    std::int64_t targetBitrateBps() const override;
    // Tells slots when the encoder expects to be free for the next picture.
    void setFrameSlots(std::shared_ptr<FrameSlots> slots);

private:
    struct Token {};

public:
    EncoderService(Token, std::shared_ptr<VideoEncoderPlatform> platform, const Clock& clock);

private:
    struct EncodeRequest {
        bool forceKeyFrame = false;
        std::int64_t targetBitrateKbps = 1;
        std::uint64_t streamFrameIndex = 0;
    };
    // What the output handler needs of the captured frame; the pixels are
    // not kept, so a capture pool slot is free as soon as the encoder is done
    // reading it.
    struct SourceInfo {
        FrameMetadata metadata;
        std::int64_t bytesPerRow = 0;
        PixelFormat pixelFormat = PixelFormat::bgra8;
        FrameStageTimes stages;
    };

    Status configureSession(std::int64_t width, std::int64_t height);
    // The bit rate a session of this size gets now. Under stateLock_.
    std::int64_t bitrateFor(std::int64_t width, std::int64_t height) const;
    bool reconfigurationPendingLocked() const;
    void invalidateSession();
    void setProperty(CompressionSession& session, CompressionProperty key, const CompressionPropertyValue& value,
                     const char* label, std::int64_t width, std::int64_t height);
    Result<EncodeRequest> makeEncodeRequest();
    Result<std::shared_ptr<const PixelBuffer>> makePixelBuffer(const CapturedFrame& frame) const;
    Status submit(std::shared_ptr<const PixelBuffer> image, const CapturedFrame& frame, const EncodeRequest& request);
    void releaseFrameSlot();
    bool fail(const Error& error);

    // An output is in: learns the encoder's pace and tells the frame slots
    // when it can take the next picture.
    void noteEncoderProgress(const std::shared_ptr<const CompressedSample>& sample);
    void handleOutput(std::int32_t status, const std::shared_ptr<const CompressedSample>& sample,
                      const SourceInfo& source, const EncodeRequest& request);
    Result<EncodedFrame> buildEncodedFrame(const std::shared_ptr<const CompressedSample>& sample,
                                           const SourceInfo& source, const EncodeRequest& request) const;
    EncodedFrame completeRequest(EncodedFrame frame);

    std::shared_ptr<VideoEncoderPlatform> platform_;
    const Clock& clock_;

    // Written by the encoding path under stateLock_, so that the main queue
    // can take a consistent snapshot in setPreferredKeyFrameIntervalFrames.
    std::shared_ptr<CompressionSession> compressionSession_;
    std::int64_t configuredWidth_ = 0;
    std::int64_t configuredHeight_ = 0;

    mutable std::mutex stateLock_;
    std::uint64_t submittedFrameCount_ = 0;
    std::uint64_t encodedFrameCount_ = 0;
    std::int64_t currentTargetBitrateBps_ = initialTargetBitrateBps;
    // The adaptation's wishes: a bit rate limit (0: none), and frames of a
    // size other than this one (the session's when it was announced).
    std::int64_t bitrateLimitBps_ = 0;
    std::optional<std::pair<std::int64_t, std::int64_t>> leavingSize_;
    bool forceNextKeyFrame_ = false;
    std::int64_t framesInFlight_ = 0;
    std::int64_t preferredKeyFrameIntervalFrames_ = defaultKeyFrameIntervalFrames;
    std::optional<Bytes> lastVPS_;
    std::optional<Bytes> lastSPS_;
    std::optional<Bytes> lastPPS_;
    std::shared_ptr<FrameSlots> frameSlots_;
    // Smoothed time the encoder takes for one frame, apart for key frames
    // (several times slower); 0 until one is known.
    std::uint64_t encodeEstimateNanoseconds_ = 0;
    std::uint64_t keyFrameEstimateNanoseconds_ = 0;
    // Whether the frame submitted last was asked to be a key frame: with
    // two in flight, the one the encoder starts on next.
    bool lastRequestForcedKeyFrame_ = false;
    std::uint64_t estimateFor(bool keyFrame) const;
};

} // namespace pravex
