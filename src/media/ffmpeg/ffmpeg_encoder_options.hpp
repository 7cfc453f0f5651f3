#pragma once
// What a session's properties ask of the encoder, and the libavcodec options
// each encoder is opened with to give it: size, time base, bit rate, key-frame
// interval and BT.709 colour for all; for libx265 the real-time set (the
// options' preset, zerolatency, Main profile, IDR key frames, no B-frames, no
// lookahead, parameter sets repeated on key frames, no info SEI, its pool or
// one thread), and the lowest-latency equivalents for the hardware encoders.
// Every encoder's rate is held to the target bit rate over about one frame
// interval (a VBV buffer of one frame's share), so that no frame, a key frame
// included, takes much longer than a frame interval to cross a link of that
// rate.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "media/ffmpeg/ffmpeg_encoder_choice.hpp"
#include "media/video_encoder_platform.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace pravex::ffmpeg {

// libavcodec cannot change these on an open encoder, so a change re-opens it
// before the next frame.
struct EncoderConfig {
    std::int64_t bitRate = 0; // 0: not set yet
    std::int64_t frameRate = 60;
    std::int64_t maxKeyFrameInterval = 0;   // 0: not set
    double maxKeyFrameIntervalDuration = 0; // 0: not set
    bool bt709Primaries = false;
    bool bt709Transfer = false;
    bool bt709Matrix = false;
    // libx265 on one thread instead of its pool.
    bool singleThreaded = false;

    friend bool operator==(const EncoderConfig&, const EncoderConfig&) = default;

    // The encoder's own key frames come at whichever limit is reached first.
    int keyFrameInterval() const {
        std::int64_t frames = maxKeyFrameInterval > 0 ? maxKeyFrameInterval : frameRate * 10;
        if (maxKeyFrameIntervalDuration > 0) {
            const auto byDuration =
                static_cast<std::int64_t>(std::llround(maxKeyFrameIntervalDuration * static_cast<double>(frameRate)));
            frames = std::min(frames, std::max<std::int64_t>(byDuration, 1));
        }
        return static_cast<int>(std::clamp<std::int64_t>(frames, 1, 100'000));
    }
    // A session used without the property runs at a modest rate.
    std::int64_t effectiveBitRate() const { return bitRate > 0 ? bitRate : 10'000'000; }
};

// The bound on the encoder's output: the rate it may not exceed and the
// buffer (in bits) over which that rate is measured.
struct RateLimit {
    std::int64_t maxBitRate = 0;
    std::int64_t bufferBits = 0;

    // Below this, one frame's share of the buffer is too small to encode a
    // key frame of any use.
    static constexpr std::int64_t kMinimumBufferBits = 100'000;

    friend bool operator==(const RateLimit&, const RateLimit&) = default;
};
RateLimit rateLimit(const EncoderConfig& config);

// Takes one property into config. The status is what setProperty returns:
// a value of the wrong type or out of range is invalid, and what these
// encoders cannot do (frame reordering, anything but real time) is refused.
std::int32_t applyProperty(EncoderConfig& config, CompressionProperty key, const CompressionPropertyValue& value);

// Sets up a context of candidate's encoder for config, before it is opened.
// VAAPI's frame pool is attached when the encoder opens (it needs the device).
// vaapiLowPower: VAAPI's low-power entry point instead of the default one,
// which some GPUs lack for HEVC.
void applyEncoderOptions(AVCodecContext* context, const EncoderCandidate& candidate, int width, int height,
                         const EncoderConfig& config, const FfmpegEncoderOptions& options, bool vaapiLowPower = false);

} // namespace pravex::ffmpeg
