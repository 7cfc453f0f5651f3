#include "media/ffmpeg/ffmpeg_video_encoder_platform.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "media/ffmpeg/ffmpeg_handles.hpp"
#include "media/ffmpeg/hevc_nal_units.hpp"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace pravex::ffmpeg {
namespace {

enum class EncoderKind { vaapi, nvenc, x265 };

// What the properties ask of the encoder. A change re-opens it before the
// next frame, since libavcodec cannot retune these on an open encoder.
struct EncoderConfig {
    std::int64_t bitRate = 0; // 0: not set yet
    std::int64_t frameRate = 60;
    std::int64_t maxKeyFrameInterval = 0;   // 0: not set
    double maxKeyFrameIntervalDuration = 0; // 0: not set
    bool bt709Primaries = false;
    bool bt709Transfer = false;
    bool bt709Matrix = false;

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
    // Until the property arrives the encoder is opened at a modest rate; it
    // is re-opened with the real one before the first frame.
    std::int64_t effectiveBitRate() const { return bitRate > 0 ? bitRate : 10'000'000; }
};

struct OpenEncoder {
    EncoderKind kind = EncoderKind::x265;
    std::string name;
    EncoderConfig config;
    CodecContextPtr context;
    BufferRefPtr hardwareDevice;
    BufferRefPtr hardwareFrames;
    AVPixelFormat inputFormat = AV_PIX_FMT_YUV420P; // what converted frames are in memory
    FramePtr input;
    SwsContextPtr bgraConverter;
};

void setOption(AVCodecContext* context, const char* key, const char* value) {
    // Options an encoder build lacks are left at its defaults.
    (void)av_opt_set(context->priv_data, key, value, 0);
}

void applyCommonSettings(AVCodecContext* context, int width, int height, const EncoderConfig& config) {
    context->width = width;
    context->height = height;
    context->time_base = AVRational{1, static_cast<int>(config.frameRate)};
    context->framerate = AVRational{static_cast<int>(config.frameRate), 1};
    context->bit_rate = config.effectiveBitRate();
    context->gop_size = config.keyFrameInterval();
    context->keyint_min = 1;
    context->max_b_frames = 0;
    context->color_range = AVCOL_RANGE_MPEG;
    context->color_primaries = config.bt709Primaries ? AVCOL_PRI_BT709 : AVCOL_PRI_UNSPECIFIED;
    context->color_trc = config.bt709Transfer ? AVCOL_TRC_BT709 : AVCOL_TRC_UNSPECIFIED;
    context->colorspace = config.bt709Matrix ? AVCOL_SPC_BT709 : AVCOL_SPC_UNSPECIFIED;
}

bool hasRenderNode() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
        if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
    }
    return false;
}

bool hasCudaDriver() {
    void* library = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) return false;
    dlclose(library);
    return true;
}

struct OpenAttempt {
    std::unique_ptr<OpenEncoder> encoder;
    int status = 0;
    std::string reason;
};

// What can be known about an encoder without opening it: whether FFmpeg has
// it and whether the machine has the device it needs. Status 0 when nothing
// rules it out.
OpenAttempt checkAvailable(EncoderKind kind, const std::string& name) {
    OpenAttempt attempt;
    if (kind == EncoderKind::vaapi && !hasRenderNode()) {
        attempt.status = AVERROR(ENODEV);
        attempt.reason = "no render node";
    } else if (kind == EncoderKind::nvenc && !hasCudaDriver()) {
        attempt.status = AVERROR(ENODEV);
        attempt.reason = "no CUDA driver";
    } else if (avcodec_find_encoder_by_name(name.c_str()) == nullptr) {
        attempt.status = AVERROR_ENCODER_NOT_FOUND;
        attempt.reason = "not built into FFmpeg";
    }
    return attempt;
}

// One line per open, with what it was opened for; note says why encoders
// before it in order were passed over.
void logOpened(const OpenEncoder& encoder, int width, int height, const std::string& note) {
    log::linef("[FFmpegEncoder] Opened {} for {}x{}: {} bit/s, {} fps, key frame at least every {} frames{}",
               encoder.name, width, height, encoder.config.effectiveBitRate(), encoder.config.frameRate,
               encoder.config.keyFrameInterval(), note.empty() ? "" : " (" + note + ")");
}

