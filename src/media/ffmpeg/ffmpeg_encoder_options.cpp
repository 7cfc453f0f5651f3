/*
 * Translates the session's properties into an EncoderConfig, and that config into settings of a
 * libavcodec context. applyProperty() checks and stores one value at a time; applyEncoderOptions()
 * later fills a context that is not open yet, first with the fields common to all encoders, then
 * with those of the candidate's kind. Both rate control paths, libx265's parameter string and the
 * context fields of the hardware encoders, take their numbers from rateLimit().
 */
#include "media/ffmpeg/ffmpeg_encoder_options.hpp"

#include <climits>
#include <string>
#include <variant>

extern "C" {
#include <libavutil/opt.h>
}

namespace pravex::ffmpeg {
namespace {

// Reaches the encoder's private options, so the context must have been allocated for that encoder.
void setOption(AVCodecContext* context, const char* key, const char* value) {
    // Options an encoder build lacks are left at its defaults.
    (void)av_opt_set(context->priv_data, key, value, 0);
}

void applyCommonSettings(AVCodecContext* context, int width, int height, const EncoderConfig& config) {
    context->width = width;
    context->height = height;
    // One tick is one frame, matching the pts the codec sets: at 60 frames per second, pts 120 is
    // two seconds in.
    context->time_base = AVRational{1, static_cast<int>(config.frameRate)};
    context->framerate = AVRational{static_cast<int>(config.frameRate), 1};
    context->bit_rate = config.effectiveBitRate();
    context->gop_size = config.keyFrameInterval();
    context->keyint_min = 1;
    // Without B-frames packets leave in the order frames went in, which the matching by pts in
    // EncoderCodec depends on.
    context->max_b_frames = 0;
    context->color_range = AVCOL_RANGE_MPEG;
    // A color property that was never set is signalled as unspecified instead of being assumed.
    context->color_primaries = config.bt709Primaries ? AVCOL_PRI_BT709 : AVCOL_PRI_UNSPECIFIED;
    context->color_trc = config.bt709Transfer ? AVCOL_TRC_BT709 : AVCOL_TRC_UNSPECIFIED;
    context->colorspace = config.bt709Matrix ? AVCOL_SPC_BT709 : AVCOL_SPC_UNSPECIFIED;
}

} // namespace

// Each get_if gives null unless the value holds exactly that type, so a frame rate passed as a
// double is an invalid parameter. A refused value leaves config as it was.
std::int32_t applyProperty(EncoderConfig& config, CompressionProperty key, const CompressionPropertyValue& value) {
    const bool* flag = std::get_if<bool>(&value);
    const std::int64_t* integer = std::get_if<std::int64_t>(&value);
    const double* real = std::get_if<double>(&value);
    const ColorStandard* color = std::get_if<ColorStandard>(&value);
    switch (key) {
    case CompressionProperty::realTime:
        // Every session here runs in real time.
        if (flag == nullptr) return CompressionStatus::invalidParameter;
        return *flag ? CompressionStatus::ok : CompressionStatus::propertyNotSupported;
    case CompressionProperty::allowFrameReordering:
        if (flag == nullptr) return CompressionStatus::invalidParameter;
        // The reverse of realTime: only false is accepted, since max_b_frames is fixed at 0.
        // Nothing is stored in either case.
        return *flag ? CompressionStatus::propertyNotSupported : CompressionStatus::ok;
    case CompressionProperty::profileLevel:
        // Only the type is checked and the value is not kept; each encoder is set to the Main
        // profile.
        return std::holds_alternative<CompressionProfileLevel>(value) ? CompressionStatus::ok
                                                                      : CompressionStatus::invalidParameter;
    case CompressionProperty::averageBitRate:
        if (integer == nullptr || *integer <= 0) return CompressionStatus::invalidParameter;
        config.bitRate = *integer;
        return CompressionStatus::ok;
    case CompressionProperty::expectedFrameRate:
        // The upper bound also keeps the later casts to int in range.
        if (integer == nullptr || *integer <= 0 || *integer > 1000) return CompressionStatus::invalidParameter;
        config.frameRate = *integer;
        return CompressionStatus::ok;
    case CompressionProperty::maxKeyFrameInterval:
        if (integer == nullptr || *integer <= 0) return CompressionStatus::invalidParameter;
        config.maxKeyFrameInterval = *integer;
        return CompressionStatus::ok;
    case CompressionProperty::maxKeyFrameIntervalDuration:
        // Written as !(x > 0) so that NaN is refused along with zero and negatives; isfinite then
        // refuses infinity.
        if (real == nullptr || !(*real > 0) || !std::isfinite(*real)) return CompressionStatus::invalidParameter;
        config.maxKeyFrameIntervalDuration = *real;
        return CompressionStatus::ok;
    case CompressionProperty::colorPrimaries:
        if (color == nullptr) return CompressionStatus::invalidParameter;
        config.bt709Primaries = true;
        return CompressionStatus::ok;
    case CompressionProperty::transferFunction:
        if (color == nullptr) return CompressionStatus::invalidParameter;
        config.bt709Transfer = true;
        return CompressionStatus::ok;
    case CompressionProperty::yCbCrMatrix:
        if (color == nullptr) return CompressionStatus::invalidParameter;
        config.bt709Matrix = true;
        return CompressionStatus::ok;
    }
    return CompressionStatus::propertyNotSupported;
}

// The buffer holds one frame's share of the rate, which keeps a single frame from growing far
// beyond the average. An effective rate of 300,000,000 at 60 frames gives 5,000,000 bits, unless
// kMinimumBufferBits is larger. The floor of 1 on the frame rate prevents a division by zero.
RateLimit rateLimit(const EncoderConfig& config) {
    const std::int64_t bitRate = config.effectiveBitRate();
    const std::int64_t frameRate = std::max<std::int64_t>(config.frameRate, 1);
    return {bitRate, std::max(bitRate / frameRate, RateLimit::kMinimumBufferBits)};
}

void applyEncoderOptions(AVCodecContext* context, const EncoderCandidate& candidate, int width, int height,
                         const EncoderConfig& config, const FfmpegEncoderOptions& options, bool vaapiLowPower) {
    applyCommonSettings(context, width, height, config);
    const RateLimit limit = rateLimit(config);
    // rc_buffer_size is an int, so a larger buffer is capped rather than wrapped.
    const int bufferBits = static_cast<int>(std::min<std::int64_t>(limit.bufferBits, INT_MAX));
    switch (candidate.kind) {
    case EncoderKind::x265: {
        context->pix_fmt = candidate.inputFormat;
        setOption(context, "preset", options.x265Preset.c_str());
        setOption(context, "tune", "zerolatency");
        setOption(context, "profile", "main");
        setOption(context, "forced-idr", "1");
        // repeat-headers puts the parameter sets in front of each key frame, and annexb separates
        // the units with start codes. No lookahead and no B-frames means that no frame is held
        // back to wait for later ones.
        std::string params = "repeat-headers=1:info=0:open-gop=0:bframes=0:rc-lookahead=0:annexb=1:log-level=error";
        // libx265 counts the rate and the buffer in kbit.
        params += ":vbv-maxrate=" + std::to_string(limit.maxBitRate / 1000) +
                  ":vbv-bufsize=" + std::to_string(limit.bufferBits / 1000);
        // Turns off libx265's worker pools; EncoderCodec re-opens the encoder when this choice
        // changes.
        if (config.singleThreaded) params += ":pools=none";
        setOption(context, "x265-params", params.c_str());
        break;
    }
    case EncoderKind::nvenc:
        context->pix_fmt = candidate.inputFormat;
        context->profile = FF_PROFILE_HEVC_MAIN;
        // The fastest preset with ultra low latency tuning; zero delay asks for each packet
        // without waiting for further frames.
        setOption(context, "preset", "p1");
        setOption(context, "tune", "ull");
        setOption(context, "zerolatency", "1");
        setOption(context, "delay", "0");
        setOption(context, "forced-idr", "1");
        context->rc_max_rate = limit.maxBitRate;
        context->rc_buffer_size = bufferBits;
        break;
    case EncoderKind::vaapi:
        // The encoder reads GPU surfaces, so the candidate's inputFormat describes only the frames
        // before their upload.
        context->pix_fmt = AV_PIX_FMT_VAAPI;
        context->profile = FF_PROFILE_HEVC_MAIN;
        // One frame in the pipeline: outputs come back before the next input.
        setOption(context, "async_depth", "1");
        context->rc_max_rate = limit.maxBitRate;
        context->rc_buffer_size = bufferBits;
        // Otherwise the option is left at the encoder's default.
        if (vaapiLowPower) setOption(context, "low_power", "1");
        break;
    }
}

} // namespace pravex::ffmpeg
