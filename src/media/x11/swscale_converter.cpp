/*
 * Wraps a libswscale context that turns a whole BGRX picture into NV12, resized if the two sizes
 * differ. create() fixes the sizes, scaling method and colour matrices; convert() reuses them for
 * each picture, so a change of size needs a new converter.
 */
#include "media/x11/swscale_converter.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <string>

#include "media/x11/x11_capture_error.hpp"

namespace pravex::x11 {

Result<std::unique_ptr<SwscaleNv12Converter>>
SwscaleNv12Converter::create(int sourceWidth, int sourceHeight, int destinationWidth, int destinationHeight) {
    if (sourceWidth < 1 || sourceHeight < 1 || destinationWidth < 1 || destinationHeight < 1) {
        return makeError(X11CaptureErrorCode::conversion, "Invalid conversion size");
    }
    // One shorter side is enough: 1920x1080 to 1280x1440 is averaged although its height grows.
    const bool shrinking = destinationWidth < sourceWidth || destinationHeight < sourceHeight;
    SwsContext* context =
        sws_getContext(sourceWidth, sourceHeight, AV_PIX_FMT_BGR0, destinationWidth, destinationHeight, AV_PIX_FMT_NV12,
                       (shrinking ? SWS_AREA : SWS_BILINEAR) | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    if (!context) {
        return makeError(X11CaptureErrorCode::conversion,
                         "Cannot set up a colour converter from " + std::to_string(sourceWidth) + "x" +
                             std::to_string(sourceHeight) + " to " + std::to_string(destinationWidth) + "x" +
                             std::to_string(destinationHeight));
    }
    // Full-range RGB in, BT.709 video range out.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // 1 << 16 is 1.0 in 16.16 fixed point, so contrast and saturation stay as they are, as does
    // brightness at 0.
    sws_setColorspaceDetails(context, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);

    auto converter = std::make_unique<SwscaleNv12Converter>(Token{});
    // From here the converter owns the context, and its destructor frees it.
    converter->context_ = context;
    converter->sourceWidth_ = sourceWidth;
    converter->sourceHeight_ = sourceHeight;
    converter->destinationWidth_ = destinationWidth;
    converter->destinationHeight_ = destinationHeight;
    return converter;
}

SwscaleNv12Converter::~SwscaleNv12Converter() { sws_freeContext(context_); }

// BGRX has one plane and NV12 two, luma and interleaved chroma, so the other entries stay null.
// The picture goes in as one slice from row 0, with the height given at creation rather than the
// one in source.
void SwscaleNv12Converter::convert(const BgrxImage& source, const Nv12Image& destination) {
    const std::uint8_t* sourcePlanes[4] = {source.data, nullptr, nullptr, nullptr};
    const int sourceStrides[4] = {static_cast<int>(source.bytesPerRow), 0, 0, 0};
    std::uint8_t* destinationPlanes[4] = {destination.luma, destination.chroma, nullptr, nullptr};
    const int destinationStrides[4] = {static_cast<int>(destination.lumaBytesPerRow),
                                       static_cast<int>(destination.chromaBytesPerRow), 0, 0};
    sws_scale(context_, sourcePlanes, sourceStrides, 0, sourceHeight_, destinationPlanes, destinationStrides);
}

} // namespace pravex::x11
