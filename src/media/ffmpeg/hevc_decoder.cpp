/*
 * Turns one access unit into one picture within a single blocking call. The units and parameter
 * sets are rewritten as a start-code stream, sent to libavcodec as one packet, and the decoder is
 * then drained until it asks for more input. The resulting frame is held by a shared pointer, and
 * the pixel accessors read from it without changing it. The codec context keeps reference pictures
 * between calls, so the result of a decode depends on the ones before it.
 */
#include "media/ffmpeg/hevc_decoder.hpp"

#include <cstring>
#include <string>

#include "media/ffmpeg/ffmpeg_handles.hpp"
#include "media/ffmpeg/hevc_nal_units.hpp"

namespace pravex::ffmpeg {
namespace {

// A status goes into the values as a number and onto the description as text; without one the
// values stay empty.
Error decoderError(HevcDecoderError code, std::string description, std::optional<int> status = std::nullopt) {
    std::vector<std::int64_t> values;
    if (status) {
        values.push_back(*status);
        description += ": " + errorText(*status);
    }
    return makeError(code, std::move(description), std::move(values));
}

} // namespace

int DecodedPicture::width() const { return frame_->width; }
int DecodedPicture::height() const { return frame_->height; }

std::vector<std::uint8_t> DecodedPicture::bgra() const { return convert(AV_PIX_FMT_BGRA, 4); }
std::vector<std::uint8_t> DecodedPicture::rgb() const { return convert(AV_PIX_FMT_RGB24, 3); }

// Copied row by row because linesize may exceed the width through alignment padding: at width 1918
// and linesize 1920, one block copy would shift each row by two more bytes. One byte is taken per
// sample.
std::vector<std::uint8_t> DecodedPicture::luma() const {
    const auto width = static_cast<std::size_t>(frame_->width);
    std::vector<std::uint8_t> rows(width * static_cast<std::size_t>(frame_->height));
    for (int row = 0; row < frame_->height; ++row) {
        std::memcpy(rows.data() + static_cast<std::size_t>(row) * width,
                    frame_->data[0] + static_cast<std::ptrdiff_t>(row) * frame_->linesize[0], width);
    }
    return rows;
}

std::optional<std::array<DecodedPicture::Plane, 3>> DecodedPicture::yuv420Planes() const {
    // Both formats have the same three-plane layout and differ only in the range they imply. Other
    // layouts, such as NV12 with its interleaved chroma, give no value.
    if (frame_->format != AV_PIX_FMT_YUV420P && frame_->format != AV_PIX_FMT_YUVJ420P) return std::nullopt;
    std::array<Plane, 3> planes{};
    for (std::size_t i = 0; i < planes.size(); ++i)
        planes[i] = Plane{frame_->data[i], frame_->linesize[i]};
    return planes;
}

bool DecodedPicture::fullRange() const {
    return frame_->color_range == AVCOL_RANGE_JPEG || frame_->format == AV_PIX_FMT_YUVJ420P;
}

// Source and destination sizes are equal, so swscale changes only the pixel format. Both failure
// paths return an empty vector, which callers must check before indexing rows.
std::vector<std::uint8_t> DecodedPicture::convert(int avPixelFormat, int bytesPerPixel) const {
    const int width = frame_->width;
    const int height = frame_->height;
    const auto format = static_cast<AVPixelFormat>(avPixelFormat);
    SwsContextPtr converter(sws_getContext(width, height, static_cast<AVPixelFormat>(frame_->format), width, height,
                                           format, SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                           nullptr, nullptr));
    if (!converter) return {};
    // BT.709 remains for each colorspace the switch does not name, the unspecified one included.
    int matrix = SWS_CS_ITU709;
    switch (frame_->colorspace) {
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
        matrix = SWS_CS_ITU601;
        break;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        matrix = SWS_CS_BT2020;
        break;
    default:
        break;
    }
    const int* coefficients = sws_getCoefficients(matrix);
    const int sourceFullRange = frame_->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    // The 1 after the second coefficients asks for full-range output. Brightness 0 and contrast
    // and saturation 1 << 16, which is 1.0 in 16.16 fixed point, leave the picture unadjusted.
    // This must come before sws_scale to have effect.
    sws_setColorspaceDetails(converter.get(), coefficients, sourceFullRange, coefficients, 1, 0, 1 << 16, 1 << 16);

    // Rows are packed without padding: 1920 pixels at 4 bytes give a stride of 7680, and 1080 rows
    // give 8294400 bytes.
    const int stride = width * bytesPerPixel;
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height));
    std::uint8_t* destination[4] = {rows.data(), nullptr, nullptr, nullptr};
    const int destinationStride[4] = {stride, 0, 0, 0};
    // sws_scale returns the number of rows written; fewer than height would leave the rest zero,
    // so a partial picture is dropped.
    if (sws_scale(converter.get(), frame_->data, frame_->linesize, 0, height, destination, destinationStride) !=
        height) {
        return {};
    }
    return rows;
}

