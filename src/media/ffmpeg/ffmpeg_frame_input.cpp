/*
 * Brings a captured image into the form an opened encoder accepts. The caller first checks the
 * image's size and layout, because the fill step reads planes and strides without checking them
 * again. Filling copies or converts the pixels into the encoder's one reusable software frame, and
 * for VAAPI then uploads that frame to a pooled surface. The scaler for BGRA is made on first use
 * and stays with the encoder.
 */
#include "media/ffmpeg/ffmpeg_frame_input.hpp"

#include <cstring>

extern "C" {
#include <libavutil/hwcontext.h>
}

namespace pravex::ffmpeg {
namespace {

// Copies row by row because the two strides may differ; only rowBytes of each row are touched, not
// the padding after them. Offsets are computed in ptrdiff_t so that row times stride does not
// overflow int on large images.
void copyRows(std::uint8_t* destination, int destinationStride, const std::uint8_t* source, std::int64_t sourceStride,
              std::size_t rowBytes, int rows) {
    for (int row = 0; row < rows; ++row) {
        std::memcpy(destination + static_cast<std::ptrdiff_t>(row) * destinationStride,
                    source + static_cast<std::ptrdiff_t>(row) * sourceStride, rowBytes);
    }
}

// Writes the image into the encoder's input frame in the encoder's format.
int convertInto(OpenedEncoder& encoder, const PixelBuffer& image) {
    AVFrame* frame = encoder.input.get();
    // The encoder may still hold a reference to this frame's buffers from an earlier send. This
    // call then gives the frame buffers of its own, so the writes below do not alter a picture
    // still being encoded.
    if (int status = av_frame_make_writable(frame); status < 0) return status;
    const int width = frame->width;
    const int height = frame->height;
    // Rounded up so that an odd last column or row keeps its chroma: a width of 1281 gives 641
    // chroma samples.
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    const AVPixelFormat inputFormat = encoder.candidate.inputFormat;

    if (image.format() == PixelFormat::yuv420) {
        const auto& luma = image.plane(0);
        const auto& chroma = image.plane(1);
        copyRows(frame->data[0], frame->linesize[0], luma.data, luma.bytesPerRow, static_cast<std::size_t>(width),
                 height);
        if (inputFormat == AV_PIX_FMT_NV12) {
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

    // Size and formats are fixed for an opened encoder, so one scaler serves all its BGRA images.
    if (!encoder.bgraConverter) {
        encoder.bgraConverter.reset(sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, inputFormat,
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
    // sws_scale returns the number of rows written, so anything but the full height counts as a
    // failure.
    return rows == height ? 0 : AVERROR(EINVAL);
}

} // namespace

// Strides and plane heights may be larger than needed but not smaller. For 1920 pixels a BGRA row
// needs at least 7680 bytes; for 1921 pixels an interleaved chroma row needs 961 * 2 = 1922.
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

int fillEncoderInput(OpenedEncoder& encoder, const PixelBuffer& image, FramePtr& upload, AVFrame*& frame) {
    if (int status = convertInto(encoder, image); status < 0) return status;
    // Enough for every encoder that reads system memory. On the VAAPI path frame is redirected to
    // upload's surface below, so upload must outlive the use of frame.
    frame = encoder.input.get();
    if (encoder.candidate.kind != EncoderKind::vaapi) return 0;
    upload.reset(av_frame_alloc());
    int status = upload ? av_hwframe_get_buffer(encoder.hardwareFrames.get(), upload.get(), 0) : AVERROR(ENOMEM);
    if (status >= 0) status = av_hwframe_transfer_data(upload.get(), frame, 0);
    if (status < 0) return status;
    frame = upload.get();
    return 0;
}

} // namespace pravex::ffmpeg