OpenAttempt openEncoder(EncoderKind kind, const std::string& name, int width, int height, const EncoderConfig& config,
                        const FfmpegEncoderOptions& options) {
    OpenAttempt attempt = checkAvailable(kind, name);
    if (attempt.status != 0) return attempt;
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());

    auto encoder = std::make_unique<OpenEncoder>();
    encoder->kind = kind;
    encoder->name = name;
    encoder->config = config;
    encoder->context.reset(avcodec_alloc_context3(codec));
    if (!encoder->context) {
        attempt.status = AVERROR(ENOMEM);
        attempt.reason = "out of memory";
        return attempt;
    }
    AVCodecContext* context = encoder->context.get();
    applyCommonSettings(context, width, height, config);

    switch (kind) {
    case EncoderKind::x265: {
        encoder->inputFormat = AV_PIX_FMT_YUV420P;
        context->pix_fmt = AV_PIX_FMT_YUV420P;
        setOption(context, "preset", options.x265Preset.c_str());
        setOption(context, "tune", "zerolatency");
        setOption(context, "profile", "main");
        setOption(context, "forced-idr", "1");
        setOption(context, "x265-params",
                  "repeat-headers=1:info=0:open-gop=0:bframes=0:rc-lookahead=0:annexb=1:log-level=error");
        break;
    }
    case EncoderKind::nvenc: {
        encoder->inputFormat = AV_PIX_FMT_NV12;
        context->pix_fmt = AV_PIX_FMT_NV12;
        context->profile = FF_PROFILE_HEVC_MAIN;
        setOption(context, "preset", "p1");
        setOption(context, "tune", "ull");
        setOption(context, "zerolatency", "1");
        setOption(context, "delay", "0");
        setOption(context, "forced-idr", "1");
        break;
    }
    case EncoderKind::vaapi: {
        encoder->inputFormat = AV_PIX_FMT_NV12;
        AVBufferRef* device = nullptr;
        const char* path = options.vaapiDevice.empty() ? nullptr : options.vaapiDevice.c_str();
        if (int status = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, path, nullptr, 0); status < 0) {
            attempt.status = status;
            attempt.reason = errorText(status);
            return attempt;
        }
        encoder->hardwareDevice.reset(device);
        encoder->hardwareFrames.reset(av_hwframe_ctx_alloc(device));
        if (!encoder->hardwareFrames) {
            attempt.status = AVERROR(ENOMEM);
            attempt.reason = "out of memory";
            return attempt;
        }
        auto* frames = reinterpret_cast<AVHWFramesContext*>(encoder->hardwareFrames->data);
        frames->format = AV_PIX_FMT_VAAPI;
        frames->sw_format = AV_PIX_FMT_NV12;
        frames->width = width;
        frames->height = height;
        frames->initial_pool_size = 8;
        if (int status = av_hwframe_ctx_init(encoder->hardwareFrames.get()); status < 0) {
            attempt.status = status;
            attempt.reason = errorText(status);
            return attempt;
        }
        context->pix_fmt = AV_PIX_FMT_VAAPI;
        context->hw_frames_ctx = av_buffer_ref(encoder->hardwareFrames.get());
        context->profile = FF_PROFILE_HEVC_MAIN;
        // One frame in the pipeline: outputs come back before the next input.
        setOption(context, "async_depth", "1");
        break;
    }
    }

    if (int status = avcodec_open2(context, codec, nullptr); status < 0) {
        attempt.status = status;
        attempt.reason = errorText(status);
        return attempt;
    }

    encoder->input.reset(av_frame_alloc());
    if (!encoder->input) {
        attempt.status = AVERROR(ENOMEM);
        attempt.reason = "out of memory";
        return attempt;
    }
    encoder->input->format = encoder->inputFormat;
    encoder->input->width = width;
    encoder->input->height = height;
    if (int status = av_frame_get_buffer(encoder->input.get(), 0); status < 0) {
        attempt.status = status;
        attempt.reason = errorText(status);
        return attempt;
    }
    attempt.encoder = std::move(encoder);
    return attempt;
}

// The frame must have the session's size and a layout we can read whole.
bool imageIsUsable(const PixelBuffer& image, int width, int height) {
    if (image.width() != width || image.height() != height) return false;
    const std::int64_t chromaWidth = (width + 1) / 2;
    const std::int64_t chromaHeight = (height + 1) / 2;
    switch (image.format()) {
    case PixelFormat::bgra8: {
        const auto& plane = image.plane(0);
        return image.planeCount() >= 1 && plane.data != nullptr && plane.bytesPerRow >= std::int64_t{width} * 4 &&
               plane.height >= height;
    }
    case PixelFormat::yuv420: {
        if (image.planeCount() < 2) return false;
        const auto& luma = image.plane(0);
        const auto& chroma = image.plane(1);
        return luma.data != nullptr && chroma.data != nullptr && luma.bytesPerRow >= width && luma.height >= height &&
               chroma.bytesPerRow >= chromaWidth * 2 && chroma.height >= chromaHeight;
    }
    default:
        return false;
    }
}

