/*
 * Fits the ffmpeg HEVC decoder to the receiver's decoder interface. makeFrameDecoder() wraps one
 * decoder, and each decode() call passes it a frame's parameter sets and payload. The picture that
 * comes out is wrapped with its frame's index and stays in the decoder's own form; RGB is made
 * only when toRGB() is called.
 */
#include "decoding/frame_decoder.hpp"

#include "base/log.hpp"
#include "media/ffmpeg/hevc_decoder.hpp"

namespace pravex::receiver {

namespace {

class HevcPicture final : public DecodedPicture {
public:
    HevcPicture(ffmpeg::DecodedPicture picture, std::uint64_t frameIndex)
        : picture_(std::move(picture)), frameIndex_(frameIndex) {}

    std::int64_t width() const override { return picture_.width(); }
    std::int64_t height() const override { return picture_.height(); }
    std::uint64_t frameIndex() const override { return frameIndex_; }

    // Asks for the conversion on every call and keeps no copy, so a caller that needs the pixels
    // repeatedly should hold on to the result. An empty pixel buffer is the sign of failure.
    Result<RgbImage> toRGB() const override {
        RgbImage image{picture_.width(), picture_.height(), picture_.rgb()};
        if (image.pixels.empty())
            return makeError(HevcPictureError::cannotConvert, "the picture cannot be converted to RGB");
        return image;
    }

    std::optional<std::array<Plane, 3>> yuv420Planes() const override {
        auto planes = picture_.yuv420Planes();
        if (!planes) return std::nullopt;
        // Copies pointers and strides, not pixels: the planes still belong to picture_, so the
        // caller must keep this object alive while reading them.
        std::array<Plane, 3> result{};
        for (std::size_t i = 0; i < result.size(); ++i)
            result[i] = Plane{(*planes)[i].data, (*planes)[i].stride};
        return result;
    }

private:
    ffmpeg::DecodedPicture picture_;
    std::uint64_t frameIndex_;
};

// Turns an empty parameter set into none: a frame carrying only an SPS is passed on as none, SPS,
// none.
std::optional<Bytes> present(const Bytes& parameterSet) {
    if (parameterSet.empty()) return std::nullopt;
    return parameterSet;
}

class HevcFrameDecoder final : public FrameDecoder {
public:
    explicit HevcFrameDecoder(std::unique_ptr<ffmpeg::HevcDecoder> decoder) : decoder_(std::move(decoder)) {}

    Result<std::shared_ptr<const DecodedPicture>> decode(const BinaryFrameWire::Parsed& frame) override {
        // The stream has no reordering: a frame that yields no picture was
        // not decoded, and is a failure like any other.
        auto picture = decoder_->decode(present(frame.vps), present(frame.sps), present(frame.pps), frame.payload);
        if (!picture) return picture.error();
        // The index is that of the frame just passed in, which is right only because pictures come
        // out in the order frames go in. A success from here always holds a picture, never null.
        return std::shared_ptr<const DecodedPicture>(
            std::make_shared<HevcPicture>(std::move(*picture), frame.header.frameIndex));
    }

private:
    std::unique_ptr<ffmpeg::HevcDecoder> decoder_;
};

} // namespace

std::unique_ptr<FrameDecoder> makeFrameDecoder() {
    auto decoder = ffmpeg::HevcDecoder::create();
    // A failure to create the decoder is logged and returned as null, the same answer as in a
    // build without the library, so callers handle both with one check.
    if (!decoder) {
        log::linef("[Receiver] HEVC decoding unavailable: {}", decoder.error().description());
        return nullptr;
    }
    return std::make_unique<HevcFrameDecoder>(std::move(*decoder));
}

} // namespace pravex::receiver
