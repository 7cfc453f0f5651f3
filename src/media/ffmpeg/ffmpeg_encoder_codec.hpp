#pragma once
// The encoding side of one compression session: the properties set so far,
// the encoder opened for them (the first candidate that opens, re-opened
// when they change), and the frames inside it waiting for their output.
// Callers collect the output handlers to call as completions and call them
// outside the codec's lock (deliver).
//
// Thread-safe: setProperty may run on any thread while a frame encodes.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/ffmpeg/ffmpeg_encoder_choice.hpp"
#include "media/ffmpeg/ffmpeg_encoder_options.hpp"
#include "media/ffmpeg/ffmpeg_opened_encoder.hpp"
#include "media/ffmpeg/ffmpeg_sample_builder.hpp"
#include "media/ffmpeg/x265_threading.hpp"

namespace pravex::ffmpeg {

struct EncodeJob {
    std::shared_ptr<const PixelBuffer> image;
    std::int64_t pts = 0; // in frames: the encoder's time base is one frame
    bool forceKeyFrame = false;
    CompressionSession::OutputHandler handler;
};

struct Completion {
    CompressionSession::OutputHandler handler;
    std::int32_t status = 0;
    std::shared_ptr<const CompressedSample> sample;
};

void deliver(std::vector<Completion>& completions);

class EncoderCodec {
public:
    // candidates: the encoders to try, in order; passedOver: why the ones
    // left out of them were (for the log).
    EncoderCodec(int width, int height, FfmpegEncoderOptions options, std::vector<EncoderCandidate> candidates,
                 std::string passedOver);

    int width() const { return width_; }
    int height() const { return height_; }

    std::int32_t setProperty(CompressionProperty key, const CompressionPropertyValue& value);

    // Opens the encoder for the properties set so far, unless it is open for
    // them already. A re-open first hands out what the old encoder still
    // holds. FFmpeg's status.
    int prepare(std::vector<Completion>& completions);

    // Opens if needed (as prepare), then sends the frame; its completion and
    // any others the encoder finished are added.
    void encode(EncodeJob job, std::vector<Completion>& completions);

    // Closes the encoder; frames inside it are dropped without output.
    void close();

private:
    // Under codecMutex_.
    int reopenIfNeeded(std::vector<Completion>& completions);
    int openFirst(const EncoderConfig& config);
    // libx265's threading for the next frame, from the options and, when
    // they leave it to the load, a measurement at most every
    // X265ThreadingPolicy::kSampleInterval.
    bool x265SingleThreaded();
    void drain(std::vector<Completion>& completions);
    void receivePackets(std::vector<Completion>& completions);

    struct Pending {
        std::int64_t pts = 0;
        CompressionSession::OutputHandler handler;
        std::uint64_t startNanoseconds = 0; // when encode() began with the frame
    };

    const int width_;
    const int height_;
    const FfmpegEncoderOptions options_;
    const std::vector<EncoderCandidate> candidates_;
    const std::string passedOver_;

    std::mutex configMutex_;
    EncoderConfig config_;

    std::mutex codecMutex_; // guards the fields below
    std::unique_ptr<OpenedEncoder> encoder_;
    const EncoderCandidate* chosen_ = nullptr; // the first that opened; null until one has
    std::deque<Pending> pending_;
    SampleBuilder samples_;
    X265ThreadingPolicy threading_;
    CpuUseOfOthers cpuUseOfOthers_;
    X265ThreadingPolicy::Clock::time_point nextCpuSample_{};
};

} // namespace pravex::ffmpeg