void copyRows(std::uint8_t* destination, int destinationStride, const std::uint8_t* source, std::int64_t sourceStride,
              std::size_t rowBytes, int rows) {
    for (int row = 0; row < rows; ++row) {
        std::memcpy(destination + static_cast<std::ptrdiff_t>(row) * destinationStride,
                    source + static_cast<std::ptrdiff_t>(row) * sourceStride, rowBytes);
    }
}

// Writes the image into the encoder's input frame in the encoder's format.
int convertInto(OpenEncoder& encoder, const PixelBuffer& image) {
    AVFrame* frame = encoder.input.get();
    if (int status = av_frame_make_writable(frame); status < 0) return status;
    const int width = frame->width;
    const int height = frame->height;
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;

    if (image.format() == PixelFormat::yuv420) {
        const auto& luma = image.plane(0);
        const auto& chroma = image.plane(1);
        copyRows(frame->data[0], frame->linesize[0], luma.data, luma.bytesPerRow, static_cast<std::size_t>(width),
                 height);
        if (encoder.inputFormat == AV_PIX_FMT_NV12) {
            copyRows(frame->data[1], frame->linesize[1], chroma.data, chroma.bytesPerRow,
                     static_cast<std::size_t>(chromaWidth) * 2, chromaHeight);
            return 0;
        }
        // Interleaved CbCr to two planes: the same samples, only separated.
        for (int row = 0; row < chromaHeight; ++row) {
            const std::uint8_t* source = chroma.data + static_cast<std::ptrdiff_t>(row) * chroma.bytesPerRow;
            std::uint8_t* cb = frame->data[1] + static_cast<std::ptrdiff_t>(row) * frame->linesize[1];
            std::uint8_t* cr = frame->data[2] + static_cast<std::ptrdiff_t>(row) * frame->linesize[2];
            for (int column = 0; column < chromaWidth; ++column) {
                cb[column] = source[2 * column];
                cr[column] = source[2 * column + 1];
            }
        }
        return 0;
    }

    if (!encoder.bgraConverter) {
        encoder.bgraConverter.reset(sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, encoder.inputFormat,
                                                   SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!encoder.bgraConverter) return AVERROR(EINVAL);
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        // Full-range RGB in, limited-range BT.709 out.
        sws_setColorspaceDetails(encoder.bgraConverter.get(), bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    }
    const auto& plane = image.plane(0);
    const std::uint8_t* sourceData[4] = {plane.data, nullptr, nullptr, nullptr};
    const int sourceStride[4] = {static_cast<int>(plane.bytesPerRow), 0, 0, 0};
    const int rows =
        sws_scale(encoder.bgraConverter.get(), sourceData, sourceStride, 0, height, frame->data, frame->linesize);
    return rows == height ? 0 : AVERROR(EINVAL);
}

struct Job {
    std::shared_ptr<const PixelBuffer> image;
    std::int64_t pts = 0;
    bool forceKeyFrame = false;
    CompressionSession::OutputHandler handler;
};

struct Pending {
    std::int64_t pts = 0;
    CompressionSession::OutputHandler handler;
};

struct Completion {
    CompressionSession::OutputHandler handler;
    std::int32_t status = 0;
    std::shared_ptr<const CompressedSample> sample;
};

// State shared by a session and its worker thread. The worker keeps it alive
// on its own, so a session may be dropped from inside an output handler.
class EncoderCore {
public:
    // kinds and names: the encoders to try, in order; passedOver: why the
    // ones left out of them were.
    EncoderCore(int width, int height, FfmpegEncoderOptions options, std::vector<EncoderKind> kinds,
                std::vector<std::string> names, std::string passedOver)
        : width_(width), height_(height), options_(std::move(options)), kinds_(std::move(kinds)),
          names_(std::move(names)), passedOver_(std::move(passedOver)) {}

    std::int32_t setProperty(CompressionProperty key, const CompressionPropertyValue& value) {
        std::lock_guard lock(mutex_);
        if (stopping_) return CompressionStatus::invalidSession;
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
            return *flag ? CompressionStatus::propertyNotSupported : CompressionStatus::ok;
        case CompressionProperty::profileLevel:
            return std::holds_alternative<CompressionProfileLevel>(value) ? CompressionStatus::ok
                                                                          : CompressionStatus::invalidParameter;
        case CompressionProperty::averageBitRate:
            if (integer == nullptr || *integer <= 0) return CompressionStatus::invalidParameter;
            config_.bitRate = *integer;
            return CompressionStatus::ok;
        case CompressionProperty::expectedFrameRate:
            if (integer == nullptr || *integer <= 0 || *integer > 1000) return CompressionStatus::invalidParameter;
            config_.frameRate = *integer;
            return CompressionStatus::ok;
        case CompressionProperty::maxKeyFrameInterval:
            if (integer == nullptr || *integer <= 0) return CompressionStatus::invalidParameter;
            config_.maxKeyFrameInterval = *integer;
            return CompressionStatus::ok;
        case CompressionProperty::maxKeyFrameIntervalDuration:
            if (real == nullptr || !(*real > 0) || !std::isfinite(*real)) return CompressionStatus::invalidParameter;
            config_.maxKeyFrameIntervalDuration = *real;
            return CompressionStatus::ok;
        case CompressionProperty::colorPrimaries:
            if (color == nullptr) return CompressionStatus::invalidParameter;
            config_.bt709Primaries = true;
            return CompressionStatus::ok;
        case CompressionProperty::transferFunction:
            if (color == nullptr) return CompressionStatus::invalidParameter;
            config_.bt709Transfer = true;
            return CompressionStatus::ok;
        case CompressionProperty::yCbCrMatrix:
            if (color == nullptr) return CompressionStatus::invalidParameter;
            config_.bt709Matrix = true;
            return CompressionStatus::ok;
        }
        return CompressionStatus::propertyNotSupported;
    }

    std::int32_t prepare() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return CompressionStatus::invalidSession;
        }
        std::vector<Completion> completions;
        int status = 0;
        {
            std::lock_guard codecLock(codecMutex_);
            status = reopenIfNeeded(completions);
        }
        deliver(completions);
        return status;
    }

    std::int32_t submit(Job job) {
        if (!job.image || !imageIsUsable(*job.image, width_, height_)) return CompressionStatus::invalidParameter;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return CompressionStatus::invalidSession;
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
        return CompressionStatus::ok;
    }

    void stop() {
        std::deque<Job> dropped;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            dropped.swap(jobs_);
        }
        wake_.notify_one();
    }

    void run() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (stopping_) break;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            std::vector<Completion> completions;
            {
                std::lock_guard codecLock(codecMutex_);
                encode(std::move(job), completions);
            }
            deliver(completions);
        }
        // Pending frames are dropped with the session, without output.
        std::lock_guard codecLock(codecMutex_);
        pending_.clear();
        encoder_.reset();
    }