void HevcDecoder::ContextDeleter::operator()(AVCodecContext* context) const { avcodec_free_context(&context); }

HevcDecoder::HevcDecoder(std::unique_ptr<AVCodecContext, ContextDeleter> context) : context_(std::move(context)) {}
HevcDecoder::~HevcDecoder() = default;

Result<std::unique_ptr<HevcDecoder>> HevcDecoder::create() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (codec == nullptr) {
        return decoderError(HevcDecoderError::decoderUnavailable, "libavcodec has no HEVC decoder");
    }
    std::unique_ptr<AVCodecContext, ContextDeleter> context(avcodec_alloc_context3(codec));
    if (!context) return decoderError(HevcDecoderError::decoderUnavailable, "out of memory", AVERROR(ENOMEM));
    // Slice threads only: frame threads would hold pictures back, and the
    // stream has no reordering, so every frame can come out at once.
    context->thread_type = FF_THREAD_SLICE;
    // 0 lets libavcodec choose the number of slice threads.
    context->thread_count = 0;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (int status = avcodec_open2(context.get(), codec, nullptr); status < 0) {
        return decoderError(HevcDecoderError::decoderUnavailable, "the HEVC decoder does not open", status);
    }
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<HevcDecoder>(new HevcDecoder(std::move(context)));
}

Result<DecodedPicture> HevcDecoder::decode(const std::optional<Bytes>& vps, const std::optional<Bytes>& sps,
                                           const std::optional<Bytes>& pps, const Bytes& payload) {
    // The units are views into payload, not copies. An empty payload splits into an empty list
    // rather than no value, hence both tests.
    auto units = hevc::splitLengthPrefixed(payload.span());
    if (!units || units->empty()) {
        return decoderError(HevcDecoderError::malformedPayload, "the payload is not a length-prefixed access unit");
    }

    std::vector<std::uint8_t> stream;
    // Each 4-byte length becomes a 4-byte start code, so the units need exactly payload.size()
    // bytes: units of 10 and 20 bytes take 38 either way. The 256 is room for parameter sets;
    // larger ones only cost a reallocation.
    stream.reserve(payload.size() + 256);
    // The order matters: an SPS refers to a VPS and a PPS to an SPS, and the slices that follow
    // need all of them.
    for (const auto* set : {&vps, &sps, &pps}) {
        if (*set && !(*set)->empty()) hevc::appendAnnexB(stream, (*set)->span());
    }
    for (auto unit : *units)
        hevc::appendAnnexB(stream, unit);

    PacketPtr packet(av_packet_alloc());
    if (!packet) return decoderError(HevcDecoderError::decodeFailed, "out of memory", AVERROR(ENOMEM));
    // av_new_packet also allocates the zeroed padding that libavcodec's readers may touch past the
    // end, which the vector does not have.
    if (int status = av_new_packet(packet.get(), static_cast<int>(stream.size())); status < 0) {
        return decoderError(HevcDecoderError::decodeFailed, "cannot hold the frame", status);
    }
    std::memcpy(packet->data, stream.data(), stream.size());

    if (int status = avcodec_send_packet(context_.get(), packet.get()); status < 0) {
        return decoderError(HevcDecoderError::decodeFailed, "the decoder refused the frame", status);
    }
    FramePtr latest;
    // EAGAIN is the normal way out: the packet is used up and the decoder wants another. If
    // several frames come out, each replaces the one before, which is freed, so the newest is
    // returned.
    for (;;) {
        FramePtr frame(av_frame_alloc());
        if (!frame) return decoderError(HevcDecoderError::decodeFailed, "out of memory", AVERROR(ENOMEM));
        const int status = avcodec_receive_frame(context_.get(), frame.get());
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) break;
        if (status < 0) return decoderError(HevcDecoderError::decodeFailed, "decoding failed", status);
        latest = std::move(frame);
    }
    if (!latest) return decoderError(HevcDecoderError::noPicture, "the frame decoded to no picture");
    // av_frame_free needs a non-const pointer. The cast is allowed because the frame was allocated
    // non-const; const only keeps the holders of the picture from writing to it.
    std::shared_ptr<const AVFrame> shared(latest.release(), [](const AVFrame* frame) {
        auto* owned = const_cast<AVFrame*>(frame);
        av_frame_free(&owned);
    });
    return DecodedPicture(std::move(shared));
}

} // namespace pravex::ffmpeg
