#pragma once
// One encoder opened for a size and an EncoderConfig: its libavcodec context,
// for VAAPI its device and frame pool, and the frame converted images are
// written into.

#include <memory>
#include <string>

#include "media/ffmpeg/ffmpeg_encoder_choice.hpp"
#include "media/ffmpeg/ffmpeg_encoder_options.hpp"
#include "media/ffmpeg/ffmpeg_handles.hpp"

namespace pravex::ffmpeg {

struct OpenedEncoder {
    EncoderCandidate candidate;
    EncoderConfig config;
    CodecContextPtr context;
    BufferRefPtr hardwareDevice;
    BufferRefPtr hardwareFrames;
    FramePtr input; // in candidate.inputFormat
    SwsContextPtr bgraConverter;
};

struct OpenAttempt {
    std::unique_ptr<OpenedEncoder> encoder; // null when it did not open
    int status = 0;                         // FFmpeg's error code
    std::string reason;
};

OpenAttempt openEncoder(const EncoderCandidate& candidate, int width, int height, const EncoderConfig& config,
                        const FfmpegEncoderOptions& options);

// One line per open, with what it was opened for; note says why encoders
// before it in order were passed over.
void logOpened(const OpenedEncoder& encoder, int width, int height, const std::string& note);

} // namespace pravex::ffmpeg
