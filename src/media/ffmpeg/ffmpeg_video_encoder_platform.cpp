/*
 * Creates HEVC compression sessions on top of a shared codec and a worker thread. Creation checks
 * the codec type and size, filters the candidate encoders down to those available, and hands them
 * to the codec in order. Property changes and preparation call the codec directly on the caller's
 * thread, while frames are checked and then queued for the worker. Once a session is invalidated,
 * all of these calls return invalidSession, except that a bad frame is reported as
 * invalidParameter first.
 */
#include "media/ffmpeg/ffmpeg_video_encoder_platform.hpp"

#include <utility>

#include "base/log.hpp"
#include "media/ffmpeg/ffmpeg_encoder_choice.hpp"
#include "media/ffmpeg/ffmpeg_encoder_codec.hpp"
#include "media/ffmpeg/ffmpeg_encoder_worker.hpp"
#include "media/ffmpeg/ffmpeg_frame_input.hpp"

namespace pravex::ffmpeg {
namespace {

class FfmpegCompressionSession final : public CompressionSession {
public:
    // codec_ is declared before worker_, so it copies the pointer before worker_ moves it away;
    // swapping the members would leave codec_ null.
    explicit FfmpegCompressionSession(std::shared_ptr<EncoderCodec> codec) : codec_(codec), worker_(std::move(codec)) {}
    ~FfmpegCompressionSession() override { invalidate(); }

    std::int32_t setProperty(CompressionProperty key, const CompressionPropertyValue& value) override {
        if (worker_.stopped()) return CompressionStatus::invalidSession;
        return codec_->setProperty(key, value);
    }

    std::int32_t prepareToEncodeFrames() override {
        if (worker_.stopped()) return CompressionStatus::invalidSession;
        // Preparing can finish frames too. Their handlers are called here, on the caller's thread,
        // and before the status is returned.
        std::vector<Completion> completions;
        const int status = codec_->prepare(completions);
        deliver(completions);
        return status;
    }

    std::int32_t encodeFrame(std::shared_ptr<const PixelBuffer> image, MediaTime presentationTime, MediaTime,
                             bool forceKeyFrame, OutputHandler handler) override {
        // Checked before queuing, so the caller learns of a bad frame at once and the worker never
        // receives an empty handler or an image it cannot read whole.
        if (presentationTime.timescale <= 0 || !handler) return CompressionStatus::invalidParameter;
        if (!image || !imageIsUsable(*image, codec_->width(), codec_->height())) {
            return CompressionStatus::invalidParameter;
        }
        // The encoder's time base is one frame; the service counts in frames too.
        return worker_.submit(EncodeJob{std::move(image), presentationTime.value, forceKeyFrame, std::move(handler)});
    }

    void invalidate() override { worker_.stop(); }

private:
    std::shared_ptr<EncoderCodec> codec_;
    EncoderWorker worker_;
};

} // namespace

FfmpegVideoEncoderPlatform::FfmpegVideoEncoderPlatform(FfmpegEncoderOptions options) : options_(std::move(options)) {}

VideoEncoderPlatform::Creation FfmpegVideoEncoderPlatform::createCompressionSession(std::int32_t width,
                                                                                    std::int32_t height,
                                                                                    std::uint32_t codecType,
                                                                                    const EncoderSpecification&) {
    if (codecType != kVideoCodecTypeHEVC) return {CompressionStatus::propertyNotSupported, nullptr};
    if (width <= 0 || height <= 0) return {CompressionStatus::invalidParameter, nullptr};

    // Nothing is opened yet (that waits for the properties, see EncoderCodec);
    // a machine that has none of the encoders fails here.
    std::vector<EncoderCandidate> available;
    std::string passedOver;
    // Stays in force when the options allow no encoder at all, so that case also returns an error.
    int lastStatus = AVERROR_ENCODER_NOT_FOUND;
    for (auto& candidate : encoderCandidates(options_)) {
        auto unavailable = checkAvailable(candidate);
        if (!unavailable) {
            // Moved only on this path; the code after the loop's continue still reads the
            // candidate's name.
            available.push_back(std::move(candidate));
            continue;
        }
        lastStatus = unavailable->status;
        if (!passedOver.empty()) passedOver += "; ";
        // Builds a list such as "a: reason; b: reason". It is logged when nothing is available,
        // and otherwise goes to the codec along with the remaining candidates.
        passedOver += candidate.name + ": " + unavailable->reason;
    }
    if (available.empty()) {
        log::linef("[FFmpegEncoder] No HEVC encoder opens at {}x{}: {}", width, height,
                   passedOver.empty() ? "none allowed" : passedOver);
        return {lastStatus, nullptr};
    }

    auto codec = std::make_shared<EncoderCodec>(width, height, options_, std::move(available), std::move(passedOver));
    return {CompressionStatus::ok, std::make_shared<FfmpegCompressionSession>(std::move(codec))};
}

} // namespace pravex::ffmpeg
