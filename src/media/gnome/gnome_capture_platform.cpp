/*
 * Presents the shared registry of screen-cast streams as capturable displays. A display's ID is
 * what ties the steps together: it is listed, carried through the filter and handed to the stream,
 * which uses it to find its source.
 */
#include "media/gnome/gnome_capture_platform.hpp"

#include "media/gnome/gnome_capture_stream.hpp"

namespace pravex::gnome {

GnomeCapturePlatform::GnomeCapturePlatform(std::shared_ptr<ScreenCastStreams> streams) : streams_(std::move(streams)) {}

void GnomeCapturePlatform::getShareableContent(std::function<void(Result<ShareableContent>)> completion) {
    ShareableContent content;
    for (const auto& entry : streams_->list()) {
        content.displays.push_back(CaptureDisplay{entry.displayID, static_cast<std::int64_t>(entry.size.width),
                                                  static_cast<std::int64_t>(entry.size.height)});
    }
    // Called before this function returns, on the caller's thread; with no streams the content has
    // no displays, which is not an error.
    completion(std::move(content));
}

CaptureContentFilter GnomeCapturePlatform::makeContentFilter(const CaptureDisplay& display) {
    CaptureContentFilter filter;
    filter.display = display;
    // One point is one pixel, so contentRect takes the pixel size unchanged.
    filter.pointPixelScale = 1.0;
    filter.contentRect = CaptureRect{0, 0, static_cast<double>(display.width), static_cast<double>(display.height)};
    return filter;
}

std::shared_ptr<CaptureStream> GnomeCapturePlatform::makeStream(const CaptureContentFilter& filter,
                                                                const CaptureStreamConfiguration& configuration,
                                                                std::function<void(const Error&)> onStoppedWithError) {
    // The ID is not looked up here: a display without a stream is reported by startCapture.
    return std::make_shared<GnomeCaptureStream>(streams_, filter.display.displayID, configuration,
                                                std::move(onStoppedWithError));
}

} // namespace pravex::gnome