private:
    static void deliver(std::vector<Completion>& completions) {
        for (auto& completion : completions)
            completion.handler(completion.status, std::move(completion.sample));
    }

    // Under codecMutex_. The encoder is opened here, with the properties set
    // so far, and not when the session is made: the service sets them right
    // after creation and libavcodec cannot change them on an open encoder.
    int reopenIfNeeded(std::vector<Completion>& completions) {
        EncoderConfig config;
        {
            std::lock_guard lock(mutex_);
            config = config_;
        }
        if (encoder_ && encoder_->config == config) return 0;
        if (encoder_) drain(completions);
        encoder_.reset();
        if (chosenName_.empty()) return openFirst(config);
        OpenAttempt attempt = openEncoder(chosenKind_, chosenName_, width_, height_, config, options_);
        if (!attempt.encoder) {
            log::linef("[FFmpegEncoder] {} could not re-open at {}x{}: {}", chosenName_, width_, height_,
                       attempt.reason);
            return attempt.status;
        }
        encoder_ = std::move(attempt.encoder);
        logOpened(*encoder_, width_, height_, {});
        return 0;
    }

    // Under codecMutex_. Tries the encoders in order; the first that opens is
    // the session's from then on.
    int openFirst(const EncoderConfig& config) {
        int lastStatus = AVERROR_ENCODER_NOT_FOUND;
        std::string failures = passedOver_;
        for (std::size_t i = 0; i < kinds_.size(); ++i) {
            OpenAttempt attempt = openEncoder(kinds_[i], names_[i], width_, height_, config, options_);
            if (attempt.encoder) {
                encoder_ = std::move(attempt.encoder);
                chosenKind_ = kinds_[i];
                chosenName_ = names_[i];
                logOpened(*encoder_, width_, height_, failures);
                return 0;
            }
            lastStatus = attempt.status;
            if (!failures.empty()) failures += "; ";
            failures += names_[i] + ": " + attempt.reason;
        }
        log::linef("[FFmpegEncoder] No HEVC encoder opens at {}x{}: {}", width_, height_, failures);
        return lastStatus;
    }

    // Under codecMutex_: hands out whatever the encoder still holds.
    void drain(std::vector<Completion>& completions) {
        if (avcodec_send_frame(encoder_->context.get(), nullptr) >= 0) receivePackets(completions);
        for (auto& pending : pending_)
            completions.push_back({std::move(pending.handler), 0, nullptr});
        pending_.clear();
    }

    // Under codecMutex_.
    void encode(Job job, std::vector<Completion>& completions) {
        if (int status = reopenIfNeeded(completions); status < 0 || !encoder_) {
            completions.push_back({std::move(job.handler), status < 0 ? status : AVERROR(EINVAL), nullptr});
            return;
        }
        if (int status = convertInto(*encoder_, *job.image); status < 0) {
            completions.push_back({std::move(job.handler), status, nullptr});
            return;
        }
        job.image.reset();

        AVFrame* frame = encoder_->input.get();
        FramePtr hardwareFrame;
        if (encoder_->kind == EncoderKind::vaapi) {
            hardwareFrame.reset(av_frame_alloc());
            int status = hardwareFrame ? av_hwframe_get_buffer(encoder_->hardwareFrames.get(), hardwareFrame.get(), 0)
                                       : AVERROR(ENOMEM);
            if (status >= 0) status = av_hwframe_transfer_data(hardwareFrame.get(), frame, 0);
            if (status < 0) {
                completions.push_back({std::move(job.handler), status, nullptr});
                return;
            }
            frame = hardwareFrame.get();
        }
        frame->pts = job.pts;
        frame->pict_type = job.forceKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        frame->color_range = AVCOL_RANGE_MPEG;

        pending_.push_back({job.pts, std::move(job.handler)});
        if (int status = avcodec_send_frame(encoder_->context.get(), frame); status < 0) {
            completions.push_back({std::move(pending_.back().handler), status, nullptr});
            pending_.pop_back();
            return;
        }
        receivePackets(completions);
    }

    // Under codecMutex_.
    void receivePackets(std::vector<Completion>& completions) {
        PacketPtr packet(av_packet_alloc());
        if (!packet) return;
        for (;;) {
            const int status = avcodec_receive_packet(encoder_->context.get(), packet.get());
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
            if (status < 0) {
                // The encoder failed the oldest frame it holds.
                if (!pending_.empty()) {
                    completions.push_back({std::move(pending_.front().handler), status, nullptr});
                    pending_.pop_front();
                }
                return;
            }
            // Frames the encoder skipped come before this one and get no sample.
            while (!pending_.empty() && pending_.front().pts < packet->pts) {
                completions.push_back({std::move(pending_.front().handler), 0, nullptr});
                pending_.pop_front();
            }
            if (!pending_.empty() && pending_.front().pts == packet->pts) {
                completions.push_back({std::move(pending_.front().handler), 0, makeSample(*packet)});
                pending_.pop_front();
            }
            av_packet_unref(packet.get());
        }
    }

    // Under codecMutex_.
    std::shared_ptr<const CompressedSample> makeSample(const AVPacket& packet) {
        std::vector<std::uint8_t> payload;
        payload.reserve(static_cast<std::size_t>(packet.size) + 64);
        bool irap = false;
        for (auto nal : hevc::splitAnnexB({packet.data, static_cast<std::size_t>(packet.size)})) {
            const int type = hevc::nalUnitType(nal);
            if (type >= hevc::kNalTypeVPS && type <= hevc::kNalTypePPS) {
                parameterSets_[static_cast<std::size_t>(type - hevc::kNalTypeVPS)] = Bytes(nal.data(), nal.size());
                continue;
            }
            irap = irap || hevc::isIrap(type);
            hevc::appendLengthPrefixed(payload, nal);
        }
        const bool keyFrame = irap || (packet.flags & AV_PKT_FLAG_KEY) != 0;

        auto sample = std::make_shared<CompressedSample>();
        sample->dataBuffer = std::make_shared<ContiguousSampleDataBuffer>(std::move(payload));
        sample->attachments = std::vector<SampleAttachments>{SampleAttachments{.notSync = !keyFrame}};
        sample->formatDescription = HevcFormatDescription{parameterSets_};
        return sample;
    }

    const int width_;
    const int height_;
    const FfmpegEncoderOptions options_;
    const std::vector<EncoderKind> kinds_;
    const std::vector<std::string> names_;
    const std::string passedOver_;

    std::mutex mutex_; // guards the fields below up to codecMutex_
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    EncoderConfig config_;

    std::mutex codecMutex_; // guards the fields below
    std::unique_ptr<OpenEncoder> encoder_;
    EncoderKind chosenKind_ = EncoderKind::x265;
    std::string chosenName_; // empty until an encoder has opened
    std::deque<Pending> pending_;
    std::array<std::optional<Bytes>, 3> parameterSets_;
};

