/*
 * Opens one HEVC encoder for a fixed size and configuration and bundles everything it needs into
 * one owned object. An attempt allocates the context, applies the options, attaches a surface pool
 * for VAAPI, opens the codec and finally allocates the input frame. A failure at any step returns
 * a status and a reason, and the partly built object frees itself. A VAAPI encoder whose codec
 * refuses to open gets a second, complete attempt in low-power mode.
 */
#include "media/ffmpeg/ffmpeg_opened_encoder.hpp"

#include <utility>

#include "base/log.hpp"

extern "C" {
#include <libavutil/hwcontext.h>
}

namespace pravex::ffmpeg {
namespace {

OpenAttempt failed(int status, std::string reason) { return {nullptr, status, std::move(reason)}; }

// VAAPI takes frames from a pool of GPU surfaces, filled from NV12 uploads.
int attachVaapiFrames(OpenedEncoder& encoder, int width, int height, const FfmpegEncoderOptions& options) {
    AVBufferRef* device = nullptr;
    // A null path makes FFmpeg pick its default device.
    const char* path = options.vaapiDevice.empty() ? nullptr : options.vaapiDevice.c_str();
    if (int status = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, path, nullptr, 0); status < 0) {
        return status;
    }
    // Owned from here on, so the error returns below release the device.
    encoder.hardwareDevice.reset(device);
    encoder.hardwareFrames.reset(av_hwframe_ctx_alloc(device));
    if (!encoder.hardwareFrames) return AVERROR(ENOMEM);
    auto* frames = reinterpret_cast<AVHWFramesContext*>(encoder.hardwareFrames->data);
    // The pool's description must be complete before av_hwframe_ctx_init, which builds the pool
    // from it. format is what the encoder receives, sw_format the layout of the pixels uploaded
    // into it.
    frames->format = AV_PIX_FMT_VAAPI;
    frames->sw_format = encoder.candidate.inputFormat;
    frames->width = width;
    frames->height = height;
    frames->initial_pool_size = 8;
    if (int status = av_hwframe_ctx_init(encoder.hardwareFrames.get()); status < 0) return status;
    // The context gets a reference of its own and releases it when freed; the encoder keeps the
    // other one for taking upload surfaces.
    encoder.context->hw_frames_ctx = av_buffer_ref(encoder.hardwareFrames.get());
    return 0;
}

// One try with the given VAAPI entry point; refusedByCodec tells a failed
// avcodec_open2 from a failure before it.
OpenAttempt openOnce(const EncoderCandidate& candidate, int width, int height, const EncoderConfig& config,
                     const FfmpegEncoderOptions& options, bool vaapiLowPower, bool& refusedByCodec) {
    refusedByCodec = false;
    const AVCodec* codec = avcodec_find_encoder_by_name(candidate.name.c_str());

    auto encoder = std::make_unique<OpenedEncoder>();
    encoder->candidate = candidate;
    encoder->config = config;
    encoder->context.reset(avcodec_alloc_context3(codec));
    if (!encoder->context) return failed(AVERROR(ENOMEM), "out of memory");
    AVCodecContext* context = encoder->context.get();
    applyEncoderOptions(context, candidate, width, height, config, options, vaapiLowPower);
    if (candidate.kind == EncoderKind::vaapi) {
        // Must come before avcodec_open2, since a VAAPI encoder reads its frame pool while
        // opening.
        if (int status = attachVaapiFrames(*encoder, width, height, options); status < 0) {
            return failed(status, status == AVERROR(ENOMEM) ? "out of memory" : errorText(status));
        }
    }

    if (int status = avcodec_open2(context, codec, nullptr); status < 0) {
        // Set only here: a missing device or lack of memory would not be cured by another entry
        // point, so those failures are not retried.
        refusedByCodec = true;
        return failed(status, errorText(status));
    }

    // A system-memory frame even for VAAPI, where it holds the converted image before the upload.
    encoder->input.reset(av_frame_alloc());
    if (!encoder->input) return failed(AVERROR(ENOMEM), "out of memory");
    encoder->input->format = candidate.inputFormat;
    encoder->input->width = width;
    encoder->input->height = height;
    // Needs the format and size set above. The 0 lets FFmpeg choose the alignment, so linesize can
    // exceed the width.
    if (int status = av_frame_get_buffer(encoder->input.get(), 0); status < 0) return failed(status, errorText(status));
    return {std::move(encoder), 0, {}};
}

} // namespace

OpenAttempt openEncoder(const EncoderCandidate& candidate, int width, int height, const EncoderConfig& config,
                        const FfmpegEncoderOptions& options) {
    if (auto unavailable = checkAvailable(candidate)) return failed(unavailable->status, unavailable->reason);
    bool refusedByCodec = false;
    OpenAttempt attempt = openOnce(candidate, width, height, config, options, false, refusedByCodec);
    // Returns on success, on a failure before the codec was opened, and for encoders that have no
    // second entry point.
    if (attempt.encoder || !refusedByCodec || candidate.kind != EncoderKind::vaapi) return attempt;
    // Some GPUs encode HEVC only through VAAPI's low-power entry point.
    log::linef("[FFmpegEncoder] {} did not open with the default entry point ({}); trying low power", candidate.name,
               attempt.reason);
    OpenAttempt lowPower = openOnce(candidate, width, height, config, options, true, refusedByCodec);
    if (lowPower.encoder) return lowPower;
    // Keeps both causes, as in "A; with low power: B", while the status is that of the second
    // attempt.
    lowPower.reason = attempt.reason + "; with low power: " + lowPower.reason;
    return lowPower;
}

void logOpened(const OpenedEncoder& encoder, int width, int height, const std::string& note) {
    const bool oneThread = encoder.candidate.kind == EncoderKind::x265 && encoder.config.singleThreaded;
    log::linef("[FFmpegEncoder] Opened {} for {}x{}: {} bit/s, {} fps, key frame at least every {} frames{}{}",
               encoder.candidate.name, width, height, encoder.config.effectiveBitRate(), encoder.config.frameRate,
               encoder.config.keyFrameInterval(), oneThread ? ", on one thread" : "",
               note.empty() ? "" : " (" + note + ")");
}

} // namespace pravex::ffmpeg
