#pragma once
// Which HEVC encoders a session may use, in the order they are tried: the
// hardware encoders the options name, then libx265 when software is allowed.
// Each has a row in one table saying what it needs of this machine and what
// its input frames are in memory. Nothing here opens an encoder.

#include <optional>
#include <string>
#include <vector>

#include "media/ffmpeg/ffmpeg_video_encoder_platform.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace pravex::ffmpeg {

enum class EncoderKind { vaapi, nvenc, x265 };

struct EncoderCandidate {
    EncoderKind kind = EncoderKind::x265;
    std::string name; // FFmpeg's name of the encoder
    // What frames are converted to before they reach the encoder (for VAAPI,
    // before they are uploaded to the GPU).
    AVPixelFormat inputFormat = AV_PIX_FMT_YUV420P;
};

// The encoders the options allow, in the order to try them. Hardware names
// the table does not know are left out.
std::vector<EncoderCandidate> encoderCandidates(const FfmpegEncoderOptions& options);

struct Unavailable {
    int status = 0; // FFmpeg's error code
    std::string reason;
};

// Why the encoder cannot open on this machine (FFmpeg lacks it, or the
// device it needs is missing); nothing when only opening it can tell.
std::optional<Unavailable> checkAvailable(const EncoderCandidate& candidate);

} // namespace pravex::ffmpeg
