#pragma once
// The video encoder facility on Linux, built on FFmpeg's libavcodec.
//
// A session opens a hardware HEVC encoder when one works on this machine
// (VAAPI, then NVENC), otherwise libx265 set up for real time: zero latency,
// no B-frames, no lookahead, IDR key frames, Main profile, parameter sets
// repeated on every key frame. Hardware is a preference here, not a
// requirement: a machine without a usable GPU still streams.
//
// Frames are converted (NV12 or BGRA in, BT.709 limited range out) and
// encoded on the session's own worker thread, which also calls the output
// handlers. Output samples hold the access unit as 4-byte length-prefixed NAL
// units; VPS, SPS and PPS are taken out of it and given as the sample's
// parameter sets.
//
// The pieces, one file each: ffmpeg_encoder_choice (which encoders, in what
// order, and what each needs), ffmpeg_encoder_options (properties to codec
// settings), ffmpeg_opened_encoder (opening one), ffmpeg_frame_input (images
// into it), ffmpeg_sample_builder (packets out of it), ffmpeg_encoder_codec
// (a session's encoding state), ffmpeg_encoder_worker (its output thread),
// and the session and platform here.

#include <string>
#include <vector>

#include "media/video_encoder_platform.hpp"

namespace pravex::ffmpeg {

enum class X265Threading { adaptive, pool, oneThread };

struct FfmpegEncoderOptions {
    // Tried in order before the software encoder; known: "hevc_vaapi", "hevc_nvenc".
    std::vector<std::string> hardwareEncoders{"hevc_vaapi", "hevc_nvenc"};
    bool allowSoftwareEncoder = true;
    // Measured with bench/encoder: superfast saves 10-15 % of the bits on
    // desktop content but costs up to twice the time per frame and far worse
    // tail latency, which a live stream cannot afford.
    std::string x265Preset = "ultrafast";
    // libx265's threads: its pool, one thread (no pool, no wavefront rows),
    // or whichever the load of the other programs favours (x265_threading.hpp).
    X265Threading x265Threading = X265Threading::adaptive;
    // Empty: FFmpeg's default VAAPI device.
    std::string vaapiDevice;
};

class FfmpegVideoEncoderPlatform final : public VideoEncoderPlatform {
public:
    explicit FfmpegVideoEncoderPlatform(FfmpegEncoderOptions options = {});

    // Fails, with FFmpeg's error code, when none of the encoders is on this
    // machine. Nothing is opened here: the encoder opens with the session's
    // properties in prepareToEncodeFrames (or at the first frame), since
    // libavcodec cannot change them on an open encoder. The first encoder in
    // order that opens is the session's; when none does, that call and the
    // frames fail with FFmpeg's error code and the next frame tries again.
    Creation createCompressionSession(std::int32_t width, std::int32_t height, std::uint32_t codecType,
                                      const EncoderSpecification& requirements) override;

private:
    FfmpegEncoderOptions options_;
};

} // namespace pravex::ffmpeg