class FfmpegCompressionSession final : public CompressionSession {
public:
    explicit FfmpegCompressionSession(std::shared_ptr<EncoderCore> core) : core_(std::move(core)) {
        worker_ = std::thread([core = core_] { core->run(); });
    }
    ~FfmpegCompressionSession() override { invalidate(); }

    std::int32_t setProperty(CompressionProperty key, const CompressionPropertyValue& value) override {
        return core_->setProperty(key, value);
    }
    std::int32_t prepareToEncodeFrames() override { return core_->prepare(); }
    std::int32_t encodeFrame(std::shared_ptr<const PixelBuffer> image, MediaTime presentationTime, MediaTime,
                             bool forceKeyFrame, OutputHandler handler) override {
        if (presentationTime.timescale <= 0 || !handler) return CompressionStatus::invalidParameter;
        // The encoder's time base is one frame; the service counts in frames too.
        return core_->submit(Job{std::move(image), presentationTime.value, forceKeyFrame, std::move(handler)});
    }
    void invalidate() override {
        std::lock_guard lock(invalidateMutex_);
        core_->stop();
        if (!worker_.joinable()) return;
        // Called from an output handler the worker cannot wait for itself; it
        // finishes on its own and keeps the core alive until then.
        if (worker_.get_id() == std::this_thread::get_id()) {
            worker_.detach();
        } else {
            worker_.join();
        }
    }

private:
    std::shared_ptr<EncoderCore> core_;
    std::mutex invalidateMutex_;
    std::thread worker_;
};

} // namespace

FfmpegVideoEncoderPlatform::FfmpegVideoEncoderPlatform(FfmpegEncoderOptions options) : options_(std::move(options)) {}

VideoEncoderPlatform::Creation FfmpegVideoEncoderPlatform::createCompressionSession(std::int32_t width,
                                                                                    std::int32_t height,
                                                                                    std::uint32_t codecType,
                                                                                    const EncoderSpecification&) {
    if (codecType != kVideoCodecTypeHEVC) return {CompressionStatus::propertyNotSupported, nullptr};
    if (width <= 0 || height <= 0) return {CompressionStatus::invalidParameter, nullptr};

    std::vector<std::pair<EncoderKind, std::string>> wanted;
    for (const auto& name : options_.hardwareEncoders) {
        if (name == "hevc_vaapi") {
            wanted.emplace_back(EncoderKind::vaapi, name);
        } else if (name == "hevc_nvenc") {
            wanted.emplace_back(EncoderKind::nvenc, name);
        }
    }
    if (options_.allowSoftwareEncoder) wanted.emplace_back(EncoderKind::x265, "libx265");

    // Nothing is opened yet (see reopenIfNeeded); a machine that has none of
    // the encoders fails here.
    std::vector<EncoderKind> kinds;
    std::vector<std::string> names;
    std::string passedOver;
    int lastStatus = AVERROR_ENCODER_NOT_FOUND;
    for (const auto& [kind, name] : wanted) {
        OpenAttempt check = checkAvailable(kind, name);
        if (check.status == 0) {
            kinds.push_back(kind);
            names.push_back(name);
            continue;
        }
        lastStatus = check.status;
        if (!passedOver.empty()) passedOver += "; ";
        passedOver += name + ": " + check.reason;
    }
    if (kinds.empty()) {
        log::linef("[FFmpegEncoder] No HEVC encoder opens at {}x{}: {}", width, height,
                   passedOver.empty() ? "none allowed" : passedOver);
        return {lastStatus, nullptr};
    }

    auto core = std::make_shared<EncoderCore>(width, height, options_, std::move(kinds), std::move(names),
                                              std::move(passedOver));
    return {CompressionStatus::ok, std::make_shared<FfmpegCompressionSession>(std::move(core))};
}

} // namespace pravex::ffmpeg
